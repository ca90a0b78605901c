// Factory operations on the backlash of the six finger drives (register wire
// only): read and write the six values (980..985), start the self check of one
// finger (986 := finger index 0..5).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::hand {

inline constexpr size_t kBacklashValues = 6;

Result<std::vector<uint16_t>> factory_get_backlash(DeviceContext& ctx, uint8_t slave_id);
// Exactly six values ("backlash values must have 6 elements").
Status factory_set_backlash(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> values);
// A finger index 0..5 ("finger_id must be 0-5, got {}").
Status factory_backlash_self_check(DeviceContext& ctx, uint8_t slave_id, uint8_t finger_index);

}  // namespace velmo::hand
