// protobuf_open through the shared library's C interface, against the simulated
// first-generation hand on a pseudo-terminal.
#include <gtest/gtest.h>

#include "qz_velmo_sdk.h"
#include "sim/protobuf_hand.h"

TEST(ProtobufOpenExports, OpenCloseAndReopen) {
    velmo::sim::ProtobufHandSim sim;
    DeviceHandler* hand = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(hand, nullptr);
    // The port is held while the handle lives.
    EXPECT_EQ(protobuf_open(sim.path().c_str(), 10, 0), nullptr);
    protobuf_close(hand);
    hand = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(hand, nullptr);
    modbus_close(hand);  // closes a protobuf handle alike
    EXPECT_EQ(protobuf_open(sim.path().c_str(), 248, 0), nullptr);
    hand = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(hand, nullptr);
    close_device_handler(hand, 5);
}
