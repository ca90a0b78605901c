// The ZQWL adapter: the stream parser's throughput on a mixed stream (frames,
// heartbeats, garbage, configuration replies), far above the 600 kB/s the
// adapter's 6 Mbit/s line can bring; and a whole status getter through the
// adapter back end and the simulated adapter on a pty.
#include <benchmark/benchmark.h>

#include <string>

#include "qz_velmo_sdk.h"
#include "sim/sim_zqwl.h"
#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/adapters/zqwl/zqwl_stream_parser.h"

namespace {

// Each of 64 rounds adds a frame with id 0x01010D and 16 bytes, and one with id 0x181 and 8 bytes.
// Rounds 0, 8, ..., 56 also add a 17-byte block led by 0x5A 0xFF plus three loose bytes. Rounds 0,
// 16, 32 and 48 add an encoded start configuration.
std::vector<uint8_t> mixed_stream() {
    std::vector<uint8_t> out;
    auto add = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
    for (int i = 0; i < 64; ++i) {
        add(velmo::sim::zqwl_wire_frame(0x01010D, std::vector<uint8_t>(16, 0x11), true));
        add(velmo::sim::zqwl_wire_frame(0x181, {1, 2, 3, 4, 5, 6, 7, 8}, false));
        if (i % 8 == 0) {
            std::vector<uint8_t> hb(17, 0x33);
            hb[0] = 0x5A;
            hb[1] = 0xFF;
            add(hb);
            add({0x00, 0x11, 0x22});
        }
        if (i % 16 == 0) {
            auto config = velmo::encode_zqwl_config(velmo::zqwl_start_config(true, false));
            add(std::vector<uint8_t>(config.begin(), config.end()));
        }
    }
    return out;
}

void BM_ZqwlParseMixedStream(benchmark::State& state) {
    const auto stream = mixed_stream();
    size_t frames = 0;
    velmo::ZqwlParseSink sink;
    // frames sums the frame callbacks over every pass, so the reported counter is a total, not a
    // per-pass figure.
    sink.on_frame = [&](velmo::ZqwlCanFrame) { ++frames; };
    sink.on_config = [](velmo::ZqwlConfigFrame) {};
    // buffer lives across chunks and passes, so whatever the parser leaves in it is joined by the
    // next chunk's bytes.
    std::vector<uint8_t> buffer;
    for (auto _ : state) {
        // Fed in 1024-byte reads, as the device reads the port.
        for (size_t at = 0; at < stream.size(); at += velmo::kZqwlReadChunk) {
            // The last chunk may be short: a 2500-byte stream gives 1024, 1024 and 452.
            const size_t n = std::min(velmo::kZqwlReadChunk, stream.size() - at);
            buffer.insert(buffer.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                          stream.begin() + static_cast<ptrdiff_t>(at + n));
            velmo::parse_zqwl_stream(buffer, sink);
        }
    }
    // Stream bytes times passes, so the report gives throughput in bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_ZqwlParseMixedStream);

void status_over_zqwl(benchmark::State& state, bool canfd) {
    velmo::sim::SimZqwl adapter;
    adapter.canfd().add_hand(1);
    adapter.can20().add_hand(1);
    // The pointer stays valid while adapter lives, and adapter lives for the whole function.
    const char* port = adapter.slave_path().c_str();
    // CAN FD opens at 1 Mbit/s arbitration and 5 Mbit/s data, CAN 2.0 at 1 Mbit/s. On failure the
    // run is skipped before any handle exists.
    if ((canfd ? init_zqwl_canfd(port, 1000000, 5000000) : init_zqwl_can(port, 1000000)) != 0) {
        state.SkipWithError("ZQWL open failed");
        return;
    }
    const uint8_t protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
    DeviceHandler* h = init_device_handler(protocol, canfd ? 1 : 0);
    for (auto _ : state) {
        CMotorStatusData* s = velmo_get_motor_status(h, 1);
        if (s == nullptr) state.SkipWithError("status read failed");
        free_motor_status_data(s);
    }
    close_device_handler(h, protocol);
}

void BM_MotorStatusZqwlCanFd(benchmark::State& state) {
    status_over_zqwl(state, true);
}
// Timed by wall clock, so waits on the simulated adapter's replies are counted.
BENCHMARK(BM_MotorStatusZqwlCanFd)->UseRealTime();

void BM_MotorStatusZqwlCan20(benchmark::State& state) {
    status_over_zqwl(state, false);
}
BENCHMARK(BM_MotorStatusZqwlCan20)->UseRealTime();

}  // namespace
