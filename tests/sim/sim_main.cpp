// velmo_sim_hand: simulated Velmo hands on a pseudo-terminal, for trying the
// library without hardware.
//
//   velmo_sim_hand [--hand SLAVE_ID:HARDWARE_TYPE]... [--ignore-stdin]
//   velmo_sim_hand --can-stdio canfd|can20 [--hand SLAVE_ID:HARDWARE_TYPE]...
//   velmo_sim_hand --zqwl canfd|can20 [--hand SLAVE_ID:HARDWARE_TYPE]... [--ignore-stdin]
//   velmo_sim_hand --protobuf [SLAVE_ID] [--ignore-stdin]
//   velmo_sim_hand --bootloader [--can-stdio canfd|can20] [--hand SLAVE_ID:TYPE] [--ignore-stdin]
//
// Without --hand, one Tavo2Basic hand (hardware type 10) answers as slave 1.
// Serial mode: the first line on stdout is the serial port to open (the pty's
// slave side); serves until stdin is closed (unless --ignore-stdin), or SIGTERM /
// SIGINT.
// Protobuf mode: one first-generation hand (hardware type 0, slave 10 unless given) on
// the protobuf serial protocol at 115200 bit/s, served like serial mode.
// CAN mode: the hands sit on a CAN FD (Modbus in CAN FD frames) or CAN 2.0 bus
// whose frames travel over stdin and stdout, for a host that bridges them through
// its CAN callbacks. The first line on stdout names the bus ("canfd" or "can20");
// then every frame, both ways, is one record: slave id (1 byte), CAN id (4 bytes,
// little-endian), payload length (1 byte), payload. Serves until stdin closes.
// ZQWL mode: the hands sit behind a simulated ZQWL USB-to-CAN adapter on a pty
// (CAN FD or CAN 2.0 hands); the first line is the pty to open with
// init_zqwl_canfd / init_zqwl_can. Serves as the serial mode does.
// Bootloader mode: one second-generation hand (the first --hand's slave id, else 1) that takes
// a firmware upgrade: on a pty it answers the serial-rate read (460800 bit/s) and EnterOta, then
// speaks its bootloader's framed protocol at that rate; with --can-stdio its bootloader sits on
// that bus. It keeps what it was sent and checks the image's CRC at the end, so an upgrade runs
// to Completed with its progress. It expects the guard code VELMO_DFU_GUARD_CODE gives it, as
// the library does.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "firmware/dfu_protocol.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "sim/dfu_can_bus.h"
#include "sim/dfu_serial_hand.h"
#include "sim/hand_profile.h"
#include "sim/protobuf_hand.h"
#include "sim/pty_link.h"
#include "sim/serial_sim.h"
#include "sim/sim_zqwl.h"

namespace {

struct HandArg {
    int slave_id;
    int hardware_type;
};

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--can-stdio canfd|can20 | --zqwl canfd|can20] "
                 "[--hand SLAVE_ID:HARDWARE_TYPE]... "
                 "[--rate BITS_PER_SECOND] [--ignore-stdin]\n"
                 "       %s --protobuf [SLAVE_ID] [--ignore-stdin]\n"
                 "       %s --bootloader [--can-stdio canfd|can20] [--hand SLAVE_ID:TYPE] "
                 "[--ignore-stdin]\n",
                 argv0, argv0, argv0);
    std::fprintf(stderr, "hardware types:");
    for (uint8_t t : velmo::sim::HandProfile::hardware_types()) std::fprintf(stderr, " %u", t);
    std::fprintf(stderr, "\n");
    return 2;
}

bool known_hardware_type(long type) {
    for (uint8_t t : velmo::sim::HandProfile::hardware_types())
        if (t == type) return true;
    return false;
}

// SLAVE_ID:HARDWARE_TYPE, an id of 1 to 247 and a type the simulator has a hand of.
bool parse_hand(const char* text, HandArg* out) {
    char* end = nullptr;
    long id = std::strtol(text, &end, 0);
    if (end == text || *end != ':' || id < 1 || id > 247) return false;
    const char* type_text = end + 1;
    long type = std::strtol(type_text, &end, 10);
    if (end == type_text || *end != '\0' || !known_hardware_type(type)) return false;
    out->slave_id = static_cast<int>(id);
    out->hardware_type = static_cast<int>(type);
    return true;
}

bool read_all(int fd, uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t put = write(fd, buf, n);
        if (put <= 0) return false;
        buf += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Frames from stdin go to the bus; every reply the bus queues goes to stdout.
template <typename Bus>
int serve_can_stdio(Bus& bus, const char* name) {
    std::printf("%s\n", name);
    std::fflush(stdout);
    for (;;) {
        uint8_t head[6];
        if (!read_all(0, head, sizeof head)) return 0;
        uint8_t slave = head[0];
        uint32_t id = head[1] | head[2] << 8 | head[3] << 16 | static_cast<uint32_t>(head[4]) << 24;
        std::vector<uint8_t> data(head[5]);
        if (!read_all(0, data.data(), data.size())) return 0;
        (void)bus.send(slave, id, std::move(data));
        for (;;) {
            velmo::Result<velmo::CanFrame> received = bus.receive(slave, 0, 1);
            if (!received.ok() || received->empty()) break;
            const velmo::CanFrame& reply = *received;
            uint8_t out[6] = {slave,
                              static_cast<uint8_t>(reply.can_id),
                              static_cast<uint8_t>(reply.can_id >> 8),
                              static_cast<uint8_t>(reply.can_id >> 16),
                              static_cast<uint8_t>(reply.can_id >> 24),
                              static_cast<uint8_t>(reply.data.size())};
            if (!write_all(1, out, sizeof out) ||
                !write_all(1, reply.data.data(), reply.data.size()))
                return 1;
        }
    }
}

template <typename Bus>
int run_can_bus(const std::vector<HandArg>& hands, const char* name) {
    Bus bus;
    for (const HandArg& h : hands)
        bus.add_hand(static_cast<uint8_t>(h.slave_id), velmo::sim::HandProfile::for_hardware_type(
                                                           static_cast<uint8_t>(h.hardware_type)));
    return serve_can_stdio(bus, name);
}

// Prints the port, then serves until a stop signal or, when watched, stdin closes.
void serve_until_stopped(const std::string& port, int sig_fd, bool watch_stdin) {
    std::printf("%s\n", port.c_str());
    std::fflush(stdout);
    for (;;) {
        pollfd fds[2] = {{sig_fd, POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;  // stdin closed
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<HandArg> hands;
    bool watch_stdin = true;
    std::string can_bus;
    std::string zqwl_bus;         // the hands behind a simulated ZQWL adapter
    unsigned long line_rate = 0;  // serial: the hands answer only at this rate (0: any)
    int protobuf_slave = -1;      // protobuf mode when set
    bool bootloader = false;      // a hand that takes a firmware upgrade
    for (int i = 1; i < argc; ++i) {
        HandArg h{};
        if (std::strcmp(argv[i], "--protobuf") == 0) {
            protobuf_slave = 10;
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                char* end = nullptr;
                long id = std::strtol(argv[++i], &end, 0);
                if (*end != '\0' || id < 0 || id > 247) return usage(argv[0]);
                protobuf_slave = static_cast<int>(id);
            }
            continue;
        }
        if (std::strcmp(argv[i], "--can-stdio") == 0 && i + 1 < argc) {
            can_bus = argv[++i];
            if (can_bus != "canfd" && can_bus != "can20") return usage(argv[0]);
            continue;
        }
        if (std::strcmp(argv[i], "--zqwl") == 0 && i + 1 < argc) {
            zqwl_bus = argv[++i];
            if (zqwl_bus != "canfd" && zqwl_bus != "can20") return usage(argv[0]);
            continue;
        }
        if (std::strcmp(argv[i], "--hand") == 0 && i + 1 < argc) {
            if (!parse_hand(argv[i + 1], &h)) {
                std::fprintf(stderr,
                             "%s: --hand %s: not SLAVE_ID:HARDWARE_TYPE with a slave id of 1 to "
                             "247 and one of the hardware types below\n",
                             argv[0], argv[i + 1]);
                return usage(argv[0]);
            }
            hands.push_back(h);
            ++i;
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            char* end = nullptr;
            line_rate = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || line_rate == 0 || line_rate > 0xFFFFFFFFul) return usage(argv[0]);
        } else if (std::strcmp(argv[i], "--bootloader") == 0) {
            bootloader = true;
        } else if (std::strcmp(argv[i], "--ignore-stdin") == 0) {
            watch_stdin = false;
        } else {
            return usage(argv[0]);
        }
    }
    if (hands.empty()) hands.push_back({1, 10});
    if (bootloader && (!zqwl_bus.empty() || protobuf_slave >= 0 || line_rate != 0 ||
                       (!can_bus.empty() && hands.front().slave_id > 15)))
        return usage(argv[0]);
    const auto boot_slave = static_cast<uint8_t>(hands.front().slave_id);
    try {
        if (bootloader && !can_bus.empty()) {
            velmo::sim::DfuCanBus bus(can_bus == "canfd", boot_slave, velmo::dfu::guard_code());
            return serve_can_stdio(bus, can_bus.c_str());
        }
        if (can_bus == "canfd") return run_can_bus<velmo::sim::CanFdSim>(hands, "canfd");
        if (can_bus == "can20") return run_can_bus<velmo::sim::Can20Sim>(hands, "can20");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmo_sim_hand: %s\n", e.what());
        return 1;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals arrive only through the signalfd.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sig_fd < 0) {
        std::perror("signalfd");
        return 1;
    }

    try {
        if (bootloader) {
            // Rate code 3: the hand's serial rate is 460800 bit/s, where its bootloader listens.
            velmo::sim::DfuSerialHand hand(boot_slave, 3, 460800, velmo::dfu::guard_code());
            velmo::sim::PtyLink link(hand);
            link.start();
            serve_until_stopped(link.slave_path(), sig_fd, watch_stdin);
            link.stop();
            return 0;
        }
        if (!zqwl_bus.empty()) {
            velmo::sim::SimZqwl adapter;
            for (const HandArg& h : hands) {
                const auto profile = velmo::sim::HandProfile::for_hardware_type(
                    static_cast<uint8_t>(h.hardware_type));
                if (zqwl_bus == "canfd")
                    adapter.canfd().add_hand(static_cast<uint8_t>(h.slave_id), profile);
                else
                    adapter.can20().add_hand(static_cast<uint8_t>(h.slave_id), profile);
            }
            serve_until_stopped(adapter.slave_path(), sig_fd, watch_stdin);
            return 0;
        }
        if (protobuf_slave >= 0) {
            velmo::sim::ProtobufHandProfile profile;
            profile.slave_id = static_cast<uint8_t>(protobuf_slave);
            velmo::sim::ProtobufHandSim sim(profile);
            serve_until_stopped(sim.path(), sig_fd, watch_stdin);
            return 0;
        }
        velmo::sim::SerialSim sim;
        sim.set_line_rate(static_cast<uint32_t>(line_rate));
        for (const HandArg& h : hands)
            sim.add_hand(
                static_cast<uint8_t>(h.slave_id),
                velmo::sim::HandProfile::for_hardware_type(static_cast<uint8_t>(h.hardware_type)));
        serve_until_stopped(sim.slave_path(), sig_fd, watch_stdin);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmo_sim_hand: %s\n", e.what());
        return 1;
    }
    return 0;
}
