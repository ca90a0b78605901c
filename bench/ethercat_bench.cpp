// The process-data loop on the simulated master at a 1 ms cycle, on the real
// clock: how late each served cycle starts after its deadline (p50, p99, max,
// in µs), and how many cycles a motor-status read through the bridge takes
// (p50, p99, max). Targets: start jitter p99 at most 100 µs; a read within 2 cycles.
// Run it on a release build; the figures depend on the machine's load.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ethercat/ec_bridge.h"
#include "ethercat/ec_loop_clock.h"
#include "ethercat/ec_loop_thread.h"
#include "ethercat/ec_pdo_loop.h"
#include "sim/ec_sim_port.h"

namespace {

constexpr uint32_t kCycleNs = 1'000'000;

// The system clock, recording how far past its deadline each sleep returns.
// With `timer_slack_ns` set, the loop thread's timer slack is put back to that
// value at its first sleep (for comparison with what the loop sets itself).
class RecordingClock final : public velmo::ec::LoopClock {
  public:
    explicit RecordingClock(unsigned long timer_slack_ns = 0) : timer_slack_ns_(timer_slack_ns) {}
    uint64_t now_ns() override { return system().now_ns(); }
    void sleep_until(uint64_t deadline) override {
        if (timer_slack_ns_ != 0) {
            prctl(PR_SET_TIMERSLACK, timer_slack_ns_, 0, 0, 0);
            timer_slack_ns_ = 0;
        }
        system().sleep_until(deadline);
        const uint64_t woke = system().now_ns();
        std::lock_guard lk(mu_);
        lateness_.push_back(woke > deadline ? woke - deadline : 0);
    }
    uint64_t realtime_ns() override { return system().realtime_ns(); }
    std::vector<uint64_t> lateness() {
        std::lock_guard lk(mu_);
        return lateness_;
    }

  private:
    static velmo::ec::LoopClock& system() { return velmo::ec::system_loop_clock(); }
    unsigned long timer_slack_ns_;
    std::mutex mu_;
    std::vector<uint64_t> lateness_;
};

double percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

struct RunningLoop {
    explicit RunningLoop(unsigned long timer_slack_ns = 0) : clock(timer_slack_ns) {
        sim->add_slave(velmo::sim::hand_slave(velmo::sim::HandProfile::for_hardware_type(11)));
        handle = std::make_shared<velmo::EcMasterHandle>(
            velmo::sim::make_sim_port(sim, std::make_shared<std::atomic<int>>(0)), 0);
        running->store(true);
        thread = std::thread([this] {
            velmo::ec::LoopParams p{
                handle, running, dc, {0}, velmo::ec::LoopTiming{0, kCycleNs, 0, 0, 0}, &clock};
            (void)velmo::ec::run_pdo_loop(p);
        });
    }
    ~RunningLoop() {
        running->store(false);
        thread.join();
    }

    std::shared_ptr<velmo::sim::EcSimMaster> sim = std::make_shared<velmo::sim::EcSimMaster>();
    std::shared_ptr<velmo::EcMasterHandle> handle;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> dc = std::make_shared<std::atomic<bool>>(false);
    velmo::ec::ServedPositions served{{0}};
    RecordingClock clock;
    std::thread thread;
};

// Argument: 0 runs the loop as it is; a timer slack in ns puts the thread's
// slack back to it (50000 is the kernel's default), to show what the loop's own
// setting saves.
void BM_LoopCycleStartJitter(benchmark::State& state) {
    RunningLoop loop(static_cast<unsigned long>(state.range(0)));
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<uint64_t> late = loop.clock.lateness();
    state.counters["cycles"] = static_cast<double>(late.size());
    state.counters["p50_us"] = percentile(late, 0.50) / 1000.0;
    state.counters["p99_us"] = percentile(late, 0.99) / 1000.0;
    state.counters["max_us"] = percentile(late, 1.0) / 1000.0;
}
BENCHMARK(BM_LoopCycleStartJitter)
    ->ArgName("timer_slack_ns")
    ->Arg(0)
    ->Arg(50'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The floor: a thread that only sleeps to absolute 1 ms deadlines with the
// loop's timer slack and scheduling (VELMO_EC_LOOP_PRIORITY applies here too),
// recording how late each wake is. The loop cannot start earlier than this.
void BM_SleepWakeFloor(benchmark::State& state) {
    std::vector<uint64_t> late;
    for (auto _ : state) {
        std::thread sleeper([&late] {
            velmo::ec::prepare_loop_thread();
            velmo::ec::LoopClock& clock = velmo::ec::system_loop_clock();
            uint64_t deadline = clock.now_ns();
            for (int i = 0; i < 1000; ++i) {
                deadline += kCycleNs;
                clock.sleep_until(deadline);
                const uint64_t woke = clock.now_ns();
                late.push_back(woke > deadline ? woke - deadline : 0);
            }
        });
        sleeper.join();
    }
    state.counters["p50_us"] = percentile(late, 0.50) / 1000.0;
    state.counters["p99_us"] = percentile(late, 0.99) / 1000.0;
    state.counters["max_us"] = percentile(late, 1.0) / 1000.0;
}
BENCHMARK(BM_SleepWakeFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MotorStatusThroughTheBridge(benchmark::State& state) {
    RunningLoop loop;
    std::vector<uint64_t> cycles;
    for (auto _ : state) {
        const uint64_t start = velmo::ec::system_loop_clock().now_ns();
        auto r = velmo::ec::await_operation_result(0, velmo::ec::request_motor_stat_read(0));
        const uint64_t took = velmo::ec::system_loop_clock().now_ns() - start;
        if (!r.ok()) state.SkipWithError("motor status read failed");
        cycles.push_back(took * 1000 / kCycleNs);  // thousandths of a cycle
    }
    state.counters["p50_cycles"] = percentile(cycles, 0.50) / 1000.0;
    state.counters["p99_cycles"] = percentile(cycles, 0.99) / 1000.0;
    state.counters["max_cycles"] = percentile(cycles, 1.0) / 1000.0;
}
BENCHMARK(BM_MotorStatusThroughTheBridge)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
