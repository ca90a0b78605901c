// The motion and motor-status exports: argument refusals, the host's arrays
// copied, and the record built from the status.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "exports/export_frame.h"
#include "hand/hand_test_support.h"
#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"

namespace velmo {
namespace {

using testing::CanRecorder;
using testing::frame;
using testing::SentFrame;

// Waits until every command queued on the handle before it has run.
void settle(DeviceHandler* h) {
    (void)cexp::run_blocking(h, [](DeviceContext&) { return Status{}; });
}

// Each test gets a fresh CAN handle, made when the fixture is built and closed in TearDown with
// the protocol it was opened with.
class MotorExports : public ::testing::Test {
  protected:
    void TearDown() override { close_device_handler(h, VELMO_PROTOCOL_CAN); }
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
};

// Every finger outside 1 to 6, in all six single-finger setters, must send nothing. The one valid
// call afterwards must be the only frame, which also shows the recorder sees traffic. Its position
// 500 goes out as 50.
TEST_F(MotorExports, FingersOutsideOneToSixAreRefusedBeforeAnythingIsQueued) {
    ASSERT_NE(h, nullptr);
    CanRecorder bus;
    for (uint8_t finger : {0, 7, 8, 255}) {
        velmo_set_finger_position(h, 1, finger, 500);
        velmo_set_finger_position_with_millis(h, 1, finger, 500, 100);
        velmo_set_finger_position_with_speed(h, 1, finger, 500, 100);
        velmo_set_finger_speed(h, 1, finger, 10);
        velmo_set_finger_current(h, 1, finger, 10);
        velmo_set_finger_pwm(h, 1, finger, 10);
    }
    velmo_set_finger_position(h, 1, 6, 500);
    // settle waits until the queue has drained, so any refused call that had been queued would
    // already show in bus.sent().
    settle(h);
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x08D, {0, 0, 50, 0, 0, 0, 0, 0})});
}

// Counts of 0, 5 and 7, and a null array in any argument position, are all refused. Only the valid
// six-value call afterwards puts a frame on the bus.
TEST_F(MotorExports, SixValueSettersNeedSixValuesAndBothArrays) {
    CanRecorder bus;
    const uint16_t p[7] = {100, 200, 300, 400, 500, 600, 700};
    const int16_t s[7] = {1, 2, 3, 4, 5, 6, 7};
    for (size_t count : {0, 5, 7}) {
        velmo_set_finger_positions(h, 1, p, count);
        velmo_set_finger_speeds(h, 1, s, count);
        velmo_set_finger_currents(h, 1, s, count);
        velmo_set_finger_pwms(h, 1, s, count);
        velmo_set_finger_positions_and_durations(h, 1, p, p, count);
    }
    velmo_set_finger_positions(h, 1, nullptr, 6);
    velmo_set_finger_speeds(h, 1, nullptr, 6);
    velmo_set_finger_positions_and_durations(h, 1, p, nullptr, 6);
    velmo_set_finger_positions_and_durations(h, 1, nullptr, p, 6);
    velmo_set_finger_positions_and_speeds(h, 1, p, nullptr, 6);
    settle(h);
    EXPECT_TRUE(bus.sent().empty());

    velmo_set_finger_pwms(h, 1, s, 6);
    settle(h);
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0A6, {0, 0, 0, 0, 0, 0, 0, 0})});
}

// A second thread keeps the handle's queue busy inside run_blocking, so the setter's command
// cannot run until the host has zeroed its array. The frame still carries 10 to 60, the original
// positions divided by ten, so the values were taken during the call.
TEST_F(MotorExports, TheHostsArrayIsCopiedBeforeTheCallReturns) {
    CanRecorder bus;
    // Hold the handle so that the command cannot run before the array changes.
    std::promise<void> release;
    std::promise<void> holding;
    std::thread holder([&] {
        (void)cexp::run_blocking(h, [&](DeviceContext&) {
            holding.set_value();
            release.get_future().wait();
            return Status{};
        });
    });
    // Waiting for holding makes sure the queue is occupied before the setter is called.
    holding.get_future().wait();
    uint16_t positions[6] = {100, 200, 300, 400, 500, 600};
    velmo_set_finger_positions(h, 1, positions, 6);
    std::fill(std::begin(positions), std::end(positions), 0);
    release.set_value();
    holder.join();
    settle(h);
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x08E, {10, 20, 30, 40, 50, 60, 0, 0})});
}

// Three cases give no record: a null handle, a bus that records frames but never answers, and
// slave 20. Only with the simulated hand registered does a record come back, and it is released
// with free_motor_status_data.
TEST_F(MotorExports, MotorStatusRecord) {
    EXPECT_EQ(velmo_get_motor_status(nullptr, 1), nullptr);
    {
        CanRecorder silent;
        EXPECT_EQ(velmo_get_motor_status(h, 1), nullptr);
    }
    sim::Can20Sim bus;
    bus.add_hand(1);
    bus.register_backend(std::string(kCanOwnerSocketCan));
    CMotorStatusData* s = velmo_get_motor_status(h, 1);
    ASSERT_NE(s, nullptr);
    // The profile's state, on the CAN scale and back.
    const uint16_t positions[6] = {100, 200, 300, 400, 500, 600};
    const int16_t speeds[6] = {0, 10, -10, 20, -20, 30};
    const int16_t currents[6] = {50, -50, 60, -60, 70, -70};
    const uint8_t states[6] = {0, 1, 2, 3, 0, 1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s->positions[i], positions[i]) << i;
        EXPECT_EQ(s->speeds[i], speeds[i]) << i;
        EXPECT_EQ(s->currents[i], currents[i]) << i;
        EXPECT_EQ(s->states[i], states[i]) << i;
    }
    free_motor_status_data(s);
    EXPECT_EQ(velmo_get_motor_status(h, 20), nullptr);  // no CAN 2.0 identifier for 20
}

// A null handle is accepted quietly: the setters just return and the status getter gives null.
TEST(MotorExportsNull, NullHandleDoesNothing) {
    const uint16_t p[6] = {};
    velmo_set_finger_position(nullptr, 1, 1, 1);
    velmo_set_finger_positions(nullptr, 1, p, 6);
    velmo_set_finger_positions_and_speeds(nullptr, 1, p, p, 6);
    EXPECT_EQ(velmo_get_motor_status(nullptr, 1), nullptr);
}

}  // namespace
}  // namespace velmo
