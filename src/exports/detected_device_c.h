// The C record of a detected hand, read back into the library's record.
#pragma once

#include "discovery/detected_device.h"
#include "qz_velmo_sdk.h"
#include "runtime/result.h"

namespace velmo::cexp {

// A null port name fails ("Failed to convert CDetectedDevice: port_name is
// null"). Texts are copied with invalid UTF-8 replaced. Hardware type: 0 and
// anything above 14 unknown, 5..9 Tavo2Basic, 1..4 and 10..14 kept. SKU 0 unknown.
Result<DetectedDevice> detected_device_from_c(const CDetectedDevice& c);

}  // namespace velmo::cexp
