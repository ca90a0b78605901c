// The USB CAN FD adapter: cutting one full 4096-byte bulk read into records
// (microseconds, not milliseconds, so the 10 ms read cycle stays the adapter's),
// and a whole status getter through the back end and the simulated adapter.
#include <benchmark/benchmark.h>

#include <atomic>

#include "qz_velmo_sdk.h"
#include "sim/sim_usb_adapter.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/usb/morvane_records.h"
#include "transport/can/can_receive_engine.h"

namespace {

void BM_MorvaneSplitBulkRead(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    // Each pass appends one encoded record with a distinct CAN id, so the records differ in id and
    // payload byte.
    for (uint32_t i = 0; bytes.size() + velmo::kMorvaneRecordSize <= 4096; ++i) {
        velmo::MorvaneHostFrame f;
        f.echo_id = velmo::kMorvaneBusEchoId;
        f.can_id = 0x10000 + i;
        f.extended = true;
        // In CAN FD, DLC 15 stands for 64 data bytes, which matches the 64-byte payload on the
        // next line, so every record carries the largest frame.
        f.dlc = 15;
        f.data.assign(64, static_cast<uint8_t>(i));
        auto r = *velmo::encode_host_frame(f);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    // The loop stops once another full record would pass 4096 bytes, and the zero padding becomes
    // the short record, so the split must also handle a trailing fragment.
    bytes.resize(4096, 0);  // 51 records and a 16-byte short one
    for (auto _ : state) benchmark::DoNotOptimize(velmo::split_bulk_records(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_MorvaneSplitBulkRead);

// Puts one simulated hand at id 1 on both channel 0 buses of the simulated adapter, so either the
// CAN FD or the CAN 2.0 case finds a hand. The adapter is installed before the adapter is opened.
void status_over_morvane(benchmark::State& state, bool canfd) {
    velmo::sim::SimUsbAdapter usb;
    usb.canfd(0).add_hand(1);
    usb.can20(0).add_hand(1);
    usb.install();
    // A zero settle keeps the open from waiting before the loop starts.
    velmo::set_morvane_start_settle(std::chrono::milliseconds(0));
    std::atomic<size_t> pauses{0};
    // The sleeper only counts, so "pauses" reports how often the receive engine asked to wait
    // during the getters.
    velmo::set_can_receive_sleeper([&](std::chrono::milliseconds) { ++pauses; });
    if (!velmo::morvane_open(0, canfd, 1'000'000, 5'000'000).ok()) {
        state.SkipWithError("adapter open failed");
        return;
    }
    const uint8_t protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
    DeviceHandler* h = init_device_handler(protocol, canfd ? 1 : 0);
    for (auto _ : state) {
        CMotorStatusData* s = velmo_get_motor_status(h, 1);
        if (s == nullptr) state.SkipWithError("status read failed");
        free_motor_status_data(s);
    }
    state.counters["pauses"] = static_cast<double>(pauses.load());
    // Clears the counting sleeper before `pauses` goes out of scope, since the lambda holds a
    // reference to it.
    velmo::set_can_receive_sleeper(nullptr);
    close_device_handler(h, protocol);
}

void BM_MotorStatusMorvaneCanFd(benchmark::State& state) {
    status_over_morvane(state, true);
}
BENCHMARK(BM_MotorStatusMorvaneCanFd)->UseRealTime();

void BM_MotorStatusMorvaneCan20(benchmark::State& state) {
    status_over_morvane(state, false);
}
BENCHMARK(BM_MotorStatusMorvaneCan20)->UseRealTime();

}  // namespace
