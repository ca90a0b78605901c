// Pacing of a basic collector at 1000 Hz and the cost of idle collectors.
//
// The hand sits behind the host's input-register callback, so a cycle does no
// I/O; the callback stamps each cycle's read on the monotonic clock. Reported:
// the error of each period against 1 ms (p50, p99, max, in µs), the process CPU
// time over 2 s with one stopped collector and one at 1 Hz, and how long a stop
// takes to end a collector that waits for its next cycle. Beside the collector's
// pacing stands its floor: a bare thread that sleeps to absolute 1 ms deadlines
// with the same timer slack, measured in the same run, so a machine that cannot
// wake a thread on time shows in both figures.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "transport/host_callbacks.h"
#include "transport/modbus/modbus_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the context its register wire; the host's read callback answers first,
// so this is never asked.
class UnusedClient final : public velmo::ModbusClient {
  public:
    void set_slave(uint8_t) override {}
    velmo::RegistersOutcome read_holding_registers(uint16_t, uint16_t, Clock::time_point) override {
        return velmo::ModbusFault::timeout();
    }
    velmo::RegistersOutcome read_input_registers(uint16_t, uint16_t, Clock::time_point) override {
        return velmo::ModbusFault::timeout();
    }
    velmo::WriteOutcome write_single_register(uint16_t, uint16_t, Clock::time_point) override {
        return velmo::ModbusFault::timeout();
    }
    velmo::WriteOutcome write_multiple_registers(uint16_t, std::span<const uint16_t>,
                                                 Clock::time_point) override {
        return velmo::ModbusFault::timeout();
    }
    velmo::Status disconnect() override { return {}; }
};

DeviceHandler* callback_hand() {
    return velmo::cexp::make_handle(velmo::DeviceContext::from_modbus_client(
        std::make_unique<UnusedClient>(), "host-callback", 115200, 1));
}

std::mutex g_mu;
std::vector<Clock::time_point> g_stamps;

int stamped_read(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
    const auto now = Clock::now();
    std::fill(out, out + count, uint16_t{1});
    std::lock_guard lk(g_mu);
    g_stamps.push_back(now);
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1);
    return v[i];
}

// Counters named `prefix` + cycles, p50_us, p99_us, max_us.
void report_period_errors(benchmark::State& state, const std::vector<Clock::time_point>& stamps,
                          const std::string& prefix = "") {
    std::vector<double> errors_us;
    for (size_t i = 1; i < stamps.size(); ++i) {
        const double period_us =
            std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count();
        errors_us.push_back(std::abs(period_us - 1000.0));
    }
    state.counters[prefix + "cycles"] = static_cast<double>(errors_us.size() + 1);
    state.counters[prefix + "p50_us"] = percentile(errors_us, 0.50);
    state.counters[prefix + "p99_us"] = percentile(errors_us, 0.99);
    state.counters[prefix + "max_us"] = percentile(errors_us, 1.0);
}

// The floor: `count` wake-ups of a plain thread at absolute deadlines 1 ms apart, the same
// timer slack as the collector's worker.
std::vector<Clock::time_point> floor_stamps(int count) {
    std::vector<Clock::time_point> stamps;
    stamps.reserve(static_cast<size_t>(count));
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < count; ++i) {
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        stamps.push_back(Clock::now());
    }
    return stamps;
}

void BM_FloorBareThreadPeriodErrorAt1kHz(benchmark::State& state) {
    std::vector<Clock::time_point> stamps;
    for (auto _ : state) {
        std::thread t([&stamps] { stamps = floor_stamps(2000); });
        t.join();
    }
    report_period_errors(state, stamps);
}
BENCHMARK(BM_FloorBareThreadPeriodErrorAt1kHz)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A basic collector at 1000 Hz on the callback hand while `meanwhile` runs; its cycles'
// period errors are reported under `prefix`.
void collect_at_1khz_while(benchmark::State& state, const std::function<void()>& meanwhile,
                           const std::string& prefix) {
    DeviceHandler* hand = callback_hand();
    MotorBuffer* motor = motor_buffer_new(1000);
    velmo::store_modbus_read_input_callback(stamped_read);
    for (auto _ : state) {
        {
            std::lock_guard lk(g_mu);
            g_stamps.clear();
            g_stamps.reserve(4000);
        }
        DataCollector* c = data_collector_new_basic(hand, motor, 1, 1000, 0);
        data_collector_start(c);
        meanwhile();
        data_collector_free(c);
        motor_buffer_clear(motor);
    }
    velmo::store_modbus_read_input_callback(nullptr);
    {
        std::lock_guard lk(g_mu);
        report_period_errors(state, g_stamps, prefix);
    }
    motor_buffer_free(motor);
    velmo::cexp::release_handle(hand);
}

void BM_BasicCollectorPeriodErrorAt1kHz(benchmark::State& state) {
    collect_at_1khz_while(
        state, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }, "");
}
BENCHMARK(BM_BasicCollectorPeriodErrorAt1kHz)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The collector and its floor over the same two seconds, so both see the same machine: what the
// collector adds to the lateness of its cycles is its p99 beside the floor's.
void BM_CollectorBesideItsFloorAt1kHz(benchmark::State& state) {
    std::vector<Clock::time_point> floor;
    collect_at_1khz_while(
        state,
        [&floor] {
            std::thread t([&floor] { floor = floor_stamps(2000); });
            t.join();
        },
        "collector_");
    report_period_errors(state, floor, "floor_");
}
BENCHMARK(BM_CollectorBesideItsFloorAt1kHz)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BM_IdleCollectorsCpuOver2s(benchmark::State& state) {
    DeviceHandler* hand = callback_hand();
    MotorBuffer* motor = motor_buffer_new(1000);
    velmo::store_modbus_read_input_callback(stamped_read);
    DataCollector* stopped = data_collector_new_basic(hand, motor, 1, 1000, 0);
    data_collector_start(stopped);
    data_collector_stop(stopped);
    data_collector_wait(stopped);
    DataCollector* slow = data_collector_new_basic(hand, motor, 1, 1, 0);
    data_collector_start(slow);
    double cpu_ms = 0;
    for (auto _ : state) {
        const double before = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpu_ms = process_cpu_ms() - before;
    }
    data_collector_free(slow);
    data_collector_free(stopped);
    velmo::store_modbus_read_input_callback(nullptr);
    state.counters["process_cpu_ms"] = cpu_ms;
    motor_buffer_free(motor);
    velmo::cexp::release_handle(hand);
}
BENCHMARK(BM_IdleCollectorsCpuOver2s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long a stop takes to end a collector that waits for its next cycle (1 Hz).
void BM_StopOfAWaitingCollector(benchmark::State& state) {
    DeviceHandler* hand = callback_hand();
    MotorBuffer* motor = motor_buffer_new(1000);
    velmo::store_modbus_read_input_callback(stamped_read);
    for (auto _ : state) {
        state.PauseTiming();
        DataCollector* c = data_collector_new_basic(hand, motor, 1, 1, 0);
        data_collector_start(c);
        while (motor_buffer_len(motor) == 0) std::this_thread::yield();  // now in its wait
        state.ResumeTiming();
        data_collector_stop(c);
        data_collector_wait(c);
        state.PauseTiming();
        data_collector_free(c);
        motor_buffer_clear(motor);
        state.ResumeTiming();
    }
    velmo::store_modbus_read_input_callback(nullptr);
    motor_buffer_free(motor);
    velmo::cexp::release_handle(hand);
}
BENCHMARK(BM_StopOfAWaitingCollector)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
