// velmo_sim_hand: simulated Velmo hands on a pseudo-terminal, for trying the
// library without hardware.
//
//   velmo_sim_hand [--hand SLAVE_ID:HARDWARE_TYPE]... [--ignore-stdin]
//
// Without --hand, one Tavo2Basic hand (hardware type 10) answers as slave 1.
// The first line on stdout is the serial port to open (the pty's slave side).
// Serves until stdin is closed (unless --ignore-stdin), or SIGTERM / SIGINT.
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

#include "sim/serial_sim.h"

namespace {

struct HandArg {
    int slave_id;
    int hardware_type;
};

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--hand SLAVE_ID:HARDWARE_TYPE]... [--ignore-stdin]\n", argv0);
    std::fprintf(stderr, "hardware types:");
    for (uint8_t t : velmo::sim::HandProfile::hardware_types()) std::fprintf(stderr, " %u", t);
    std::fprintf(stderr, "\n");
    return 2;
}

bool parse_hand(const char* text, HandArg* out) {
    char* end = nullptr;
    long id = std::strtol(text, &end, 0);
    if (end == text || *end != ':' || id < 1 || id > 247) return false;
    const char* type_text = end + 1;
    long type = std::strtol(type_text, &end, 10);
    if (end == type_text || *end != '\0' || type < 0 || type > 255) return false;
    out->slave_id = static_cast<int>(id);
    out->hardware_type = static_cast<int>(type);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<HandArg> hands;
    bool watch_stdin = true;
    for (int i = 1; i < argc; ++i) {
        HandArg h{};
        if (std::strcmp(argv[i], "--hand") == 0 && i + 1 < argc && parse_hand(argv[i + 1], &h)) {
            hands.push_back(h);
            ++i;
        } else if (std::strcmp(argv[i], "--ignore-stdin") == 0) {
            watch_stdin = false;
        } else {
            return usage(argv[0]);
        }
    }
    if (hands.empty()) hands.push_back({1, 10});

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
        velmo::sim::SerialSim sim;
        for (const HandArg& h : hands)
            sim.add_hand(
                static_cast<uint8_t>(h.slave_id),
                velmo::sim::HandProfile::for_hardware_type(static_cast<uint8_t>(h.hardware_type)));
        std::printf("%s\n", sim.slave_path().c_str());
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmo_sim_hand: %s\n", e.what());
        return 1;
    }
    return 0;
}
