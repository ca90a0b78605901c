// A host runs the process-data loop through the C exports on the library back
// end (the stand-in master library, VELMO_ETHERCAT_LIBRARY): it starts the loop,
// moves the simulated hand, reads its status and touch data, and stops.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "ecrt_sim_path.h"
#include "ecrt_sim/ecrt_sim_controls.h"
#include "qz_velmo_sdk.h"

namespace {

constexpr uint32_t kCycleNs = 1'000'000;

class HostLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELMO_ETHERCAT_LIBRARY", VELMO_ECRT_SIM_LIBRARY, 1);
        handle_ = init_device_handler(4, 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { close_device_handler(handle_, 4); }

    // The status once the hand reports `position` for the thumb, or the last one read.
    CMotorStatusData status_when_thumb_at(uint16_t position) {
        CMotorStatusData last{};
        for (int i = 0; i < 200; ++i) {
            if (CMotorStatusData* s = velmo_get_motor_status(handle_, 0)) {
                last = *s;
                free_motor_status_data(s);
                if (last.positions[0] == position) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return last;
    }

    EcrtSimControls sim_;
    DeviceHandler* handle_ = nullptr;
};

TEST_F(HostLoop, StartMoveReadStop) {
    EXPECT_EQ(velmo_get_motor_status(handle_, 0), nullptr);  // no loop yet: fails at once

    const uint16_t positions[] = {0};
    ethercat_start_loop(handle_, positions, 1, 0x0300, kCycleNs, 0, 0, 0);

    const uint16_t target[6] = {400, 500, 600, 700, 800, 900};
    const uint16_t durations[6] = {100, 100, 100, 100, 100, 100};
    velmo_set_finger_positions_and_durations(handle_, 0, target, durations, 6);
    CMotorStatusData moved = status_when_thumb_at(400);
    for (int f = 0; f < 6; ++f) EXPECT_EQ(moved.positions[f], target[f]) << f;

    velmo_set_hardware_type(handle_, 0, VELMO_HARDWARE_TAVO2_TOUCH);
    CTouchFingerData* touch = velmo_get_touch_status(handle_, 0);
    ASSERT_NE(touch, nullptr);
    // The simulated hand's 0x6010 image: normal forces 100 + f, proximities 70000 + f.
    EXPECT_EQ(touch->items[0].normal_force[0], 100);
    EXPECT_EQ(touch->items[4].proximity[0], 70004u);
    free_touch_finger_data(touch);

    // Distributed clocks: the master's clock counts from 2000-01-01.
    const uint64_t app_time = sim_.last_application_time();
    const uint64_t unix_now_s = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_GT(app_time / 1'000'000'000ull, unix_now_s - 946'684'800ull - 60);
    EXPECT_LT(app_time / 1'000'000'000ull, unix_now_s - 946'684'800ull + 60);

    ethercat_stop_loop(handle_);
    EXPECT_EQ(velmo_get_motor_status(handle_, 0), nullptr);

    // Once more after a stop: the whole set-up runs again.
    ethercat_start_loop(handle_, positions, 1, 0, kCycleNs, 0, 0, 0);
    const uint16_t second[6] = {10, 20, 30, 40, 50, 60};
    velmo_set_finger_positions_and_durations(handle_, 0, second, durations, 6);
    EXPECT_EQ(status_when_thumb_at(10).positions[5], 60);
    ethercat_stop_loop(handle_);
}

TEST_F(HostLoop, AnEmptyListIsRefusedBeforeActivation) {
    const unsigned activations = sim_.count("activate");
    ethercat_start_loop(handle_, nullptr, 0, 0, kCycleNs, 0, 0, 0);
    ethercat_start_loop(handle_, nullptr, 3, 0, kCycleNs, 0, 0, 0);
    ethercat_stop_loop(handle_);
    EXPECT_EQ(sim_.count("activate"), activations);
    EXPECT_EQ(velmo_get_motor_status(handle_, 0), nullptr);
}

// The count is checked before the array is read: a host's wrong count must not
// make the library read past the host's array (the sanitizers catch any read).
TEST_F(HostLoop, ACountAboveEveryPositionReadsNothing) {
    DeviceHandler* can = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(can, nullptr);
    struct Case {
        DeviceHandler* handle;
        int count;
    };
    const Case cases[] = {
        {handle_, INT_MAX}, {handle_, 249}, {can, INT_MAX}, {can, 2},
    };
    const unsigned activations = sim_.count("activate");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        auto one = std::make_unique<uint16_t[]>(1);  // on the heap: a read past it is caught
        ethercat_start_loop(c.handle, one.get(), c.count, 0, kCycleNs, 0, 0, 0);
    }
    EXPECT_EQ(sim_.count("activate"), activations);
    EXPECT_EQ(velmo_get_motor_status(handle_, 0), nullptr);  // no loop runs
    close_device_handler(can, VELMO_PROTOCOL_CAN);
}

TEST_F(HostLoop, ClosingTheHandleStopsItsLoop) {
    const uint16_t positions[] = {0};
    ethercat_start_loop(handle_, positions, 1, 0, kCycleNs, 0, 0, 0);
    close_device_handler(handle_, 4);
    const unsigned sends = sim_.count("send");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim_.count("send"), sends);
    handle_ = init_device_handler(4, 0);
    ASSERT_NE(handle_, nullptr);
}

}  // namespace
