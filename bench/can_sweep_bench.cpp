// CAN FD id probes through the SocketCAN back end and a simulated interface
// whose reads wait as a socket's do (100 ms each): a hand that answers, an
// absent id that its deadline ends (instead of the exchange's own receive
// attempts, about two seconds here), and an absent id followed by a present
// one, which pays the short drain of what the first may still send.
#include <benchmark/benchmark.h>

#include <vector>

#include "device/device_context.h"
#include "device/enums.h"
#include "discovery/can_id_sweeps.h"
#include "sim/sim_socketcan.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"

namespace {

void probe(benchmark::State& state, std::vector<uint8_t> ids, uint64_t timeout_ms) {
    velmo::sim::SimSocketCan net("vcan-sim");
    net.canfd().add_hand(0x7E);
    net.install();
    if (!velmo::socketcan_init_canfd("vcan-sim").ok()) {
        state.SkipWithError("SocketCAN open failed");
        return;
    }
    auto ctx = velmo::DeviceContext::create(static_cast<uint8_t>(velmo::ProtocolType::CanFd), 1);
    for (auto _ : state) {
        bool found = velmo::discovery::scan_canfd_ids(*ctx, ids, timeout_ms);
        benchmark::DoNotOptimize(found);
    }
    velmo::socketcan_close();
}

void BM_CanFdProbeHit(benchmark::State& state) {
    probe(state, {0x7E}, 150);
}
void BM_CanFdProbeAbsentEndsAtDeadline(benchmark::State& state) {
    probe(state, {0x10}, 150);
}
void BM_CanFdProbeAbsentThenPresent(benchmark::State& state) {
    probe(state, {0x10, 0x7E}, 150);
}

BENCHMARK(BM_CanFdProbeHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanFdProbeAbsentEndsAtDeadline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CanFdProbeAbsentThenPresent)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
