// The process-data loop started, stopped and started again while other threads
// read through the bridge, read status and settings through the handle, and a
// second handle's SDO traffic takes the master between cycles. Run under
// ThreadSanitizer with the other concurrency tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ethercat/ec_bridge.h"
#include "qz_velmo_sdk.h"
#include "sim/ec_sim_port.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

constexpr uint32_t kCycleNs = 1'000'000;

TEST(EthercatLoopLifecycle, StartStopStartWhileOthersReadAndTakeTheMaster) {
    ec::slave_state_map().reset();
    sim::SimMasterFactory factory;
    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);
    ethercat_setup_sdo(h, 0);

    std::atomic<bool> done{false};
    std::atomic<int> bridge_reads{0};
    std::vector<std::thread> others;
    // Straight through the bridge, beside the handle's turns.
    others.emplace_back([&] {
        while (!done) {
            if (ec::await_operation_result(0, ec::request_motor_stat_read(0)).ok()) ++bridge_reads;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Through the handle: status over the loop, a setting over SDO.
    others.emplace_back([&] {
        while (!done) {
            if (CMotorStatusData* s = velmo_get_motor_status(h, 0)) free_motor_status_data(s);
            (void)get_led_enabled(h, 0);
        }
    });
    // SDO uploads that hold the master lock: the loop skips its cycles meanwhile.
    others.emplace_back([&] {
        while (!done) {
            (void)sdo_upload(0, 0x8000, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    const uint16_t positions[] = {0};
    for (int round = 0; round < 3; ++round) {
        ethercat_start_loop(h, positions, 1, round == 1 ? 0x0300 : 0, kCycleNs, 0, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ethercat_stop_loop(h);
    }
    const int reads_while_running = bridge_reads.load();
    ethercat_start_loop(h, positions, 1, 0, kCycleNs, 0, 0, 0);
    for (int i = 0; i < 500 && bridge_reads.load() == reads_while_running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(bridge_reads.load(), reads_while_running);  // the last start serves again

    done = true;
    for (auto& t : others) t.join();
    close_device_handler(h, 4);  // stops the running loop
    EXPECT_EQ(ec::await_operation_result(0, ec::request_motor_stat_read(0)).error().message(),
              ec::kLoopNotRunning);
}

}  // namespace
}  // namespace velmo
