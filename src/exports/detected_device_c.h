// The C record of a detected hand: the library's record handed out, and read back.
#pragma once

#include <vector>

#include "discovery/detected_device.h"
#include "qz_velmo_sdk.h"
#include "runtime/result.h"

namespace velmo::cexp {

// A null port name fails ("Failed to convert CDetectedDevice: port_name is
// null"). Texts are copied with invalid UTF-8 replaced. Hardware type: 0 and
// anything above 14 unknown, 5..9 Tavo2Basic, 1..4 and 10..14 kept. SKU 0 unknown.
Result<DetectedDevice> detected_device_from_c(const CDetectedDevice& c);

// Fills a zero-filled C record. Hardware type: unknown 0 (so it comes back
// unknown), 15 (no C value) 10, the rest unchanged; SKU unknown 1. A port name
// holding a NUL goes out as "", an optional text holding one as null. False only
// when the heap is exhausted.
bool detected_device_to_c(CDetectedDevice& out, const DetectedDevice& d);

// The host's list of `devices`, in order; never null unless the heap is exhausted.
CDetectedDeviceList* detected_list_to_c(const std::vector<DetectedDevice>& devices);

}  // namespace velmo::cexp
