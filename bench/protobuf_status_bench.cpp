// The motor status of a first-generation hand over the protobuf link, through the public header,
// against the simulated hand on a pty at 115200 and 460800 bit/s.
//
// Beside each figure, the time the request and reply frames take on a real line at that rate
// (`wire_ms`). A pty carries the bytes at no rate, so here the figure is the hand's answer and
// the library's own cost; on a real hand add `wire_ms`. The goal (control_path_bench, run by
// scripts/bench) sets that sum against the wire time and the simulated hand's answer time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "protobuf/msg_builder.h"
#include "qz_velmo_sdk.h"
#include "sim/protobuf_hand.h"
#include "sim/protobuf_stand_in.h"

namespace {

constexpr uint8_t kSlave = 10;
constexpr double kBitsPerByte = 10;  // start bit, eight data bits, stop bit

// Request and reply frames of one status read, in bytes.
size_t status_exchange_bytes(velmo::sim::ProtobufHand& hand) {
    velmo::proto::UMainToMtr request;
    request.finger_status_req.emplace().req = true;
    const auto frame = velmo::proto::encode_mcu_to_mtr(request, kSlave);
    const auto reply = velmo::sim::protobuf_frame(1, kSlave, hand.answer_mcu(request));
    return frame.size() + reply.size();
}

void BM_MotorStatusOverProtobuf(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    velmo::sim::ProtobufHandProfile profile;
    profile.rs485_baudrate = rate;
    velmo::sim::ProtobufHandSim sim(profile);
    DeviceHandler* h = protobuf_open(sim.path().c_str(), kSlave, rate);
    if (h == nullptr) {
        state.SkipWithError("protobuf open failed");
        return;
    }
    for (auto _ : state) {
        CMotorStatusData* s = velmo_get_motor_status(h, kSlave);
        if (s == nullptr) state.SkipWithError("status read failed");
        free_motor_status_data(s);
    }
    protobuf_close(h);

    const double wire_ms =
        static_cast<double>(status_exchange_bytes(sim.hand())) * kBitsPerByte / rate * 1000.0;
    state.counters["wire_ms"] = wire_ms;
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["wire_reads_per_s"] = 1000.0 / wire_ms;
}
BENCHMARK(BM_MotorStatusOverProtobuf)
    ->Arg(115200)
    ->Arg(460800)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
