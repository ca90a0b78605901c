// Gestures stored in the hand: run one by id, or upload one as rows of values.
//
// Ids 1..30 name the six default and 24 custom gestures. An upload under any
// other id is refused with a warning before anything is sent (the hand would
// store it over the default open gesture); a run sends any id as given.
#pragma once

#include <cstdint>
#include <vector>

#include "device/device_context.h"
#include "device/enums.h"
#include "runtime/result.h"

namespace velmo::hand {

using ActionSequenceRows = std::vector<std::vector<uint16_t>>;

inline constexpr uint8_t kFirstActionId = 1;
inline constexpr uint8_t kLastActionId = 30;

// Row length by hardware type: 20 values below 3, else 27.
inline constexpr size_t action_row_length(uint8_t hardware_type) {
    return hardware_type < 3 ? 20 : 27;
}

// Holding 1098 := mode << 8 | id, one attempt.
Status set_action_cmd(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
                      ActionSequenceMode mode);

// CAN 2.0: parameter DefaultGesture := id; registers: Run command (1098 :=
// 0x0600 | id). The id is sent as given, also outside 1..30. A protobuf hand has
// no stored gestures: logged, nothing sent, no error.
Status run_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id);

// SetStart, row count (1099), every row to 1100, SetFinish; each row must have
// the slave's row length, checked before anything is sent. The first failing
// write ends the upload (no SetFinish follows).
Status transfer_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
                                const ActionSequenceRows& rows);

}  // namespace velmo::hand
