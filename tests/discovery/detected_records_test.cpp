// A detected hand handed out as a C record and read back: the hardware-type
// and SKU rules, texts that cannot be C strings, and the list record.
#include <gtest/gtest.h>

#include "exports/detected_device_c.h"
#include "qz_velmo_sdk.h"

namespace velmo {
namespace {

// A CAN FD record on morvane:1 for slave 0x7E at 1 and 2 Mbit/s; only the hardware type changes
// between cases.
DetectedDevice record_with(std::optional<HardwareType> type) {
    DetectedDevice d;
    d.protocol = static_cast<uint8_t>(ProtocolType::CanFd);
    d.port_name = "morvane:1";
    d.slave_id = 0x7E;
    d.baudrate = 1'000'000;
    d.data_baudrate = 2'000'000;
    d.hardware_type = type;
    return d;
}

// Writing a record to C and reading it back is not always a round trip. Tavo1Protobuf goes out as
// 0 and comes back unknown, and Tavo2VisionTouch goes out as 10 and comes back as Tavo2Basic.
TEST(DetectedRecords, HardwareTypeOutAndBack) {
    struct Case {
        std::optional<HardwareType> type;
        uint8_t c;
        std::optional<HardwareType> back;
    };
    using H = HardwareType;
    const std::vector<Case> cases = {
        {std::nullopt, 0, std::nullopt},
        // A protobuf hand goes out as 0 and comes back unknown; its opening sets the type.
        {H::Tavo1Protobuf, 0, std::nullopt},
        {H::Tavo1Basic, 1, H::Tavo1Basic},
        {H::Tavo1AdvancedTouch, 4, H::Tavo1AdvancedTouch},
        {H::Tavo2Basic, 10, H::Tavo2Basic},
        {H::Tavo2TouchPressure, 12, H::Tavo2TouchPressure},
        {H::Tavo2TouchArrayPressure, 14, H::Tavo2TouchArrayPressure},
        {H::Tavo2VisionTouch, 10, H::Tavo2Basic},  // 15 has no C value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.c));
        CDetectedDevice out{};
        // detected_device_to_c reports success and fills the strings in out. The caller owns them
        // and releases them with std::free.
        ASSERT_TRUE(cexp::detected_device_to_c(out, record_with(c.type)));
        EXPECT_EQ(out.hardware_type, c.c);
        auto back = cexp::detected_device_from_c(out);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->hardware_type, c.back);
        // Only port_name is freed here, because this record has no serial number or firmware
        // version to allocate.
        std::free(out.port_name);
    }
}

TEST(DetectedRecords, FieldsAndTexts) {
    DetectedDevice d = record_with(HardwareType::Tavo2Touch);
    d.sku_type = 3;
    d.serial_number = "SN-01";
    // The embedded NUL means firmware_version goes out as null instead of being cut short, and it
    // reads back as an empty optional.
    d.firmware_version = std::string("1.2\0x", 5);  // holds a NUL: no C string
    CDetectedDevice out{};
    ASSERT_TRUE(cexp::detected_device_to_c(out, d));
    EXPECT_EQ(out.protocol, 3);
    EXPECT_STREQ(out.port_name, "morvane:1");
    EXPECT_EQ(out.slave_id, 0x7E);
    EXPECT_EQ(out.baudrate, 1'000'000u);
    EXPECT_EQ(out.data_baudrate, 2'000'000u);
    EXPECT_EQ(out.sku_type, 3);
    EXPECT_STREQ(out.serial_number, "SN-01");
    EXPECT_EQ(out.firmware_version, nullptr);
    auto back = cexp::detected_device_from_c(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->port_name, d.port_name);
    EXPECT_EQ(back->sku_type, 3);
    EXPECT_EQ(back->serial_number, "SN-01");
    EXPECT_FALSE(back->firmware_version);
    std::free(out.port_name);
    std::free(out.serial_number);

    // Unknown SKU goes out as 1; a port name holding a NUL as "".
    DetectedDevice bare = record_with(std::nullopt);
    // A port name holding a NUL goes out as "" rather than null, and the record still converts.
    bare.port_name = std::string("can\0", 4);
    CDetectedDevice plain{};
    ASSERT_TRUE(cexp::detected_device_to_c(plain, bare));
    // An unknown SKU is written as 1.
    EXPECT_EQ(plain.sku_type, 1);
    EXPECT_STREQ(plain.port_name, "");
    EXPECT_EQ(plain.serial_number, nullptr);
    std::free(plain.port_name);
}

// An empty input still gives a non-null list, with count 0 and null devices. Every list is
// released with free_detected_device_list.
TEST(DetectedRecords, ListInOrder) {
    CDetectedDeviceList* none = cexp::detected_list_to_c({});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0u);
    EXPECT_EQ(none->devices, nullptr);
    free_detected_device_list(none);

    std::vector<DetectedDevice> found{record_with(std::nullopt),
                                      record_with(HardwareType::Tavo1Basic)};
    // The entries keep the order of the input vector, each with its own strings.
    found[1].port_name = "/dev/ttyUSB0";
    found[1].serial_number = "x";
    CDetectedDeviceList* list = cexp::detected_list_to_c(found);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_STREQ(list->devices[0].port_name, "morvane:1");
    EXPECT_STREQ(list->devices[1].port_name, "/dev/ttyUSB0");
    EXPECT_STREQ(list->devices[1].serial_number, "x");
    free_detected_device_list(list);
}

}  // namespace
}  // namespace velmo
