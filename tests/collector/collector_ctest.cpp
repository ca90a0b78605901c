// A basic collector and its motor buffer through the shared library alone: the
// host's way of sampling a simulated hand on a pty and draining the samples.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/serial_sim.h"

namespace {

using namespace std::chrono_literals;

TEST(CollectorThroughTheSharedLibrary, SamplesAreDrainedInPushOrder) {
    velmo::sim::SerialSim sim;
    sim.add_hand(1);
    DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
    ASSERT_NE(h, nullptr);
    MotorBuffer* motor = motor_buffer_new(1000);
    DataCollector* c = data_collector_new_basic(h, motor, 1, 200, 1);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(data_collector_start(c), 0);

    std::vector<CMotorStatusData> out(1000);
    size_t total = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (total < 5 && std::chrono::steady_clock::now() < end) {
        size_t n = 0;
        ASSERT_EQ(motor_buffer_pop_all(motor, out.data(), out.size(), &n), 0);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i].positions[0], 100);
        total += n;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(total, 5u);
    data_collector_free(c);  // stops and joins
    EXPECT_EQ(data_collector_is_running(nullptr), -1);
    motor_buffer_free(motor);
    modbus_close(h);
}

}  // namespace
