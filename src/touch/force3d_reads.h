// The force-3D hand's reads: a summary of four points and, per finger (0 to 3),
// 31 points. Register access only; any touch type is read as it is.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "runtime/result.h"
#include "touch/touch_records.h"

namespace velmo::touch {

Result<Force3dTouchSummary> get_force3d_touch_summary(DeviceContext& ctx, uint8_t slave_id);

// A finger of 4 or more fails with "Force3D: invalid finger index {}" before any I/O.
Result<Force3dFingerArray> get_force3d_finger_array(DeviceContext& ctx, uint8_t slave_id,
                                                    uint8_t finger);

}  // namespace velmo::touch
