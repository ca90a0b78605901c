/*
 * Reads and writes the hand's simple settings from one table of rows, each row a Setting.
 * get_setting and set_setting pass the row and a finger to run_on_wire, which calls this file's
 * EtherCAT, CAN or register handler. Each handler first resolves where a per-finger row lives for
 * that finger, then moves the value as one 32-bit number. CAN bytes pass through
 * decode_can_setting and encode_can_setting, registers through read_registers or a one- or
 * two-register write, and EtherCAT through the row's SDO entry. The public operations at the end
 * only narrow that number to bool, uint16_t or TurboConfig.
 */
#include "hand/settings.h"

#include <algorithm>

#include "hand/can_protocol.h"
#include "hand/config_registers.h"
#include "hand/operation.h"
#include "hand/reboot.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace setting {

namespace {
// Log targets that the rows carry as log_target: the peripheral switches use the first, the motor
// settings the second.
constexpr const char* kPeripheral = "qz_velmo_sdk::velmo::api::peripheral";
constexpr const char* kMotorConfig = "qz_velmo_sdk::velmo::api::motor_config";
}  // namespace

// clang-format off
const Setting kLedEnabled{.getter = "get_led_enabled", .setter = "set_led_enabled",
    .log_target = kPeripheral, .can_param = CanParam::LedSwitch, .reg = config_reg::kLedSwitch,
    .sdo = sdo_setting::kLed, .codec = SettingCodec::Switch,
    .getter_log = GetterLog::SwitchValue};
const Setting kBuzzerEnabled{.getter = "get_buzzer_enabled", .setter = "set_buzzer_enabled",
    .log_target = kPeripheral, .can_param = CanParam::BuzzerSwitch,
    .reg = config_reg::kBuzzerSwitch, .sdo = sdo_setting::kBuzzer,
    .codec = SettingCodec::Switch, .getter_log = GetterLog::SwitchValue};
const Setting kVibrationEnabled{.getter = "get_vibration_enabled",
    .setter = "set_vibration_enabled", .log_target = kPeripheral,
    .can_param = CanParam::VibrationSwitch, .reg = config_reg::kVibrationSwitch,
    .sdo = sdo_setting::kVibration, .codec = SettingCodec::Switch,
    .getter_log = GetterLog::SwitchValue};
const Setting kUnitMode{.getter = "get_finger_unit_mode", .setter = "set_finger_unit_mode",
    .log_target = kMotorConfig, .can_param = CanParam::UnitMode, .reg = config_reg::kUnitMode,
    .sdo = sdo_setting::kUnitMode, .codec = SettingCodec::Mode, .getter_log = GetterLog::ModeName};
// CAN writes clamp to can_max in encode_can_setting, so 1500 goes out as 1000, the bytes {0xE8,
// 0x03}. Register and EtherCAT writes carry the value unclamped.
const Setting kThumbAuxLockCurrent{.getter = "get_thumb_aux_lock_current",
    .setter = "set_thumb_aux_lock_current", .log_target = kMotorConfig,
    .can_param = CanParam::LockCurrentThumbAux, .reg = config_reg::kThumbAuxLockCurrent,
    .sdo = sdo_setting::kLockCurrent, .codec = SettingCodec::U16, .can_max = 1000,
    .getter_log = GetterLog::LockCurrent, .setter_log = SetterLog::LockCurrent};
// Finger f: parameter 15 + f, register 929 + f, object 0x8000:(9 + f).
const Setting kProtectedCurrent{.getter = "get_finger_protected_current",
    .setter = "set_finger_protected_current", .log_target = kMotorConfig,
    .can_param = static_cast<CanParam>(15), .reg = config_reg::kProtectedCurrentBase,
    .sdo = sdo_setting::kProtectedCurrentBase, .codec = SettingCodec::U16, .per_finger = true,
    .getter_log = GetterLog::FingerCurrent, .setter_log = SetterLog::FingerCurrent};
// Its SlaveAndFlag line is written by set_setting before any wire is chosen, and only when
// EtherCAT is not offered.
const Setting kTurboMode{.getter = "get_turbo_mode_enabled", .setter = "set_turbo_mode_enabled",
    .log_target = kMotorConfig, .can_param = CanParam::TurboSwitch,
    .reg = config_reg::kTurboSwitch, .sdo = sdo_setting::kTurboMode,
    .codec = SettingCodec::Switch,
    .setter_log = SetterLog::SlaveAndFlag};
// Packed as interval << 16 | duration. On EtherCAT the setter sends it through ec_set_turbo_config
// rather than the generic SDO write.
const Setting kTurboConfig{.getter = "get_turbo_config", .setter = "set_turbo_config",
    .log_target = kMotorConfig, .can_param = CanParam::TurboParam,
    .reg = config_reg::kTurboParams, .sdo = sdo_setting::kTurboConfig,
    .codec = SettingCodec::TurboPair};
// reboot_first_generation is read only by set_over_registers, so a CAN or EtherCAT write never
// triggers the reboot.
const Setting kAutoCalibration{.getter = "get_auto_calibration_enabled",
    .setter = "set_auto_calibration_enabled", .log_target = kMotorConfig,
    .can_param = CanParam::AutoCalibration, .reg = config_reg::kAutoCalibration,
    .sdo = sdo_setting::kAutoCalibration, .codec = SettingCodec::Switch,
    .reboot_first_generation = true,
    .getter_log = GetterLog::SwitchOutcome};
// Written by send_calibrate_position with the value 1, which the Switch codec sends as 1 on every
// wire.
const Setting kCalibratePosition{.getter = "get_calibrate_position",
    .setter = "send_calibrate_position", .log_target = kMotorConfig,
    .can_param = CanParam::ManualCalibration, .reg = config_reg::kCalibratePosition,
    .sdo = sdo_setting::kCalibratePosition, .codec = SettingCodec::Switch};
// clang-format on

}  // namespace setting

namespace {

// Where a row lives for this finger: per-finger rows add the FingerId to the
// parameter and the register; the others ignore it.
struct Place {
    // For per-finger rows this is the row's base parameter plus the FingerId.
    CanParam param;
    uint8_t finger;  // 0 for rows that are not per finger
};

// Rows that are not per finger ignore the finger and give place 0. For per-finger rows,
// finger_index must accept the finger, or its error returns before any traffic. The FingerId
// itself, not the index, is then added: base parameter 15 with finger 2 gives parameter 17.
Result<Place> place_of(const Setting& s, uint8_t finger) {
    if (!s.per_finger) return Place{s.can_param, 0};
    VELMO_TRY(size_t index, finger_index(finger));
    (void)index;
    return Place{static_cast<CanParam>(static_cast<uint8_t>(s.can_param) + finger), finger};
}

// Per-finger rows add the already checked finger to reg.first, so finger 3 gives 929 + 3 = 932.
// Other rows ask register_for which address of the row's pair serves this slave, and that lookup
// can fail.
Result<uint16_t> register_of(DeviceContext& ctx, uint8_t slave_id, const Setting& s,
                             uint8_t finger) {
    if (s.per_finger) return static_cast<uint16_t>(s.reg.first + finger);
    return register_for(ctx, slave_id, s.reg);
}

// Only a cast, so log lines print the finger's enum name.
FingerId finger_name(uint8_t finger) {
    return static_cast<FingerId>(finger);
}

// Decimal byte list used in log lines and in the CAN length error.
std::string bytes_dec(std::span<const uint8_t> bytes) {
    return fmtx::dec_list(bytes);
}

// Little-endian over the first n bytes, so callers must hold at least n bytes and n at most 4.
// {0xE8, 0x03} with n = 2 gives 1000.
uint32_t le_u32(std::span<const uint8_t> b, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t{b[i]} << (8 * i);
    return v;
}

// --- EtherCAT: the row's object 0x8000 entry over the one SDO getter and setter ---

SdoSetting sdo_of(const Setting& s, const Place& place) {
    SdoSetting sdo = s.sdo;
    // Per-finger rows move the subindex by the finger. Other rows have finger 0, so the subindex
    // is unchanged.
    sdo.subindex = static_cast<uint8_t>(sdo.subindex + place.finger);
    return sdo;
}

// The row's codec plays no part here: ec_get_setting decodes by the SDO row it is given.
Result<uint32_t> get_over_ethercat(DeviceContext&, uint8_t slave_id, const Setting* s,
                                   uint8_t finger) {
    VELMO_TRY(Place place, place_of(*s, finger));
    return ec_get_setting(slave_id, sdo_of(*s, place));
}

Status set_over_ethercat(DeviceContext&, uint8_t slave_id, const Setting* s, uint8_t finger,
                         uint32_t value) {
    // The place is resolved first, so a bad finger fails even for the turbo pair before anything
    // is sent.
    VELMO_TRY(Place place, place_of(*s, finger));
    // The turbo pair goes through its own operation, which logs the packed value.
    if (s->codec == SettingCodec::TurboPair)
        return ec_set_turbo_config(slave_id, static_cast<uint16_t>(value >> 16),
                                   static_cast<uint16_t>(value & 0xFFFF));
    return ec_set_setting(slave_id, sdo_of(*s, place), value);
}

// --- CAN 2.0 ---

Result<uint32_t> get_over_can(DeviceContext&, uint8_t slave_id, const Setting* s, uint8_t finger) {
    // A failed parameter read returns its error unchanged and nothing is logged.
    VELMO_TRY(Place place, place_of(*s, finger));
    VELMO_TRY(std::vector<uint8_t> bytes, get_can_params(slave_id, place.param));
    // Raw reply bytes go out at info level only for the lock-current row and only when the reply
    // is not empty.
    if (s->getter_log == GetterLog::LockCurrent && !bytes.empty())
        LOG_INFO(s->log_target, "{}, data: {}", s->getter, bytes_dec(bytes));
    // A short or empty reply fails here, before any value line is logged.
    VELMO_TRY(uint32_t value, decode_can_setting(*s, finger, bytes));
    switch (s->getter_log) {
        case GetterLog::LockCurrent:
            LOG_DEBUG(s->log_target, "{}: {}", s->getter, value);
            break;
        case GetterLog::FingerCurrent:
            LOG_DEBUG(s->log_target, "{}: {}, value: {}", s->getter, finger_name(finger), value);
            break;
        case GetterLog::ModeName:
            LOG_DEBUG(s->log_target, "{}: {}", s->getter, static_cast<FingerUnitMode>(value));
            break;
        default:
            break;
    }
    return value;
}

// Any can_max clamp happens inside encode_can_setting, not here.
Status set_over_can(DeviceContext&, uint8_t slave_id, const Setting* s, uint8_t finger,
                    uint32_t value) {
    VELMO_TRY(Place place, place_of(*s, finger));
    const std::vector<uint8_t> data = encode_can_setting(*s, value);
    return set_can_params(slave_id, place.param, data);
}

// --- Registers ---

Result<uint32_t> read_registers(DeviceContext& ctx, uint8_t slave_id, const Setting& s,
                                uint16_t address) {
    // Turns the row's registers into the 32-bit value. A switch reads as one bool register. A mode
    // is 1 only for exactly 1, so 257 reads as 0. The turbo pair reads two registers, interval
    // first: {50, 200} gives 50 << 16 | 200 = 3277000.
    switch (s.codec) {
        case SettingCodec::Switch: {
            VELMO_TRY(bool on, ctx.read_holding_register_bool(slave_id, address));
            return uint32_t{on};
        }
        case SettingCodec::U16: {
            VELMO_TRY(uint16_t v, ctx.read_holding_register(slave_id, address));
            return uint32_t{v};
        }
        case SettingCodec::Mode: {
            VELMO_TRY(uint16_t v, ctx.read_holding_register(slave_id, address));
            return uint32_t{v == 1};
        }
        case SettingCodec::TurboPair: {
            VELMO_TRY(Registers v, ctx.read_holding_registers(slave_id, address, 2));
            // Guards against a reply shorter than asked before v[1] is indexed.
            if (v.size() < 2)
                return Error::format("{}: expected 2 registers, got: {}", s.getter, v.size());
            return uint32_t{v[0]} << 16 | v[1];
        }
    }
    // Reached only for a codec value outside the four enumerators.
    return Error("unknown setting codec");
}

// Lock-current and finger-current rows log the address before the read. The other log kinds log
// the result after it, and the read's error is returned unchanged.
Result<uint32_t> get_over_registers(DeviceContext& ctx, uint8_t slave_id, const Setting* s,
                                    uint8_t finger) {
    VELMO_TRY(Place place, place_of(*s, finger));
    VELMO_TRY(uint16_t address, register_of(ctx, slave_id, *s, place.finger));
    if (s->getter_log == GetterLog::LockCurrent)
        LOG_DEBUG(s->log_target, "{}, addr: {}", s->getter, address);
    if (s->getter_log == GetterLog::FingerCurrent)
        LOG_DEBUG(s->log_target, "{}: {}, addr: {}", s->getter, finger_name(finger), address);
    // Kept as a Result, not unwrapped, so the SwitchOutcome line can also log a failed read as
    // Err.
    Result<uint32_t> value = read_registers(ctx, slave_id, *s, address);
    switch (s->getter_log) {
        case GetterLog::SwitchValue:
            if (value) LOG_DEBUG(s->log_target, "{}: {}", s->getter, *value != 0);
            break;
        case GetterLog::SwitchOutcome:
            LOG_DEBUG(s->log_target, "{}: {}", s->getter,
                      value ? fmtx::ok_debug(*value != 0 ? "true" : "false")
                            : fmtx::err_debug(value.error().message()));
            break;
        case GetterLog::ModeName:
            if (value)
                LOG_DEBUG(s->log_target, "{}: {}", s->getter, static_cast<FingerUnitMode>(*value));
            break;
        default:
            break;
    }
    return value;
}

// Writes the row, then for rows with reboot_first_generation reboots hardware types 0..2. The
// turbo pair goes as two registers, interval then duration. A switch is forced to 0 or 1, so 5 is
// written as 1. Any other value is truncated to 16 bits. The row's retry flag is passed to the
// write.
Status set_over_registers(DeviceContext& ctx, uint8_t slave_id, const Setting* s, uint8_t finger,
                          uint32_t value) {
    VELMO_TRY(Place place, place_of(*s, finger));
    VELMO_TRY(uint16_t address, register_of(ctx, slave_id, *s, place.finger));
    if (s->setter_log == SetterLog::LockCurrent)
        LOG_DEBUG(s->log_target, "{}, addr: {}, lock_current: {}", s->setter, address, value);
    if (s->setter_log == SetterLog::FingerCurrent)
        LOG_DEBUG(s->log_target, "{}, finger: {}, addr: {}, protected_current: {}", s->setter,
                  finger_name(finger), address, value);
    if (s->codec == SettingCodec::TurboPair) {
        const uint16_t pair[] = {static_cast<uint16_t>(value >> 16),
                                 static_cast<uint16_t>(value & 0xFFFF)};
        VELMO_CHECK(ctx.write_multiple_registers(slave_id, address, pair, s->retry));
    } else {
        const auto word =
            s->codec == SettingCodec::Switch ? uint16_t{value != 0} : static_cast<uint16_t>(value);
        VELMO_CHECK(ctx.write_single_register(slave_id, address, word, s->retry));
    }
    // Every row but auto calibration ends here after its write.
    if (!s->reboot_first_generation) return {};
    // This lookup runs only after a successful write; if it fails, the setter returns its error
    // even though the value was already written.
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    // The reboot's status becomes the setter's result, so a failed reboot reports a failed set.
    if (hardware_type <= 2) return reboot(ctx, slave_id);
    return {};
}

// The protobuf wire has no entry in either table.
constexpr WireHandlers<Result<uint32_t>, const Setting*, uint8_t> kGetSetting{
    .ethercat = get_over_ethercat,
    .can = get_over_can,
    .registers = get_over_registers,
};

constexpr WireHandlers<Status, const Setting*, uint8_t, uint32_t> kSetSetting{
    .ethercat = set_over_ethercat,
    .can = set_over_can,
    .registers = set_over_registers,
};

}  // namespace

// Switch and mode give 1 only when the first byte is exactly 1, so a byte 2 reads as 0. U16 needs
// two bytes and ignores any extra. For per-finger rows an empty reply skips the "no response data"
// text and fails with the length error instead. The turbo pair needs four little-endian bytes.
Result<uint32_t> decode_can_setting(const Setting& s, uint8_t finger,
                                    std::span<const uint8_t> bytes) {
    switch (s.codec) {
        case SettingCodec::Switch:
        case SettingCodec::Mode:
            if (bytes.empty()) return Error::format("{}: no response data", s.getter);
            return uint32_t{bytes[0] == 1};
        case SettingCodec::U16:
            if (bytes.empty() && !s.per_finger)
                return Error::format("{}: no response data", s.getter);
            if (bytes.size() < 2)
                return Error::format("{}, data length mismatch, expected: 2, got: {}", s.getter,
                                     bytes_dec(bytes));
            return le_u32(bytes, 2);
        case SettingCodec::TurboPair:
            if (bytes.size() < 4)
                return Error::format("Invalid TurboConfig length: {}", bytes.size());
            return le_u32(bytes, 4);
    }
    // Reached only for a codec value outside the enum.
    return Error("unknown setting codec");
}

// Switch sends 0 or 1 and mode its low byte. U16 clamps to can_max when that is set, then sends
// two bytes little-endian. The turbo pair sends four bytes: interval 50 with duration 200 is
// 3277000 = 0x003200C8, sent as C8 00 32 00.
std::vector<uint8_t> encode_can_setting(const Setting& s, uint32_t value) {
    switch (s.codec) {
        case SettingCodec::Switch:
            return {uint8_t{value != 0}};
        case SettingCodec::Mode:
            return {static_cast<uint8_t>(value)};
        case SettingCodec::U16: {
            if (s.can_max != 0) value = std::min<uint32_t>(value, s.can_max);
            return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        }
        case SettingCodec::TurboPair:
            return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    }
    // Only a codec value outside the enum gets here, and the write then carries no data.
    return {};
}

Result<uint32_t> get_setting(DeviceContext& ctx, uint8_t slave_id, const Setting& s,
                             uint8_t finger) {
    return run_on_wire(kGetSetting, ctx, slave_id, &s, finger);
}

Status set_setting(DeviceContext& ctx, uint8_t slave_id, const Setting& s, uint32_t value,
                   uint8_t finger) {
    // The EtherCAT wire writes no line of its own.
    if (s.setter_log == SetterLog::SlaveAndFlag && !wire_offered(ctx, Wire::EtherCat))
        LOG_DEBUG(s.log_target, "{}, slave_id: {}, enabled: {}", s.setter, slave_id, value != 0);
    // The value goes on unchanged; the codec is applied inside each wire handler.
    return run_on_wire(kSetSetting, ctx, slave_id, &s, finger, value);
}

// --- The operations ---

namespace {
// Any non-zero value is true, whichever wire it came from.
Result<bool> get_switch(DeviceContext& ctx, uint8_t slave_id, const Setting& s) {
    VELMO_TRY(uint32_t v, get_setting(ctx, slave_id, s));
    return v != 0;
}
// Truncates to 16 bits; the U16 codecs never produce more.
Result<uint16_t> get_u16(DeviceContext& ctx, uint8_t slave_id, const Setting& s,
                         uint8_t finger = 0) {
    VELMO_TRY(uint32_t v, get_setting(ctx, slave_id, s, finger));
    return static_cast<uint16_t>(v);
}
}  // namespace

Result<bool> get_led_enabled(DeviceContext& ctx, uint8_t slave_id) {
    return get_switch(ctx, slave_id, setting::kLedEnabled);
}
Result<bool> get_buzzer_enabled(DeviceContext& ctx, uint8_t slave_id) {
    return get_switch(ctx, slave_id, setting::kBuzzerEnabled);
}
Result<bool> get_vibration_enabled(DeviceContext& ctx, uint8_t slave_id) {
    return get_switch(ctx, slave_id, setting::kVibrationEnabled);
}
Status set_led_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
    return set_setting(ctx, slave_id, setting::kLedEnabled, enabled);
}
Status set_buzzer_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
    return set_setting(ctx, slave_id, setting::kBuzzerEnabled, enabled);
}
Status set_vibration_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
    return set_setting(ctx, slave_id, setting::kVibrationEnabled, enabled);
}

Result<uint16_t> get_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id) {
    return get_u16(ctx, slave_id, setting::kThumbAuxLockCurrent);
}
Status set_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id, uint16_t current) {
    return set_setting(ctx, slave_id, setting::kThumbAuxLockCurrent, current);
}
Result<uint16_t> get_finger_protected_current(DeviceContext& ctx, uint8_t slave_id,
                                              uint8_t finger) {
    return get_u16(ctx, slave_id, setting::kProtectedCurrent, finger);
}
Status set_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                    uint16_t current) {
    return set_setting(ctx, slave_id, setting::kProtectedCurrent, current, finger);
}

// The high half is the interval and the low half the duration, the packing used on every wire.
Result<TurboConfig> get_turbo_config(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint32_t v, get_setting(ctx, slave_id, setting::kTurboConfig));
    return TurboConfig{static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
}
Status set_turbo_config(DeviceContext& ctx, uint8_t slave_id, uint16_t interval,
                        uint16_t duration) {
    // interval 50 with duration 200 packs to 50 << 16 | 200 = 3277000.
    return set_setting(ctx, slave_id, setting::kTurboConfig, uint32_t{interval} << 16 | duration);
}
Result<bool> get_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id) {
    return get_switch(ctx, slave_id, setting::kTurboMode);
}
Status set_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
    return set_setting(ctx, slave_id, setting::kTurboMode, enabled);
}
Result<bool> get_auto_calibration_enabled(DeviceContext& ctx, uint8_t slave_id) {
    return get_switch(ctx, slave_id, setting::kAutoCalibration);
}
Status set_auto_calibration_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
    return set_setting(ctx, slave_id, setting::kAutoCalibration, enabled);
}
Status send_calibrate_position(DeviceContext& ctx, uint8_t slave_id) {
    return set_setting(ctx, slave_id, setting::kCalibratePosition, 1);
}

}  // namespace velmo::hand
