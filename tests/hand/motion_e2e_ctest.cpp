// Moving the fingers of a simulated hand and reading them back, through the
// shared library's C interface only, on each wire: Modbus RTU on a pty, Modbus
// over CAN FD through the host's CAN callbacks, and the CAN 2.0 command
// protocol through the host's CAN callbacks.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "sim/serial_sim.h"

namespace {

using Positions = std::array<uint16_t, 6>;

struct StatusFree {
    void operator()(CMotorStatusData* s) const { free_motor_status_data(s); }
};
using Status = std::unique_ptr<CMotorStatusData, StatusFree>;

Status status_of(DeviceHandler* h, uint8_t slave = 1) {
    return Status(velmo_get_motor_status(h, slave));
}

Positions positions_of(const CMotorStatusData& s) {
    Positions p;
    std::copy(std::begin(s.positions), std::end(s.positions), p.begin());
    return p;
}

const Positions kProfile{100, 200, 300, 400, 500, 600};
// Six-finger positions go out on the 0..100 scale (units of ten).
const Positions kCommanded{1000, 900, 805, 700, 600, 5};
const Positions kArrived{1000, 900, 800, 700, 600, 0};

// The steps every wire goes through; the setters return at once, and the
// following read on the same handle runs after them.
void move_and_read_back(DeviceHandler* h) {
    Status before = status_of(h);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(positions_of(*before), kProfile);
    EXPECT_EQ(before->states[3], 3);

    velmo_set_finger_positions(h, 1, kCommanded.data(), kCommanded.size());
    Status after = status_of(h);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(positions_of(*after), kArrived);

    velmo_set_finger_speed(h, 1, 5, -300);    // Ring
    velmo_set_finger_position(h, 1, 0, 123);  // no such finger: nothing happens
    Status moving = status_of(h);
    ASSERT_NE(moving, nullptr);
    EXPECT_EQ(moving->speeds[4], -300);
    EXPECT_EQ(positions_of(*moving), kArrived);
}

TEST(MotionEndToEnd, ModbusRtuOnAPty) {
    velmo::sim::SerialSim sim;
    velmo::sim::SimHand& hand = sim.add_hand(1);
    DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
    ASSERT_NE(h, nullptr);
    move_and_read_back(h);

    // What reached the hand: the packed positions and the indexed speed.
    bool packed = false, speed = false, stray = false;
    for (const auto& r : hand.requests()) {
        if (r.function == 0x10 && r.address == 1070)
            packed = r.values == std::vector<uint16_t>{0x5A64, 0x4650, 0x003C};
        if (r.function == 0x10 && r.address == 1058)
            speed = r.values == std::vector<uint16_t>{4, static_cast<uint16_t>(-300)};
        if (r.function == 0x06 || (r.function == 0x10 && r.address < 1000)) stray = true;
    }
    EXPECT_TRUE(packed);
    EXPECT_TRUE(speed);
    EXPECT_FALSE(stray);
    modbus_close(h);
}

TEST(MotionEndToEnd, CanFdThroughHostCallbacks) {
    velmo::sim::CanFdSim bus;
    bus.add_hand(1);
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    ASSERT_NE(h, nullptr);
    move_and_read_back(h);
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
}

TEST(MotionEndToEnd, Can20ThroughHostCallbacks) {
    velmo::sim::Can20Sim bus;
    bus.add_hand(1);
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(h, nullptr);
    move_and_read_back(h);

    // Every frame carried slave 1 in its identifier; none went to another hand.
    for (const auto& f : bus.sent()) EXPECT_EQ(f.can_id >> 7, 1u) << std::hex << f.can_id;
    // Slave 17 would have reached slave 1: refused, nothing sent.
    const size_t before = bus.sent().size();
    velmo_set_finger_positions(h, 17, kCommanded.data(), kCommanded.size());
    EXPECT_EQ(velmo_get_motor_status(h, 17), nullptr);
    EXPECT_EQ(bus.sent().size(), before);
    close_device_handler(h, VELMO_PROTOCOL_CAN);
}

}  // namespace
