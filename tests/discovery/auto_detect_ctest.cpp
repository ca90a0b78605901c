// velmo_auto_detect through the shared library's C interface: a port given
// with the Modbus or protobuf protocol finds the simulated hand on its pty,
// every record returned opens again with init_from_detected, and a
// motor-status read through the new handle works.
#include <gtest/gtest.h>

#include <memory>

#include "hand/status_export_support.h"
#include "qz_velmo_sdk.h"
#include "sim/protobuf_hand.h"
#include "sim/serial_sim.h"

namespace {

struct ListFree {
    void operator()(CDetectedDeviceList* l) const { free_detected_device_list(l); }
};
using ListPtr = std::unique_ptr<CDetectedDeviceList, ListFree>;

struct Expected {
    uint8_t protocol;
    std::string port;
    uint8_t slave_id;
    uint32_t baudrate;
    uint8_t hardware_type;
    uint8_t sku_type;
    const char* serial_number;  // nullptr: absent
    const char* firmware_version;
};

void expect_text(const char* got, const char* expected) {
    if (expected == nullptr)
        EXPECT_EQ(got, nullptr);
    else
        EXPECT_STREQ(got, expected);
}

// The list holds exactly one serial record, this one.
void expect_single(const CDetectedDeviceList* list, const Expected& e) {
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    const CDetectedDevice& d = list->devices[0];
    EXPECT_EQ(d.protocol, e.protocol);
    EXPECT_EQ(d.port_name, e.port);
    EXPECT_EQ(d.slave_id, e.slave_id);
    EXPECT_EQ(d.baudrate, e.baudrate);
    EXPECT_EQ(d.data_baudrate, 0u);
    EXPECT_EQ(d.hardware_type, e.hardware_type);
    EXPECT_EQ(d.sku_type, e.sku_type);
    expect_text(d.serial_number, e.serial_number);
    expect_text(d.firmware_version, e.firmware_version);
}

// Opens every record of the list and reads the motor status of its slave.
void open_each_and_read_status(const CDetectedDeviceList& list) {
    for (size_t i = 0; i < list.count; ++i) {
        const CDetectedDevice& d = list.devices[i];
        SCOPED_TRACE(d.port_name);
        DeviceHandler* h = init_from_detected(&d);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(velmo_get_protocol_type(h), d.protocol);
        velmo::testing::StatusPtr status(velmo_get_motor_status(h, d.slave_id));
        EXPECT_NE(status, nullptr);
        close_device_handler(h, d.protocol);
    }
}

TEST(AutoDetectExport, ModbusHandOnAGivenPort) {
    velmo::sim::SerialSim sim;
    sim.set_line_rate(460800);
    sim.add_hand(0x7E, velmo::sim::HandProfile::for_hardware_type(12));
    const auto& profile = sim.hand(0x7E).profile();
    ListPtr list(velmo_auto_detect(false, sim.slave_path().c_str(), VELMO_PROTOCOL_MODBUS));
    expect_single(list.get(), {VELMO_PROTOCOL_MODBUS, sim.slave_path(), 0x7E, 460800, 12,
                               static_cast<uint8_t>(profile.sku_code),
                               profile.serial_number.c_str(), profile.firmware_version.c_str()});
    if (HasFatalFailure()) return;
    open_each_and_read_status(*list);
    // The status read reached the hand through the reopened link.
    bool status_read = false;
    for (const auto& r : sim.hand(0x7E).requests())
        status_read |= r.function == 0x04 && r.address == velmo::sim::kMotorStatusInput;
    EXPECT_TRUE(status_read);
}

// Hardware type Tavo1Protobuf goes out as 0 (it comes back unknown; the protobuf
// opening sets it again); no SKU (1) and no texts.
TEST(AutoDetectExport, ProtobufHandOnAGivenPort) {
    velmo::sim::ProtobufHandSim sim;
    ListPtr list(velmo_auto_detect(true, sim.path().c_str(), VELMO_PROTOCOL_PROTOBUF));
    expect_single(list.get(),
                  {VELMO_PROTOCOL_PROTOBUF, sim.path(), 10, 115200, 0, 1, nullptr, nullptr});
    if (HasFatalFailure()) return;
    open_each_and_read_status(*list);
}

TEST(AutoDetectExport, NothingFoundIsAnEmptyList) {
    struct Case {
        const char* port;
        uint8_t protocol;
    };
    // EtherCAT and codes above 5 have no scanner; a missing port finds nothing.
    for (const Case& c : {Case{nullptr, 4}, Case{"/dev/velmo-no-such-port", 9},
                          Case{"/dev/velmo-no-such-port", VELMO_PROTOCOL_PROTOBUF}}) {
        SCOPED_TRACE(int(c.protocol));
        ListPtr list(velmo_auto_detect(true, c.port, c.protocol));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, 0u);
        EXPECT_EQ(list->devices, nullptr);
    }
    free_detected_device_list(nullptr);
}

}  // namespace
