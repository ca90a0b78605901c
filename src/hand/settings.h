// The hand's simple settings as one table: where each lives on every wire, how
// its value is coded there and what its getter and setter log. One getter and
// one setter per wire run every row; the operations below are thin names over
// them.
//
// A value travels as one 32-bit number: a switch or a unit mode 0 or 1, a
// current as its 16 bits, the turbo pair as interval << 16 | duration.
//
// Codecs, by wire:
//   switch     CAN [0|1], on only for a first value byte of exactly 1;
//              registers 0 or 1, on for any non-zero value
//   u16        CAN two bytes little-endian; registers one register
//   turbo pair CAN four bytes little-endian of interval << 16 | duration;
//              registers two registers, interval then duration
//   mode       CAN [mode], Physical only for a first byte of 1; registers the
//              mode, Physical only for exactly 1 (257 is Normalized)
// On EtherCAT each row names its SDO row (hand/ethercat_settings.h), which
// carries its own codec: switches on for any non-zero byte, currents two bytes
// little-endian, the turbo pair four bytes big-endian, the mode as its byte.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "device/enums.h"
#include "hand/ethercat_settings.h"
#include "hand/slave_rules.h"
#include "runtime/result.h"

namespace velmo::hand {

enum class SettingCodec : uint8_t { Switch, U16, TurboPair, Mode };

// The getter's own log lines (besides those of the layers below).
enum class GetterLog : uint8_t {
    None,
    SwitchValue,    // registers, after the read: "{getter}: {true|false}"
    SwitchOutcome,  // registers, after the read: "{getter}: Ok(true)" / "Err(...)"
    LockCurrent,    // registers before: "{getter}, addr: {}"; CAN: data (info), value
    FingerCurrent,  // registers before: "{getter}: {finger}, addr: {}"; CAN: finger, value
    ModeName,       // after a CAN or register read: "{getter}: {mode name}"
};

// The setter's own log lines.
enum class SetterLog : uint8_t {
    None,
    LockCurrent,    // registers: "{setter}, addr: {}, lock_current: {}"
    FingerCurrent,  // registers: "{setter}, finger: {}, addr: {}, protected_current: {}"
    SlaveAndFlag,   // before the wire is chosen: "{setter}, slave_id: {}, enabled: {}"
};

struct Setting {
    const char* getter;  // names in log lines and error texts
    const char* setter;
    const char* log_target;
    CanParam can_param;  // per finger: the parameter of FingerId 0 (so + FingerId)
    RegisterPair reg;    // per finger: the base register (so + FingerId)
    SdoSetting sdo;      // object 0x8000 on EtherCAT (per finger: subindex + FingerId)
    SettingCodec codec;
    bool per_finger = false;
    bool retry = true;                     // register writes get a second attempt
    uint16_t can_max = 0;                  // CAN writes clamp the value to this (0: no clamp)
    bool reboot_first_generation = false;  // register writes then reboot types 0..2
    GetterLog getter_log = GetterLog::None;
    SetterLog setter_log = SetterLog::None;
};

namespace setting {
extern const Setting kLedEnabled;
extern const Setting kBuzzerEnabled;
extern const Setting kVibrationEnabled;
extern const Setting kUnitMode;
extern const Setting kThumbAuxLockCurrent;
extern const Setting kProtectedCurrent;  // per finger
extern const Setting kTurboMode;
extern const Setting kTurboConfig;
extern const Setting kAutoCalibration;
extern const Setting kCalibratePosition;  // write-only: the value 1 starts it
}  // namespace setting

// Reads a setting (finger: a FingerId for per-finger settings, else ignored).
Result<uint32_t> get_setting(DeviceContext& ctx, uint8_t slave_id, const Setting& s,
                             uint8_t finger = 0);
// Writes a setting, with the row's clamp, retry and reboot.
Status set_setting(DeviceContext& ctx, uint8_t slave_id, const Setting& s, uint32_t value,
                   uint8_t finger = 0);

// The value bytes of a CAN parameter reply as the row's value; the short-reply
// errors of the row.
Result<uint32_t> decode_can_setting(const Setting& s, uint8_t finger,
                                    std::span<const uint8_t> bytes);
// The data bytes of a CAN parameter write.
std::vector<uint8_t> encode_can_setting(const Setting& s, uint32_t value);

// --- The operations ---

Result<bool> get_led_enabled(DeviceContext& ctx, uint8_t slave_id);
Result<bool> get_buzzer_enabled(DeviceContext& ctx, uint8_t slave_id);
Result<bool> get_vibration_enabled(DeviceContext& ctx, uint8_t slave_id);
Status set_led_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
Status set_buzzer_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
Status set_vibration_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);

struct TurboConfig {
    uint16_t interval = 0;
    uint16_t duration = 0;
    bool operator==(const TurboConfig&) const = default;
};

Result<uint16_t> get_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id);
Status set_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id, uint16_t current);
Result<uint16_t> get_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, uint8_t finger);
Status set_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                    uint16_t current);
Result<TurboConfig> get_turbo_config(DeviceContext& ctx, uint8_t slave_id);
Status set_turbo_config(DeviceContext& ctx, uint8_t slave_id, uint16_t interval, uint16_t duration);
Result<bool> get_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id);
Status set_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
Result<bool> get_auto_calibration_enabled(DeviceContext& ctx, uint8_t slave_id);
// On the register wire a first-generation hand (types 0..2) reboots after the write.
Status set_auto_calibration_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
Status send_calibrate_position(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo::hand
