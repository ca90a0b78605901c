// Costs on the protobuf serial link: building and framing a finger command, and the stream
// parser's throughput over motor-feedback frames fed in 4096-byte chunks (the listener's read
// size). The parser should manage tens of MB/s, far above a 6 Mbit/s line (0.75 MB/s).
#include <benchmark/benchmark.h>

#include "protobuf/encode.h"
#include "protobuf/frame.h"
#include "protobuf/msg_builder.h"
#include "protobuf/msg_parser.h"

using namespace velmo::proto;

static void BM_BuildFingerPositionsFrame(benchmark::State& state) {
    const std::array<uint8_t, 6> positions{10, 20, 30, 40, 50, 60};
    for (auto _ : state) benchmark::DoNotOptimize(build_finger_positions_frame(10, positions));
}
BENCHMARK(BM_BuildFingerPositionsFrame);

static void BM_FrameCrc32(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(frame_crc32(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameCrc32)->Arg(64)->Arg(4096);

static void BM_ParserThroughput(benchmark::State& state) {
    UMtrToMain m;
    auto& fb = m.motor_feedback.emplace();
    fb.current_finger_status.push_back(FingerStatus{.positions = {10, 20, 30, 40, 50, 60},
                                                    .speeds = {1, 2, 3, 4, 5, 6},
                                                    .currents = {7, 8, 9, 10, 11, 12},
                                                    .pwms = {13, 14, 15, 16, 17, 18}});
    fb.seq_num = 4242;
    const auto frame = velmo_builder().build_frame(encode(m), 2, 1);
    std::vector<uint8_t> stream;
    while (stream.size() < (1u << 20)) stream.insert(stream.end(), frame.begin(), frame.end());
    MsgParser parser("bench", BuilderType::Velmo);
    auto sub = parser.subscribe();
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += 4096)
            parser.add_data(
                "bench", std::span(stream).subspan(at, std::min<size_t>(4096, stream.size() - at)));
        // A subscriber that keeps up.
        while (sub.try_recv().status == velmo::rt::RecvStatus::Item) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParserThroughput)->Unit(benchmark::kMillisecond);
