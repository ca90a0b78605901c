// The control path's figures in one table, each beside its floor (what the
// link itself costs in the same run) and its goal: a status read over a pty
// against a plain write and blocking read of the same frames (in turns, so both
// meet the same load), the library's own cost of a status read over the
// register-read callback and over CAN FD callbacks that answer from memory, a detached
// setter's cost to the caller, the CRC, a log call below the threshold, the
// idle CPU of an open handle, a status read over the protobuf link of a
// first-generation hand against the same frames written and read plainly, and a
// status read over the USB CAN FD adapter against its frames' bulk transfers.
// Each timed figure is the best of its rounds, printed with their median.
// scripts/bench builds it in release mode and runs it.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_counters.h"
#include "protobuf/msg_builder.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "sim/canfd_sim.h"
#include "sim/hand_profile.h"
#include "sim/protobuf_hand.h"
#include "sim/protobuf_stand_in.h"
#include "sim/serial_sim.h"
#include "sim/sim_usb_adapter.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/usb/morvane_records.h"
#include "transport/can/adapters/usb/usb_bus.h"
#include "transport/can/canfd_context.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/serial/serial_port.h"

using Clock = std::chrono::steady_clock;

namespace {

// Nanoseconds per call of `body` over one run of `calls` calls.
double ns_per_call_once(int calls, const std::function<void()>& body) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) body();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// Several runs of one figure: the best (the least disturbed, which the goals
// judge) and the median (what a run usually gives).
struct Runs {
    std::vector<double> ns;
    double min() const { return *std::min_element(ns.begin(), ns.end()); }
    double median() const {
        std::vector<double> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

// Five runs of `calls` calls of `body`.
Runs ns_per_call(int calls, const std::function<void()>& body) {
    Runs runs;
    for (int round = 0; round < 5; ++round) runs.ns.push_back(ns_per_call_once(calls, body));
    return runs;
}

// A figure less its floor, run by run in the order taken.
Runs minus(const Runs& a, const Runs& b) {
    Runs out;
    for (size_t i = 0; i < a.ns.size() && i < b.ns.size(); ++i) out.ns.push_back(a.ns[i] - b.ns[i]);
    return out;
}

struct Row {
    std::string figure, value, floor, goal, verdict;
};
std::vector<Row> g_rows;

std::string us(double ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f us", ns / 1000.0);
    return b;
}

// The best run, and the median of the runs beside it.
std::string us(const Runs& runs) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f us (median %.3f)", runs.min() / 1000.0,
                  runs.median() / 1000.0);
    return b;
}

// Heap allocations (operator new only: malloc and calloc are not counted) and
// wrapped system calls (bench/call_counters.h) of the calling thread per call of `body`.
struct PerCall {
    double allocations, syscalls;
};
PerCall counted_per_call(int calls, const std::function<void()>& body) {
    body();  // warm: first-use allocations are not the steady state
    const uint64_t a0 = bench_counters::t_allocations, s0 = bench_counters::t_syscalls;
    for (int i = 0; i < calls; ++i) body();
    return {double(bench_counters::t_allocations - a0) / calls,
            double(bench_counters::t_syscalls - s0) / calls};
}

// The floor of the allocation rows: the returned record (calloc) is not counted.
constexpr const char* kRecordOnly = "the record (calloc) only";

std::string count(double n) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", n);
    return b;
}

void row(std::string figure, std::string value, std::string floor, std::string goal, bool met) {
    g_rows.push_back({std::move(figure), std::move(value), std::move(floor), std::move(goal),
                      met ? "met" : "NOT MET"});
}

// The motor status registers the register-read callback serves.
std::array<uint16_t, velmo::sim::kMotorStatusRegisters> g_status_registers{};

int32_t read_input_from_table(uint8_t, uint16_t address, uint16_t* out, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        size_t at = static_cast<size_t>(address - velmo::sim::kMotorStatusInput) + i;
        out[i] = at < g_status_registers.size() ? g_status_registers[at] : 0;
    }
    return 0;
}

// A plain exchange on the pty, without the library: the request written with one
// write() and the reply taken with one blocking read() (a short read is read on,
// and shows in the system-call count). The pty's settings are the terminal's, not
// the descriptor's, so RawExchange sets its wait (VTIME: up to 1 s for the first
// byte) for its own rounds and gives the library's settings back after each.
class RawExchange {
  public:
    RawExchange(const std::string& path, std::vector<uint8_t> request, size_t reply_size)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)),
          request_(std::move(request)),
          reply_(reply_size) {}
    ~RawExchange() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Runs `body` with the terminal set for blocking reads, then restores it.
    template <typename Body>
    auto with_blocking_reads(Body body) {
        termios library{}, blocking{};
        ::tcgetattr(fd_, &library);
        blocking = library;
        blocking.c_cc[VMIN] = 0;
        blocking.c_cc[VTIME] = 10;
        ::tcsetattr(fd_, TCSANOW, &blocking);
        auto result = body();
        ::tcsetattr(fd_, TCSANOW, &library);
        return result;
    }

    // One exchange; false when the reply did not come whole.
    bool exchange() {
        if (::write(fd_, request_.data(), request_.size()) != ssize_t(request_.size()))
            return false;
        for (size_t got = 0; got < reply_.size();) {
            ssize_t n = ::read(fd_, reply_.data() + got, reply_.size() - got);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }

  private:
    int fd_;
    std::vector<uint8_t> request_;
    std::vector<uint8_t> reply_;
};

// Runs of `calls` raw exchanges and of `calls` library calls in turn, ten of
// each, so that both meet the same load: the raw runs first, then the library's.
std::pair<Runs, Runs> in_turns(RawExchange& raw, int calls, const std::function<void()>& exchange,
                               const std::function<void()>& library) {
    Runs floor, figure;
    for (int round = 0; round < 10; ++round) {
        floor.ns.push_back(
            raw.with_blocking_reads([&] { return ns_per_call_once(calls, exchange); }));
        figure.ns.push_back(ns_per_call_once(calls, library));
    }
    return {floor, figure};
}

void status_over_pty_and_callback() {
    velmo::sim::SerialSim sim;
    sim.add_hand(1, velmo::sim::HandProfile::for_hardware_type(10));
    g_status_registers = velmo::sim::HandProfile::for_hardware_type(10).motor_status_registers();

    DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
    if (h == nullptr) {
        std::printf("modbus_open failed\n");
        return;
    }
    velmo_set_hardware_type(h, 1, 10);

    // The floor: the same request frame and reply on the same pty and simulated
    // hand, as a plain write and a blocking read.
    auto request = velmo::build_modbus_rtu_frame(
        velmo::ModbusRequest::read_input_registers(velmo::sim::kMotorStatusInput,
                                                   velmo::sim::kMotorStatusRegisters),
        1);
    RawExchange raw(sim.slave_path(), request.ok() ? *request : std::vector<uint8_t>{},
                    5 + 2 * velmo::sim::kMotorStatusRegisters);
    if (!request.ok() || !raw.ok()) {
        std::printf("pty floor: cannot open %s\n", sim.slave_path().c_str());
        modbus_close(h);
        return;
    }
    bool raw_whole = true;
    const auto raw_exchange = [&] { raw_whole = raw.exchange() && raw_whole; };
    const auto get_and_free = [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); };
    // Runs of each in turn, so that both meet the same load.
    const auto [floor_ns, pty_ns] = in_turns(raw, 40, raw_exchange, get_and_free);
    const double floor_syscalls =
        raw.with_blocking_reads([&] { return counted_per_call(200, raw_exchange); }).syscalls;
    if (!raw_whole) std::printf("pty floor: a raw exchange went unanswered\n");
    row("status read over a pty", us(pty_ns), us(floor_ns) + " raw write+read", "<= 1.05 x floor",
        pty_ns.min() <= 1.05 * floor_ns.min());
    // One getter is one record, made with calloc (the host frees it with
    // free()) and so not among the operator-new allocations counted here:
    // anything counted is the library's own, beyond the record.
    PerCall pty = counted_per_call(200, get_and_free);
    row("wrapped system calls per status read over a pty", count(pty.syscalls),
        count(floor_syscalls) + " raw write+read", "<= 4", pty.syscalls <= 4);
    row("operator new calls per status getter over a pty", count(pty.allocations), kRecordOnly, "0",
        pty.allocations < 0.01);
    uint16_t registers[velmo::sim::kMotorStatusRegisters];
    PerCall raw_read = counted_per_call(200, [&] {
        (void)velmo_read_input_registers(h, 1, velmo::sim::kMotorStatusInput,
                                         velmo::sim::kMotorStatusRegisters, registers);
    });
    row("operator new calls per velmo_read_input_registers over a pty", count(raw_read.allocations),
        "-", "0", raw_read.allocations < 0.01);

    // The register-read callback: the library's cost is the whole getter less
    // the callback's own.
    set_modbus_read_input_callback(&read_input_from_table);
    uint16_t scratch[velmo::sim::kMotorStatusRegisters];
    const Runs cb_floor = ns_per_call(100000, [&] {
        read_input_from_table(1, velmo::sim::kMotorStatusInput, scratch,
                              velmo::sim::kMotorStatusRegisters);
    });
    const Runs cb_ns =
        ns_per_call(100000, [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); });
    const Runs cb_cost = minus(cb_ns, cb_floor);
    row("status read over the register-read callback, library cost", us(cb_cost),
        us(cb_floor) + " the callback", "<= 0.25 us", cb_cost.min() <= 250);
    PerCall cb = counted_per_call(10000, get_and_free);
    row("operator new calls per status getter over the register-read callback",
        count(cb.allocations), kRecordOnly, "0", cb.allocations < 0.01);
    set_modbus_read_input_callback(nullptr);

    // Idle: an open handle costs no CPU while nothing is asked of it.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    getrusage(RUSAGE_SELF, &after);
    auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    double idle_ms = (cpu_us(after) - cpu_us(before)) / 1000.0;
    char idle[32];
    std::snprintf(idle, sizeof idle, "%.2f ms CPU", idle_ms);
    row("idle open handle over 2 s (process, simulator included)", idle, "0", "near 0 (< 20 ms)",
        idle_ms < 20);
    modbus_close(h);
}

// CAN FD callbacks that answer from memory, as a bus with nothing else on it: a
// sent frame makes the status reply the simulated hand gave once waiting, the next
// receive hands it over, and a receive with nothing waiting gets the empty frame.
// What the status getter costs beyond them is the library's own.
struct MemoryCanFd {
    static inline velmo::CanFrame reply;
    static inline bool waiting = false;
    static inline uint64_t sends = 0, receives = 0;

    static int tx(uint8_t, uint32_t, const uint8_t* data, size_t len) {
        if (data == nullptr || len == 0) return -1;
        ++sends;
        waiting = true;
        return 0;
    }
    static int rx(uint8_t, uint32_t, uint8_t, uint32_t* out_can_id, uint8_t* out_data,
                  size_t* out_len) {
        ++receives;
        if (!std::exchange(waiting, false)) {
            *out_can_id = 0;
            *out_len = 0;
            return 0;
        }
        *out_can_id = reply.can_id;
        std::memcpy(out_data, reply.data.data(), reply.data.size());
        *out_len = reply.data.size();
        return 0;
    }
};

void status_over_canfd_and_setters() {
    velmo::sim::CanFdSim bus;
    bus.add_hand(1);
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    // The status request as the library frames it, and the hand's reply to it.
    auto request = velmo::build_modbus_rtu_frame(
        velmo::ModbusRequest::read_input_registers(velmo::sim::kMotorStatusInput,
                                                   velmo::sim::kMotorStatusRegisters),
        1);
    if (h == nullptr || !request.ok()) {
        std::printf("CAN FD: no handle\n");
        return;
    }
    std::vector<uint8_t> frame(request->begin(), request->end());
    frame.resize(velmo::canfd_padded_length(frame.size()), 0);
    const uint32_t can_id = velmo::canfd_identifier(1, 1, static_cast<uint8_t>(request->size()));
    (void)bus.send(1, can_id, frame);
    auto reply = bus.receive(1, can_id, 1);
    bus.clear_sent();
    if (!reply.ok() || reply->empty() || reply->data.size() > VELMO_CAN_RX_BUFFER_SIZE) {
        std::printf("CAN FD: the simulated hand gave no status reply\n");
        close_device_handler(h, VELMO_PROTOCOL_CANFD);
        return;
    }
    MemoryCanFd::reply = *reply;

    set_can_tx_callback(&MemoryCanFd::tx);
    set_can_rx_callback(&MemoryCanFd::rx);
    CMotorStatusData* check = velmo_get_motor_status(h, 1);
    if (check == nullptr) std::printf("CAN FD: the status read from memory failed\n");
    free_motor_status_data(check);
    const auto get_and_free = [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); };
    MemoryCanFd::sends = MemoryCanFd::receives = 0;
    get_and_free();
    const uint64_t sends = MemoryCanFd::sends, receives = MemoryCanFd::receives;
    const Runs whole = ns_per_call(20000, get_and_free);
    // The floor: the callbacks themselves, called as often as one status read calls them.
    uint32_t got_id = 0;
    size_t got_len = 0;
    std::vector<uint8_t> room(VELMO_CAN_RX_BUFFER_SIZE);
    const Runs callbacks = ns_per_call(20000, [&] {
        for (uint64_t i = 0; i < sends; ++i)
            (void)MemoryCanFd::tx(1, can_id, frame.data(), frame.size());
        for (uint64_t i = 0; i < receives; ++i)
            (void)MemoryCanFd::rx(1, can_id, 1, &got_id, room.data(), &got_len);
    });
    char calls[64];
    std::snprintf(calls, sizeof calls, " the callbacks (%llu+%llu calls)",
                  static_cast<unsigned long long>(sends),
                  static_cast<unsigned long long>(receives));
    const Runs canfd_cost = minus(whole, callbacks);
    row("status read over the CAN FD callbacks, library cost", us(canfd_cost),
        us(callbacks) + calls, "<= 0.35 us", canfd_cost.min() <= 350);
    PerCall canfd = counted_per_call(10000, get_and_free);
    row("operator new calls per status getter over the CAN FD callbacks", count(canfd.allocations),
        kRecordOnly, "0", canfd.allocations < 0.01);
    // The setters below go to the simulated hand, which answers each write.
    bus.install_host_callbacks();

    // A detached setter with a warm queue: what the caller waits.
    const uint16_t positions[6] = {100, 200, 300, 400, 500, 600};
    // Bursts below the queue's bound (past it a host thread waits for the wire
    // on purpose); a getter after each burst waits until the burst has gone out.
    std::vector<double> samples;
    samples.reserve(20 * 512);
    for (int burst = 0; burst < 21; ++burst) {
        for (int i = 0; i < 512; ++i) {
            auto start = Clock::now();
            velmo_set_finger_positions(h, 1, positions, 6);
            if (burst > 0)  // the first burst warms the queue up
                samples.push_back(
                    std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        free_motor_status_data(velmo_get_motor_status(h, 1));
    }
    std::sort(samples.begin(), samples.end());
    double p50 = samples[samples.size() / 2], p99 = samples[samples.size() * 99 / 100];
    row("detached setter to the caller, p50", us(p50), "-", "-", true);
    row("detached setter to the caller, p99", us(p99), "-", "<= 1 us", p99 <= 1000);
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
}

void crc_and_log() {
    const uint8_t frame[6] = {1, 4, 0x07, 0xD0, 0, 24};
    volatile uint16_t sink = 0;
    const Runs crc = ns_per_call(1000000, [&] { sink = velmo::crc16_modbus(frame); });
    (void)sink;
    row("CRC-16/Modbus of a 6-byte request", us(crc), "-", "-", true);
    const Runs below = ns_per_call(1000000, [] { LOG_TRACE("qz_velmo_sdk::bench", "{}", 1); });
    row("log call below the threshold", us(below), "-", "one comparison (< 5 ns)", below.min() < 5);
}

// The status read of a first-generation hand over the protobuf link, at two line rates, against
// the floor the Modbus row has: the same request written with one write() and the reply taken
// with blocking reads, on the same pty and simulated hand, in turns with the library's reads. A
// pty carries bytes at no rate: a real line adds the frames' time on the wire to both.
void status_over_protobuf() {
    constexpr uint8_t kSlave = 10;
    for (uint32_t rate : {115200u, 460800u}) {
        velmo::sim::ProtobufHandProfile profile;
        profile.rs485_baudrate = rate;
        velmo::sim::ProtobufHandSim sim(profile);
        velmo::proto::UMainToMtr ask;
        ask.finger_status_req.emplace().req = true;
        const auto request = velmo::proto::encode_mcu_to_mtr(ask, kSlave);
        const auto reply = velmo::sim::protobuf_frame(1, kSlave, sim.hand().answer_mcu(ask));

        // The library's open sets the pty's line first; the raw exchange keeps it.
        DeviceHandler* h = protobuf_open(sim.path().c_str(), kSlave, rate);
        if (h == nullptr) {
            std::printf("protobuf_open failed\n");
            return;
        }
        RawExchange raw(sim.path(), request, reply.size());
        if (!raw.ok()) {
            std::printf("protobuf floor: cannot open %s\n", sim.path().c_str());
            protobuf_close(h);
            return;
        }
        bool raw_whole = true;
        const auto [floor_ns, read_ns] = in_turns(
            raw, 20, [&] { raw_whole = raw.exchange() && raw_whole; },
            [&] { free_motor_status_data(velmo_get_motor_status(h, kSlave)); });
        protobuf_close(h);
        if (!raw_whole) std::printf("protobuf floor: a raw exchange went unanswered\n");
        char figure[80];
        std::snprintf(figure, sizeof figure, "protobuf status read at %u bit/s (pty)", rate);
        row(figure, us(read_ns), us(floor_ns) + " raw write+read", "<= 1.2 x floor",
            read_ns.min() <= 1.2 * floor_ns.min());
    }
}

// The status read over the USB CAN FD adapter (CAN FD, the simulated adapter, its reads
// waiting as libusb's do) against its frames' exchange: the same request record written
// with one bulk transfer, and bulk reads until the reply record, on a handle of its own.
// What is left is the library's: its framing, its queues and any read before the request.
void status_over_usb_adapter() {
    velmo::sim::SimUsbAdapter usb;
    usb.canfd(0).add_hand(1);
    velmo::sim::SimUsbKnobs waiting;
    waiting.reads_wait = true;
    usb.set_knobs(waiting);
    usb.install();
    velmo::set_morvane_start_settle(std::chrono::milliseconds(0));
    if (!velmo::morvane_open(0, true, 1'000'000, 5'000'000).ok()) {
        std::printf("USB adapter: open failed\n");
        return;
    }
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    auto request = velmo::build_modbus_rtu_frame(
        velmo::ModbusRequest::read_input_registers(velmo::sim::kMotorStatusInput,
                                                   velmo::sim::kMotorStatusRegisters),
        1);
    std::shared_ptr<velmo::UsbContext> context;
    std::vector<std::shared_ptr<velmo::UsbDevice>> devices;
    std::unique_ptr<velmo::UsbDeviceHandle> handle;
    if (h == nullptr || !request.ok() || velmo::new_usb_context(context) < 0 ||
        context->device_list(devices) < 0 || devices.size() < 2 || devices[1]->open(handle) < 0) {
        std::printf("USB adapter: no handle\n");
        velmo::morvane_close();
        return;
    }
    velmo::MorvaneHostFrame frame;
    frame.data.assign(request->begin(), request->end());
    frame.data.resize(velmo::canfd_padded_length(frame.data.size()), 0);
    frame.can_id = velmo::canfd_identifier(1, 1, static_cast<uint8_t>(request->size()));
    frame.extended = true;
    frame.dlc = velmo::canfd_dlc_for_length(frame.data.size());
    frame.flags = velmo::kMorvaneFlagsCanFd;
    velmo::MorvaneRecord record = *velmo::encode_host_frame(frame);
    bool raw_whole = true;
    const auto raw_exchange = [&] {
        int moved = 0;
        if (handle->bulk_transfer(0x02, record, moved, 100) < 0) {
            raw_whole = false;
            return;
        }
        std::array<uint8_t, 4096> in{};
        for (int reads = 0; reads < 4; ++reads) {
            if (handle->bulk_transfer(0x81, in, moved, 10) < 0) break;
            for (const auto& f : velmo::split_bulk_records(std::span(in).first(size_t(moved))))
                if (f.echo_id == velmo::kMorvaneBusEchoId) return;
        }
        raw_whole = false;
    };
    const auto get_and_free = [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); };
    get_and_free();  // the first request learns that the adapter stamps its frames
    Runs floor_ns, read_ns;
    for (int round = 0; round < 10; ++round) {
        floor_ns.ns.push_back(ns_per_call_once(50, raw_exchange));
        read_ns.ns.push_back(ns_per_call_once(50, get_and_free));
    }
    if (!raw_whole) std::printf("USB adapter floor: a raw exchange went unanswered\n");
    row("status read over the USB CAN FD adapter (simulated)", us(read_ns),
        us(floor_ns) + " its frames' bulk transfers", "<= floor + 50 us",
        read_ns.min() <= floor_ns.min() + 50'000);
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
    velmo::morvane_close();
}

}  // namespace

// With an argument, only the sections it names run ("pty", "canfd", "crc",
// "protobuf", "usb"), so that a profiler (valgrind --tool=callgrind) sees one path
// at a time.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const auto runs = [&](const char* section) {
        return only.empty() || only.find(section) != std::string::npos;
    };
    if (runs("pty")) status_over_pty_and_callback();
    if (runs("canfd")) status_over_canfd_and_setters();
    if (runs("crc")) crc_and_log();
    if (runs("protobuf")) status_over_protobuf();
    if (runs("usb")) status_over_usb_adapter();
    std::printf("%-70s %-28s %-56s %-18s %s\n", "figure", "measured", "floor", "goal", "");
    for (const Row& r : g_rows)
        std::printf("%-70s %-28s %-56s %-18s %s\n", r.figure.c_str(), r.value.c_str(),
                    r.floor.c_str(), r.goal.c_str(), r.verdict.c_str());
    return 0;
}
