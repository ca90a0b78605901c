// The records the hand operations give back, apart from the operations: the wires
// that fill them (hand/protobuf_wire, hand/ethercat_device_info, …) need the records,
// not the operations that pick a wire.
#pragma once

#include <cstdint>
#include <string>

#include "device/enums.h"
#include "runtime/small_list.h"

namespace velmo::hand {

// 1 for the right-hand SKUs, 0 for the left.
inline uint8_t hand_side(SkuType sku) {
    return sku == SkuType::MediumRight || sku == SkuType::SmallRight ? 1 : 0;
}

struct DeviceInfo {
    SkuType sku_type = SkuType::MediumRight;
    uint8_t hand_type = 1;  // 1 right, 0 left
    HardwareType hardware_type = HardwareType::Tavo2Basic;
    std::string serial_number;
    std::string firmware_version;
    std::string hardware_version;  // no wire supplies it: always empty

    // One compact JSON object, members in this order: sku_type (name; anything
    // but 2..4 as MediumRight), hand_type ("Right" for 1, else "Left"),
    // hardware_type (name), serial_number, firmware_version, hardware_version.
    std::string serialize() const;
    bool operator==(const DeviceInfo&) const = default;
};

// Entry i belongs to FingerId i + 1, except for the CAN 2.0 wire's speeds and
// currents, which are the eight reply bytes in order. Consumers use the first
// six entries of each list. Up to eight entries a list are held in the record
// itself: a status read allocates nothing for them.
template <typename T>
using StatusList = SmallList<T, 8>;

struct MotorStatusData {
    StatusList<uint16_t> positions;
    StatusList<int16_t> speeds;
    StatusList<int16_t> currents;
    StatusList<uint8_t> states;  // 0..3, or 255 for any reported state of 4 or more

    bool operator==(const MotorStatusData&) const = default;
};

struct LedInfo {
    uint8_t color = 0;  // 0..7
    uint8_t mode = 0;   // 0..6
    bool operator==(const LedInfo&) const = default;
};

// A force level's reported byte: 3 Full, 2 Normal, anything else Small.
inline ForceLevel force_level_from_byte(uint8_t low_byte) {
    if (low_byte == 3) return ForceLevel::Full;
    if (low_byte == 2) return ForceLevel::Normal;
    return ForceLevel::Small;
}

struct ButtonEventData {
    uint32_t timestamp = 0;  // 0 on the register wire
    uint32_t reserved = 0;
    uint8_t press_state = 0;  // 0 none, 1 pressing, 2 not pressing
    bool operator==(const ButtonEventData&) const = default;
};

// A reported press value: 1 and 2 stay, anything else is 0.
inline uint8_t press_state_from_byte(uint8_t value) {
    return value == 1 || value == 2 ? value : 0;
}

}  // namespace velmo::hand
