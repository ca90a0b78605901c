// A whole status getter through the SocketCAN back end and a simulated
// interface (socketpair, kernel frame records, the simulated hand's thread),
// to set beside motor_status_bench's host-callback figure; and the receive
// engine's own cost when the reply is already there. Both count the pauses
// taken: none is expected when every reply is waiting.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>

#include "qz_velmo_sdk.h"
#include "sim/sim_socketcan.h"
#include "transport/can_receive_engine.h"
#include "transport/can_receive_profiles.h"

namespace {

std::atomic<size_t> g_pauses{0};

void count_pauses() {
    g_pauses = 0;
    velmo::set_can_receive_sleeper([](std::chrono::milliseconds) { ++g_pauses; });
}

void status_over_socketcan(benchmark::State& state, bool canfd) {
    velmo::sim::SimSocketCan net("vcan-sim");
    net.canfd().add_hand(1);
    net.can20().add_hand(1);
    net.install();
    if ((canfd ? init_socketcan_canfd("vcan-sim") : init_socketcan_can("vcan-sim")) != 0) {
        state.SkipWithError("SocketCAN open failed");
        return;
    }
    const uint8_t protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
    DeviceHandler* h = init_device_handler(protocol, canfd ? 1 : 0);
    count_pauses();
    for (auto _ : state) {
        CMotorStatusData* s = velmo_get_motor_status(h, 1);
        if (s == nullptr) state.SkipWithError("status read failed");
        free_motor_status_data(s);
    }
    state.counters["pauses"] = static_cast<double>(g_pauses.load());
    velmo::set_can_receive_sleeper(nullptr);
    close_device_handler(h, protocol);
}

void BM_MotorStatusSocketCanFd(benchmark::State& state) {
    status_over_socketcan(state, true);
}
BENCHMARK(BM_MotorStatusSocketCanFd)->UseRealTime();

void BM_MotorStatusSocketCan20(benchmark::State& state) {
    status_over_socketcan(state, false);
}
BENCHMARK(BM_MotorStatusSocketCan20)->UseRealTime();

// A device whose reply is always there: what the engine itself costs per receive.
class ReadyDevice final : public velmo::CanReceiveDevice {
  public:
    explicit ReadyDevice(velmo::CanFrame frame) : frame_(std::move(frame)) {}
    velmo::Result<velmo::CanDeviceRead> read_one(bool, std::optional<uint32_t>) override {
        return velmo::CanDeviceRead::of(frame_);
    }
    velmo::Status write_one(bool, uint32_t, std::vector<uint8_t>) override { return {}; }
    size_t drop_held(const std::function<bool(uint32_t)>&) override { return 0; }

  private:
    velmo::CanFrame frame_;
};

void BM_EngineCanFdReceive(benchmark::State& state) {
    ReadyDevice device({0x0001010D, std::vector<uint8_t>(16, 0x5A)});
    size_t pauses = 0;
    velmo::CanSleeper sleeper = [&](std::chrono::milliseconds) { ++pauses; };
    for (auto _ : state)
        benchmark::DoNotOptimize(
            velmo::canfd_receive(velmo::kSocketCanReceive, device, 1, 0x00010108, sleeper));
    state.counters["pauses"] = static_cast<double>(pauses);
}
BENCHMARK(BM_EngineCanFdReceive);

void BM_EngineCan20NumberedReceive(benchmark::State& state) {
    ReadyDevice device({0x168, {0x21, 1, 2, 3, 4, 5, 6, 7}});
    velmo::CanSleeper sleeper = [](std::chrono::milliseconds) {};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            velmo::can20_receive(velmo::kZqwlReceive, device, 0x168, 0, sleeper));
}
BENCHMARK(BM_EngineCan20NumberedReceive);

}  // namespace
