// The hand's store-and-reboot command, which configuration setters send after a
// write that a first-generation hand takes only on restart.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::hand {

// CAN 2.0: the two-byte StoreAndReboot frame, no reply awaited. Registers:
// holding 1009 := 1, one attempt.
Status reboot(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::hand
