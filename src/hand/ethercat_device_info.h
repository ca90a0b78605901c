// The device information of an EtherCAT hand: its SKU and board texts from
// object 0x8000, its hardware type from the touch vendor that the SDO set-up
// found in its dictionary.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "device/enums.h"
#include "hand/hand_records.h"
#include "runtime/result.h"

namespace velmo::hand {

// The touch vendor's hardware type: Unknown Tavo2Basic, Capacitive Tavo2Touch,
// Pressure Tavo2TouchPressure, ArrayPressure Tavo2TouchArrayPressure, Force3D
// Tavo2TouchForce3D; any other code Tavo2Basic.
HardwareType ethercat_hardware_type(uint8_t touch_vendor);

// ec_read_sku_type as an operation's EtherCAT handler.
Result<SkuType> sku_over_ethercat(DeviceContext& ctx, uint8_t slave_id);

// The SKU (0x8000:1), then the control board's serial number (18) and firmware
// version (17) and the wrist board's (20, 19, only logged). Stores the hardware
// type in the slave's entry; a slave of 248 or more fails there, after the reads.
Result<DeviceInfo> ec_get_device_info(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::hand
