// Collectors through their exports against a simulated hand on a pty: start,
// stop, wait and free in every order the host may call them, a free while the
// worker is held inside a read by the host's read callback, a worker thread that
// fails, and host pops and requests while a collector pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "collector/collector_worker.h"
#include "qz_velmo_sdk.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"

namespace velmo::collector {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Level = log::Level;

// Waits (bounded) for a condition that the collector's thread brings about.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

size_t count_of(const LogCapture& log, Level level, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log.messages(level)) n += m.rfind(prefix, 0) == 0;
    return n;
}

class CollectorOnSimHand : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.add_hand(1);
        handle_ = modbus_open(sim_.slave_path().c_str(), 115200);
        ASSERT_NE(handle_, nullptr);
        motor_ = motor_buffer_new(1000);
    }
    void TearDown() override {
        motor_buffer_free(motor_);
        modbus_close(handle_);
    }
    DataCollector* basic(uint32_t hz = 500) {
        return data_collector_new_basic(handle_, motor_, 1, hz, 0);
    }
    bool samples_arrive(size_t n = 3) {
        return eventually([&] { return motor_buffer_len(motor_) >= n; });
    }

    sim::SerialSim sim_;
    DeviceHandler* handle_ = nullptr;
    MotorBuffer* motor_ = nullptr;
};

TEST_F(CollectorOnSimHand, CollectsTheHandsMotorStatus) {
    DataCollector* c = basic();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(data_collector_is_running(c), 0);
    ASSERT_EQ(data_collector_start(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 1);
    ASSERT_TRUE(samples_arrive());
    EXPECT_EQ(data_collector_stop(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 0);
    EXPECT_EQ(data_collector_wait(c), 0);

    std::vector<CMotorStatusData> out(1000);
    size_t n = 0;
    ASSERT_EQ(motor_buffer_pop_all(motor_, out.data(), out.size(), &n), 0);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(out[0].positions[5], 600);
    EXPECT_EQ(out[n - 1].speeds[2], -10);
    EXPECT_EQ(out[n - 1].states[3], 3);
    data_collector_free(c);
}

TEST_F(CollectorOnSimHand, StartStopWaitInEveryOrder) {
    LogCapture log;
    DataCollector* c = basic();
    EXPECT_EQ(data_collector_wait(c), 0);  // never started: at once

    // Two starts: one thread, the second silent.
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(samples_arrive());
    EXPECT_EQ(count_of(log, Level::Info, "Data collector started"), 1u);
    EXPECT_EQ(count_of(log, Level::Warn, "Data collector is already running"), 0u);

    // Two stops: one line.
    EXPECT_EQ(data_collector_stop(c), 0);
    EXPECT_EQ(data_collector_stop(c), 0);
    EXPECT_EQ(count_of(log, Level::Info, "Data collector stop signal sent"), 1u);

    // A start right after a stop, without a wait, runs again.
    motor_buffer_clear(motor_);
    ASSERT_EQ(data_collector_start(c), 0);
    EXPECT_EQ(data_collector_is_running(c), 1);
    ASSERT_TRUE(samples_arrive());
    EXPECT_EQ(count_of(log, Level::Info, "Data collector started"), 2u);
    EXPECT_EQ(count_of(log, Level::Info, "Data collector thread exiting"), 1u);

    // A wait blocks until another thread stops the collector.
    auto stopper = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        return data_collector_stop(c);
    });
    EXPECT_EQ(data_collector_wait(c), 0);
    EXPECT_EQ(stopper.get(), 0);
    EXPECT_EQ(count_of(log, Level::Info, "Data collector thread exiting"), 2u);

    // After the wait a start runs a new loop from zero.
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(
        eventually([&] { return count_of(log, Level::Info, "Data collector started") == 3; }));
    data_collector_free(c);
    EXPECT_EQ(count_of(log, Level::Info, "Data collector thread exiting"), 3u);
}

TEST_F(CollectorOnSimHand, ConstructorsRefuseNullsAndMotorFrequencyZero) {
    TouchBuffer* touch = touch_buffer_new(1);
    PressureSummaryBuffer* sum = pressure_summary_buffer_new(1);
    PressureDetailedBuffer* det = pressure_detailed_buffer_new(1);
    ArrayPressureTouchBuffer* arr = array_pressure_touch_buffer_new(1);
    EXPECT_EQ(data_collector_new_basic(handle_, motor_, 1, 0, 0), nullptr);
    EXPECT_EQ(data_collector_new_basic(handle_, nullptr, 1, 10, 0), nullptr);
    EXPECT_EQ(data_collector_new_capacitive(handle_, motor_, nullptr, 1, 10, 1, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_summary(handle_, motor_, sum, 1, 0, 1, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_detailed(nullptr, motor_, det, 1, 10, 1, 0), nullptr);
    EXPECT_EQ(data_collector_new_pressure_hybrid(handle_, motor_, sum, nullptr, 1, 10, 1, 1, 0),
              nullptr);
    EXPECT_EQ(data_collector_new_array_pressure(handle_, motor_, arr, 1, 0, 1, 0), nullptr);
    EXPECT_EQ(data_collector_start(nullptr), -1);
    EXPECT_EQ(data_collector_stop(nullptr), -1);
    EXPECT_EQ(data_collector_wait(nullptr), -1);
    EXPECT_EQ(data_collector_is_running(nullptr), -1);
    data_collector_free(nullptr);

    // Each kind built over valid buffers is a collector that frees cleanly.
    std::vector<DataCollector*> made{
        data_collector_new_capacitive(handle_, motor_, touch, 1, 10, 1, 1),
        data_collector_new_pressure_summary(handle_, motor_, sum, 1, 10, 1, 0),
        data_collector_new_pressure_detailed(handle_, motor_, det, 1, 10, 1, 0),
        data_collector_new_pressure_hybrid(handle_, motor_, sum, det, 1, 10, 2, 1, 0),
        data_collector_new_array_pressure(handle_, motor_, arr, 1, 10, 1, 0)};
    for (DataCollector* c : made) {
        ASSERT_NE(c, nullptr);
        data_collector_free(c);
    }
    touch_buffer_free(touch);
    pressure_summary_buffer_free(sum);
    pressure_detailed_buffer_free(det);
    array_pressure_touch_buffer_free(arr);
}

// The host's input-register callback, able to hold the collector inside a read.
struct ReadGate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool entered = false;
    std::atomic<int> reads{0};

    static ReadGate& get() {
        static ReadGate g;
        return g;
    }
    static int read(uint8_t, uint16_t address, uint16_t* out, uint16_t count) {
        ReadGate& g = get();
        g.reads++;
        std::unique_lock lk(g.mu);
        g.entered = true;
        g.cv.notify_all();
        g.cv.wait(lk, [&] { return !g.hold; });
        for (uint16_t i = 0; i < count; ++i) out[i] = 1;
        return 0;
    }
};

TEST_F(CollectorOnSimHand, FreeDuringAHeldReadReturnsAfterItAndPushesNothing) {
    ReadGate& g = ReadGate::get();
    {
        std::lock_guard lk(g.mu);
        g.hold = true;
        g.entered = false;
    }
    set_modbus_read_input_callback(&ReadGate::read);
    DataCollector* c = basic();
    ASSERT_EQ(data_collector_start(c), 0);
    {
        std::unique_lock lk(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lk, 10s, [&] { return g.entered; }));
    }
    std::atomic<bool> freed{false};
    std::thread host([&] {
        data_collector_free(c);
        freed = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(freed.load());  // still inside the read
    {
        std::lock_guard lk(g.mu);
        g.hold = false;
    }
    g.cv.notify_all();
    host.join();
    set_modbus_read_input_callback(nullptr);
    EXPECT_EQ(g.reads.load(), 1);
    EXPECT_EQ(motor_buffer_len(motor_), 0u);  // the read of a stopped collector is dropped
}

// A host callback that frees the collector whose read called it.
std::atomic<DataCollector*> g_free_from_callback{nullptr};
int read_and_free_own_collector(uint8_t, uint16_t, uint16_t* out, uint16_t count) {
    if (DataCollector* c = g_free_from_callback.exchange(nullptr)) data_collector_free(c);
    for (uint16_t i = 0; i < count; ++i) out[i] = 1;
    return 0;
}

TEST_F(CollectorOnSimHand, FreeFromInsideItsOwnReadDoesNotWaitForItself) {
    LogCapture log;
    DataCollector* c = basic();
    g_free_from_callback = c;
    set_modbus_read_input_callback(&read_and_free_own_collector);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(eventually(
        [&] { return count_of(log, Level::Info, "Data collector thread exiting") == 1; }));
    set_modbus_read_input_callback(nullptr);
    EXPECT_EQ(g_free_from_callback.load(), nullptr);
    EXPECT_EQ(motor_buffer_len(motor_), 0u);
}

TEST_F(CollectorOnSimHand, HostPopsAndRequestsWhileTheCollectorPushes) {
    DataCollector* c = basic(1000);
    ASSERT_EQ(data_collector_start(c), 0);
    size_t popped = 0;
    int requests_ok = 0;
    std::vector<CMotorStatusData> out(1000);
    // At least 20 rounds, and on until the pops have seen samples (a loaded machine may
    // start the collector's thread late).
    int rounds = 0;
    ASSERT_TRUE(eventually([&] {
        size_t n = 0;
        EXPECT_EQ(motor_buffer_pop_all(motor_, out.data(), out.size(), &n), 0);
        popped += n;
        CMotorStatusData* s = velmo_get_motor_status(handle_, 1);
        requests_ok += s != nullptr;
        free_motor_status_data(s);
        ++rounds;
        return rounds >= 20 && popped > 0;
    }));
    EXPECT_EQ(requests_ok, rounds);  // the host's requests take their turns between cycles
    // The host frees its buffer handle while the collector still pushes into it.
    std::shared_ptr<MotorQueues> queues = motor_->queues;
    motor_buffer_free(motor_);
    motor_ = motor_buffer_new(1);
    ASSERT_TRUE(eventually([&] { return queues->len(0) > 0; }));
    data_collector_free(c);
    EXPECT_GT(popped, 0u);
}

TEST_F(CollectorOnSimHand, HandleClosedAndBuffersFreedUnderARunningCollector) {
    LogCapture log;
    DataCollector* c = basic(1000);
    ASSERT_EQ(data_collector_start(c), 0);
    ASSERT_TRUE(samples_arrive());
    std::shared_ptr<MotorQueues> queues = motor_->queues;
    motor_buffer_free(motor_);
    motor_ = nullptr;
    modbus_close(handle_);  // the collector keeps the context; its reads now fail
    handle_ = nullptr;
    ASSERT_TRUE(
        eventually([&] { return count_of(log, Level::Warn, "Motor data collection error") > 0; }));
    EXPECT_EQ(data_collector_is_running(c), 1);
    data_collector_free(c);
    EXPECT_GT(queues->len(0), 0u);  // what was pushed before stays with the last owner
}

TEST(CollectorThread, AFailingThreadIsLoggedByTheWait) {
    LogCapture log;
    CollectorBuffers buffers;
    buffers.motor = MotorQueues::create(0);
    DeviceReads reads = DeviceReads::of_hand();
    reads.motor_status = [](DeviceContext&, uint8_t) -> Result<hand::MotorStatusData> {
        throw std::runtime_error("read blew up");
    };
    CollectorConfig config;
    config.motor_frequency = 100;
    auto state =
        std::make_shared<CollectorState>(config, std::make_shared<GuardedContext>(DeviceContext{}),
                                         buffers, 1000, 1000, std::move(reads));
    DataCollector handle{state, std::make_shared<WorkerSlot>()};
    ASSERT_EQ(data_collector_start(&handle), 0);
    ASSERT_TRUE(eventually([&] { return data_collector_is_running(&handle) == 0; }));
    EXPECT_EQ(data_collector_wait(&handle), 0);
    EXPECT_TRUE(log.contains(Level::Error, "Data collector thread join failed: read blew up"));
    EXPECT_EQ(data_collector_wait(&handle), 0);  // the slot is empty now
}

}  // namespace
}  // namespace velmo::collector
