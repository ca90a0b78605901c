// A first-generation hand over the protobuf link, end to end through the public header: open on
// the simulated hand's pty, read what it is, move it, change its settings and find it again
// where they put it, close.
#include <gtest/gtest.h>

#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/protobuf_hand.h"

namespace {

std::vector<uint16_t> positions_of(DeviceHandler* h, uint8_t slave) {
    CMotorStatusData* s = velmo_get_motor_status(h, slave);
    if (s == nullptr) return {};
    std::vector<uint16_t> out(s->positions, s->positions + 6);
    free_motor_status_data(s);
    return out;
}

TEST(ProtobufEndToEnd, OpenIdentifyMoveAndClose) {
    velmo::sim::ProtobufHandSim sim;
    DeviceHandler* h = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(velmo_get_protocol_type(h), VELMO_PROTOCOL_PROTOBUF);
    EXPECT_EQ(velmo_get_baudrate(h), 115200u);

    CDeviceInfo* info = velmo_get_device_info(h, 10);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "T1PB2401000123");
    EXPECT_STREQ(info->firmware_version, "1.4.2");
    EXPECT_STREQ(info->hardware_version, "");
    EXPECT_EQ(info->hardware_type, VELMO_HARDWARE_TAVO1_PROTOBUF);
    EXPECT_EQ(info->sku_type, VELMO_SKU_MEDIUM_RIGHT);
    EXPECT_EQ(info->hand_type, 1);
    EXPECT_TRUE(device_info_uses_tavo1_motor_api(info));
    free_device_info(info);
    EXPECT_EQ(velmo_get_voltage(h, 10), 7400);

    EXPECT_EQ(positions_of(h, 10), (std::vector<uint16_t>{100, 200, 300, 400, 500, 600}));
    const uint16_t grip[6] = {500, 500, 600, 700, 800, 900};
    velmo_set_finger_positions(h, 10, grip, 6);
    // The status read takes its turn after the queued command and sees the hand where it went.
    EXPECT_EQ(positions_of(h, 10), (std::vector<uint16_t>{500, 500, 600, 700, 800, 900}));
    velmo_set_finger_position(h, 10, VELMO_FINGER_PINKY, 0);
    EXPECT_EQ(positions_of(h, 10), (std::vector<uint16_t>{500, 500, 600, 700, 800, 0}));

    const int16_t speeds[6] = {100, -100, 0, 0, 0, 1000};
    velmo_set_finger_speeds(h, 10, speeds, 6);
    CMotorStatusData* s = velmo_get_motor_status(h, 10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->speeds[0], 100);
    EXPECT_EQ(s->speeds[1], -100);
    EXPECT_EQ(s->speeds[5], 1000);
    free_motor_status_data(s);

    velmo_set_force_level(h, 10, VELMO_FORCE_LEVEL_FULL);
    EXPECT_EQ(velmo_get_force_level(h, 10), VELMO_FORCE_LEVEL_FULL);
    CButtonEvent* button = velmo_get_button_event(h, 10);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->timestamp, 1234u);
    free_button_event(button);

    // Refused on this link: the error result, and the handle goes on working.
    EXPECT_EQ(velmo_get_led_info(h, 10), nullptr);
    EXPECT_FALSE(get_led_enabled(h, 10));
    EXPECT_EQ(velmo_get_voltage(h, 10), 7400);
    protobuf_close(h);
}

TEST(ProtobufEndToEnd, AStatusOfFewerThanSixFingersIsNoRecord) {
    velmo::sim::ProtobufHandProfile profile;
    profile.status_entries = 5;
    velmo::sim::ProtobufHandSim sim(profile);
    DeviceHandler* h = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(velmo_get_motor_status(h, 10), nullptr);
    profile.status_entries = 6;
    sim.hand().set_profile(profile);
    EXPECT_EQ(positions_of(h, 10), (std::vector<uint16_t>{100, 200, 300, 400, 500, 600}));
    protobuf_close(h);
}

TEST(ProtobufEndToEnd, NewSlaveIdAndRateTakeEffectWithoutRestart) {
    velmo::sim::ProtobufHandSim sim;
    DeviceHandler* h = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(h, nullptr);
    velmo_set_slave_id(h, 10, 42);
    // The hand answers to 42 now, at once: the old id goes unanswered.
    EXPECT_EQ(velmo_get_voltage(h, 10), 0);
    EXPECT_EQ(velmo_get_voltage(h, 42), 7400);
    protobuf_close(h);

    h = protobuf_open(sim.path().c_str(), 42, 0);
    ASSERT_NE(h, nullptr);
    velmo_set_rs485_baudrate(h, 42, 460800);
    EXPECT_EQ(velmo_get_voltage(h, 42), 0);  // the hand has left 115200 bit/s
    protobuf_close(h);

    h = protobuf_open(sim.path().c_str(), 42, 460800);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(velmo_get_baudrate(h), 460800u);
    EXPECT_EQ(positions_of(h, 42), (std::vector<uint16_t>{100, 200, 300, 400, 500, 600}));
    close_device_handler(h, VELMO_PROTOCOL_PROTOBUF);
    EXPECT_EQ(sim.hand().profile().slave_id, 42);
    EXPECT_EQ(sim.hand().profile().rs485_baudrate, 460800u);
}

}  // namespace
