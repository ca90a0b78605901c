// Serial auto-detect through the shared library's C interface: the record the
// search hands back, and modbus_open with its settings reaching the hand.
#include <gtest/gtest.h>

#include <thread>

#include "qz_velmo_sdk.h"
#include "sim/protobuf_stand_in.h"
#include "sim/serial_sim.h"

namespace {

TEST(SerialAutoDetectExports, RecordForModbusAndProtobufHands) {
    {
        SCOPED_TRACE("Tavo2 hand at 2 Mbit/s, id 0x7E");
        velmo::sim::SerialSim sim;
        sim.set_line_rate(2000000);
        sim.add_hand(0x7E);
        CDeviceConfig* config = auto_detect_device(sim.slave_path().c_str(), true);
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(config->protocol, 1);
        EXPECT_STREQ(config->port_name, sim.slave_path().c_str());
        EXPECT_EQ(config->baudrate, 2000000u);
        EXPECT_EQ(config->slave_id, 126);

        DeviceHandler* hand = modbus_open(config->port_name, config->baudrate);
        ASSERT_NE(hand, nullptr);
        uint16_t regs[10] = {};
        EXPECT_EQ(velmo_read_input_registers(hand, config->slave_id, 3010, 10, regs), 0);
        EXPECT_NE(regs[0], 0);
        modbus_close(hand);
        free_device_config(config);
    }
    {
        SCOPED_TRACE("protobuf hand, through the Tavo1 search");
        velmo::sim::ProtobufSim line;
        CDeviceConfig* config = auto_detect_modbus_tavo1(line.path().c_str(), true);
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(config->protocol, 5);
        EXPECT_STREQ(config->port_name, line.path().c_str());
        EXPECT_EQ(config->baudrate, 115200u);
        EXPECT_EQ(config->slave_id, 10);
        free_device_config(config);
    }
    {
        SCOPED_TRACE("empty port string: failed opens, no fall-back to the list");
        EXPECT_EQ(auto_detect_modbus_tavo2("", true), nullptr);
    }
    free_device_config(nullptr);
}

// Id 5 is on no quick list: without the quick flag the Tavo2 full step finds
// it at 460800 bit/s, whatever the hand's generation. A gateway answers the
// ids nobody has at that rate, so only the other rates cost their deadlines.
TEST(SerialAutoDetectExports, FullPlanFindsAnIdOffTheQuickLists) {
    velmo::sim::SerialSim sim;
    sim.set_line_rate(460800);
    sim.bus().set_absent_reply(0x0B);
    sim.add_hand(5, velmo::sim::HandProfile::for_hardware_type(1));

    EXPECT_EQ(auto_detect_device(sim.slave_path().c_str(), true), nullptr);
    CDeviceConfig* config = auto_detect_device(sim.slave_path().c_str(), false);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->protocol, 1);
    EXPECT_EQ(config->baudrate, 460800u);
    EXPECT_EQ(config->slave_id, 5);
    free_device_config(config);
}

// Searches on different ports from different host threads run side by side
// and each finds its own hand.
TEST(SerialAutoDetectExports, ConcurrentSearchesOnDifferentPorts) {
    velmo::sim::SerialSim first, second;
    first.set_line_rate(1000000);
    first.add_hand(0x7F);
    second.set_line_rate(460800);
    second.add_hand(0x7E);
    CDeviceConfig* found[2] = {nullptr, nullptr};
    std::thread a([&] { found[0] = auto_detect_modbus_tavo2(first.slave_path().c_str(), true); });
    std::thread b([&] { found[1] = auto_detect_modbus_tavo2(second.slave_path().c_str(), true); });
    a.join();
    b.join();
    ASSERT_NE(found[0], nullptr);
    ASSERT_NE(found[1], nullptr);
    EXPECT_STREQ(found[0]->port_name, first.slave_path().c_str());
    EXPECT_EQ(found[0]->baudrate, 1000000u);
    EXPECT_EQ(found[0]->slave_id, 0x7F);
    EXPECT_STREQ(found[1]->port_name, second.slave_path().c_str());
    EXPECT_EQ(found[1]->baudrate, 460800u);
    EXPECT_EQ(found[1]->slave_id, 0x7E);
    free_device_config(found[0]);
    free_device_config(found[1]);
}

}  // namespace
