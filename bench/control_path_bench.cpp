// The control path's figures in one table, each beside its floor (what the
// link itself costs in the same run) and its goal: a status read over a pty
// against raw write/read of the same frames, the library's own cost of a status
// read over the register-read callback and over the CAN FD callbacks, a detached
// setter's cost to the caller, the CRC, a log call below the threshold, the
// idle CPU of an open handle, and a status read over the protobuf link of a
// first-generation hand. scripts/bench builds it in release mode and runs it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "call_counters.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "sim/canfd_sim.h"
#include "protobuf/msg_builder.h"
#include "sim/hand_profile.h"
#include "sim/protobuf_hand.h"
#include "sim/protobuf_stand_in.h"
#include "sim/serial_sim.h"
#include "transport/canfd_context.h"
#include "transport/modbus_frame.h"
#include "transport/serial_port.h"

using Clock = std::chrono::steady_clock;

namespace {

// Nanoseconds per call of `body`, the best of a few rounds (the least disturbed).
double ns_per_call(int calls, const std::function<void()>& body) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i) body();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
        best = std::min(best, ns);
    }
    return best;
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

// Heap allocations and system calls of the calling thread per call of `body`.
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

void status_over_pty_and_callback() {
    velmo::sim::SerialSim sim;
    sim.add_hand(1, velmo::sim::HandProfile::for_hardware_type(10));
    g_status_registers = velmo::sim::HandProfile::for_hardware_type(10).motor_status_registers();

    // The raw floor: the same request frame written and its reply read on the
    // same pty and simulated hand, with the library's serial port only.
    auto request = velmo::build_modbus_rtu_frame(
        velmo::ModbusRequest::read_input_registers(velmo::sim::kMotorStatusInput,
                                                   velmo::sim::kMotorStatusRegisters),
        1);
    const size_t reply_size = 5 + 2 * velmo::sim::kMotorStatusRegisters;
    double floor_ns = 0, floor_syscalls = 0;
    {
        auto port = velmo::open_serial_port(sim.slave_path(), 115200);
        if (!port.ok() || !request.ok()) {
            std::printf("pty floor: %s\n", port.ok() ? "frame" : port.error().message().c_str());
            return;
        }
        std::vector<uint8_t> reply(reply_size);
        floor_ns = ns_per_call(200, [&] {
            (void)(*port)->write_all(*request, Clock::now() + std::chrono::seconds(1));
            (void)(*port)->read_exact(reply, Clock::now() + std::chrono::seconds(1));
        });
        floor_syscalls =
            counted_per_call(200, [&] {
                (void)(*port)->write_all(*request, Clock::now() + std::chrono::seconds(1));
                (void)(*port)->read_exact(reply, Clock::now() + std::chrono::seconds(1));
            }).syscalls;
    }

    DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
    if (h == nullptr) {
        std::printf("modbus_open failed\n");
        return;
    }
    velmo_set_hardware_type(h, 1, 10);
    double pty_ns = ns_per_call(200, [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); });
    row("status read over a pty", us(pty_ns), us(floor_ns) + " raw write+read", "<= 1.05 x floor",
        pty_ns <= 1.05 * floor_ns);
    // One getter is one record, made with calloc (the host frees it with
    // free()) and so not among the operator-new allocations counted here:
    // anything counted is the library's own, beyond the record.
    const auto get_and_free = [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); };
    PerCall pty = counted_per_call(200, get_and_free);
    row("system calls per status read over a pty", count(pty.syscalls),
        count(floor_syscalls) + " raw write+read", "<= 4", pty.syscalls <= 4);
    row("allocations per status getter over a pty", count(pty.allocations), kRecordOnly, "0",
        pty.allocations < 0.01);

    // The register-read callback: the library's cost is the whole getter less
    // the callback's own.
    set_modbus_read_input_callback(&read_input_from_table);
    uint16_t scratch[velmo::sim::kMotorStatusRegisters];
    double cb_floor = ns_per_call(100000, [&] {
        read_input_from_table(1, velmo::sim::kMotorStatusInput, scratch,
                              velmo::sim::kMotorStatusRegisters);
    });
    double cb_ns =
        ns_per_call(100000, [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); });
    row("status read over the register-read callback, library cost", us(cb_ns - cb_floor),
        us(cb_floor) + " the callback", "<= 0.25 us", cb_ns - cb_floor <= 250);
    PerCall cb = counted_per_call(10000, get_and_free);
    row("allocations per status getter over the register-read callback", count(cb.allocations),
        kRecordOnly, "0", cb.allocations < 0.01);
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

void status_over_canfd_and_setters() {
    velmo::sim::CanFdSim bus;
    bus.add_hand(1);
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    double whole =
        ns_per_call(20000, [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); });
    // The floor: the simulated hand's two ends answering the same request,
    // without the library around them.
    auto request = velmo::build_modbus_rtu_frame(
        velmo::ModbusRequest::read_input_registers(velmo::sim::kMotorStatusInput,
                                                   velmo::sim::kMotorStatusRegisters),
        1);
    const uint32_t can_id =
        velmo::canfd_identifier(1, 1, static_cast<uint8_t>(request.ok() ? request->size() : 0));
    double hand = ns_per_call(20000, [&] {
        std::vector<uint8_t> frame(request->begin(), request->end());
        frame.resize(velmo::canfd_padded_length(frame.size()), 0);
        (void)bus.send(1, can_id, std::move(frame));
        (void)bus.receive(1, can_id, 1);
    });
    bus.clear_sent();
    row("status read over the CAN FD callbacks, library cost", us(whole - hand),
        us(hand) + " the callbacks", "<= 0.5 us", whole - hand <= 500);
    // The simulated hand's own allocations (its frames) are the floor here.
    PerCall canfd_hand = counted_per_call(10000, [&] {
        std::vector<uint8_t> frame(request->begin(), request->end());
        frame.resize(velmo::canfd_padded_length(frame.size()), 0);
        (void)bus.send(1, can_id, std::move(frame));
        (void)bus.receive(1, can_id, 1);
    });
    bus.clear_sent();
    PerCall canfd =
        counted_per_call(10000, [&] { free_motor_status_data(velmo_get_motor_status(h, 1)); });
    bus.clear_sent();
    const double canfd_library = canfd.allocations - canfd_hand.allocations;
    row("allocations per status getter over the CAN FD callbacks, library", count(canfd_library),
        kRecordOnly, "0", canfd_library < 0.01);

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
    double crc = ns_per_call(1000000, [&] { sink = velmo::crc16_modbus(frame); });
    (void)sink;
    row("CRC-16/Modbus of a 6-byte request", us(crc), "-", "-", true);
    double below = ns_per_call(1000000, [] { LOG_TRACE("qz_velmo_sdk::bench", "{}", 1); });
    row("log call below the threshold", us(below), "-", "one comparison (< 5 ns)", below < 5);
}

// The status read of a first-generation hand over the protobuf link, at two line rates. A pty
// carries bytes at no rate, so the figure is the library's exchange on a pty, and a real line
// adds the frames' time on the wire: the goal holds that sum to 1.2 x (the frames' wire time +
// the simulated hand's own answer time, the raw write-and-read of the same frames on the same pty).
void status_over_protobuf() {
    constexpr uint8_t kSlave = 10;
    constexpr double kBitsPerByte = 10;  // start bit, eight data bits, stop bit
    for (uint32_t rate : {115200u, 460800u}) {
        velmo::sim::ProtobufHandProfile profile;
        profile.rs485_baudrate = rate;
        velmo::sim::ProtobufHandSim sim(profile);
        velmo::proto::UMainToMtr ask;
        ask.finger_status_req.emplace().req = true;
        const auto request = velmo::proto::encode_mcu_to_mtr(ask, kSlave);
        const auto reply = velmo::sim::protobuf_frame(1, kSlave, sim.hand().answer_mcu(ask));
        const double wire_ns =
            double(request.size() + reply.size()) * kBitsPerByte / rate * 1e9;

        double hand_ns = 0;
        {
            auto port = velmo::open_serial_port(sim.path(), rate);
            if (!port.ok()) {
                std::printf("protobuf floor: %s\n", port.error().message().c_str());
                return;
            }
            std::vector<uint8_t> got(reply.size());
            hand_ns = ns_per_call(100, [&] {
                (void)(*port)->write_all(request, Clock::now() + std::chrono::seconds(1));
                (void)(*port)->read_exact(got, Clock::now() + std::chrono::seconds(1));
            });
        }
        DeviceHandler* h = protobuf_open(sim.path().c_str(), kSlave, rate);
        if (h == nullptr) {
            std::printf("protobuf_open failed\n");
            return;
        }
        const double read_ns =
            ns_per_call(100, [&] { free_motor_status_data(velmo_get_motor_status(h, kSlave)); });
        protobuf_close(h);
        char figure[80], floor[64];
        std::snprintf(figure, sizeof figure, "protobuf status read at %u bit/s (pty; + wire)", rate);
        std::snprintf(floor, sizeof floor, "%.0f us wire + %.0f us hand", wire_ns / 1000,
                      hand_ns / 1000);
        row(figure, us(read_ns), floor, "<= 1.2 x floor",
            read_ns + wire_ns <= 1.2 * (wire_ns + hand_ns));
    }
}

}  // namespace

// With an argument, only the sections it names run ("pty", "canfd", "crc",
// "protobuf"), so that a profiler (valgrind --tool=callgrind) sees one path at a
// time.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const auto runs = [&](const char* section) {
        return only.empty() || only.find(section) != std::string::npos;
    };
    if (runs("pty")) status_over_pty_and_callback();
    if (runs("canfd")) status_over_canfd_and_setters();
    if (runs("crc")) crc_and_log();
    if (runs("protobuf")) status_over_protobuf();
    std::printf("%-58s %-14s %-28s %-24s %s\n", "figure", "measured", "floor", "goal", "");
    for (const Row& r : g_rows)
        std::printf("%-58s %-14s %-28s %-24s %s\n", r.figure.c_str(), r.value.c_str(),
                    r.floor.c_str(), r.goal.c_str(), r.verdict.c_str());
    return 0;
}
