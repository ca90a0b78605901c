// Per-finger limits (register wire only) and the slave's unit mode.
//
// Limits: minimum and maximum position, maximum speed and maximum current, one
// holding register per finger at base + FingerId for reading; a write puts
// [finger index, value] into the two registers of the limit's write address.
// Values pass unchanged (no clamp, no unit conversion).
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "device/enums.h"
#include "runtime/result.h"

namespace velmo::hand {

struct FingerLimit {
    const char* getter;  // log names
    const char* setter;
    const char* value_name;  // the setter's log label of the value
    uint16_t read_base;      // + FingerId
    uint16_t write_address;  // [finger index, value]
};

namespace limit {
extern const FingerLimit kMinPosition;
extern const FingerLimit kMaxPosition;
extern const FingerLimit kMaxSpeed;
extern const FingerLimit kMaxCurrent;
}  // namespace limit

// Fingers outside 1..6 fail before anything is sent.
Result<uint16_t> get_finger_limit(DeviceContext& ctx, uint8_t slave_id, const FingerLimit& limit,
                                  uint8_t finger);
Status set_finger_limit(DeviceContext& ctx, uint8_t slave_id, const FingerLimit& limit,
                        uint8_t finger, uint16_t value);

// The unit mode the hand reports: Physical only for 1 (a register value of
// exactly 1, or a first CAN byte of 1). The kept mode is not touched.
Result<FingerUnitMode> get_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id);

// Sets the hand's unit mode and, once the hand took it, the kept mode that
// scales later motion values. Modes other than 0 and 1 are refused (warning,
// nothing sent). When the outcome of the write is unknown (no reply, time-out)
// the mode is read back once and the kept mode follows what the hand reports;
// a write the hand never got (or a failed read-back) keeps the old mode.
Status set_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id, uint8_t mode);

}  // namespace velmo::hand
