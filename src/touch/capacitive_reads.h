// The capacitive reads beside the five-finger status (touch_reads.h): one
// finger's item and the raw channel values, both from input registers only.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "runtime/result.h"
#include "touch/touch_records.h"

namespace velmo::touch {

// Touch finger 0 (thumb) to 4 (pinky); a larger index fails on every kind with
// "get_single_touch_sensor_status: invalid index" before anything is read.
Result<TouchFingerItem> get_single_touch_sensor_status(DeviceContext& ctx, uint8_t slave_id,
                                                       uint8_t index);

// Capacitive hands (2, 4, 11) whose touch vendor is Unknown or Capacitive.
Result<TouchRawData> velmo_get_touch_sensor_raw_data(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::touch
