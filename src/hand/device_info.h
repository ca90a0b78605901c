// Which hand is on the other end: SKU (size and side), serial number, firmware
// version, hardware type and, for second-generation touch hands, the kind of
// touch sensor. The device-information read stores the hardware type (and the
// touch vendor where it learns it) in the slave's entry, where every later
// operation that depends on the hand model reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "device/device_context.h"
#include "device/enums.h"
#include "hand/hand_records.h"
#include "runtime/result.h"

namespace velmo::hand {

// SKU code of the register wire (low byte of holding 901): 0 and 1 MediumRight,
// 2 MediumLeft, 3 SmallRight, 4 SmallLeft, 5 and above MediumRight.
SkuType sku_from_code(uint8_t code);
// CAN 2.0 reports only the side: 1 right (MediumRight), anything else MediumLeft.
SkuType sku_from_can_side(uint8_t side);
// A Tavo2Touch hand refined by its touch vendor (ArrayPressure 14, Force3D 13,
// Pressure 12, anything else stays 11).
HardwareType touch_hardware_from_vendor(uint8_t vendor);
// A text a CAN 2.0 multi-frame read carried: ill-formed UTF-8 becomes U+FFFD,
// trailing NULs go; nothing else is trimmed.
std::string text_from_can_bytes(std::span<const uint8_t> bytes);

Result<SkuType> get_sku_type(DeviceContext& ctx, uint8_t slave_id);
Result<DeviceInfo> get_device_info(DeviceContext& ctx, uint8_t slave_id);
// Unknown without I/O for hands without tactile sensors; a stored non-zero vendor
// without I/O; else holding 970 (codes above 4 count as Unknown), stored.
// Enters the register layer without a wire test.
Result<TouchVendor> get_touch_vendor(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::hand
