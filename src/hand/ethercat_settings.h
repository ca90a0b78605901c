// The hand settings an EtherCAT hand keeps in its SDO object 0x8000, as rows
// (subindex, codec) over one getter and one setter, and the few EtherCAT-only
// reads built on the same object (SKU, board texts, turbo parameters).
// The operations' EtherCAT handlers call these; nothing here waits for the
// process-data loop (SDO access runs beside it and pre-empts its cycles).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/enums.h"
#include "runtime/result.h"

namespace velmo::hand {

inline constexpr uint16_t kHandSettingsObject = 0x8000;

// How a setting's value travels in its SDO bytes.
enum class SdoCodec : uint8_t {
    Switch,   // one byte 0 or 1; read: byte 0 not 0
    Byte,     // one byte as it is
    U16Le,    // two bytes, little-endian
    U32Be,    // four bytes, big-endian (the turbo parameters: interval high, duration low)
    Command,  // write-only: the one byte 1
};

struct SdoSetting {
    std::string_view name;
    uint8_t subindex = 0;
    SdoCodec codec = SdoCodec::Byte;
};

namespace sdo_setting {
inline constexpr SdoSetting kLed{"led_enabled", 2, SdoCodec::Switch};
inline constexpr SdoSetting kBuzzer{"buzzer_enabled", 3, SdoCodec::Switch};
inline constexpr SdoSetting kVibration{"vibration_enabled", 4, SdoCodec::Switch};
inline constexpr SdoSetting kUnitMode{"finger_unit_mode", 5, SdoCodec::Byte};
inline constexpr SdoSetting kCalibratePosition{"calibrate_position", 6, SdoCodec::Command};
inline constexpr SdoSetting kAutoCalibration{"auto_calibration", 7, SdoCodec::Switch};
inline constexpr SdoSetting kTurboMode{"turbo_mode", 8, SdoCodec::Switch};
inline constexpr SdoSetting kTurboConfig{"turbo_config", 9, SdoCodec::U32Be};
inline constexpr SdoSetting kLockCurrent{"thumb_aux_lock_current", 16, SdoCodec::U16Le};
// Fingers 1 (Thumb) to 6 (Pinky) at subindices 10 to 15: the base plus the FingerId.
inline constexpr SdoSetting kProtectedCurrentBase{"finger_protected_current", 9, SdoCodec::U16Le};
SdoSetting protected_current(uint8_t finger_id);
}  // namespace sdo_setting

// The value bytes of a setting and back; a reply shorter than the codec's
// width fails ("{name}: SDO reply too short, expected {}, got {}").
std::vector<uint8_t> encode_setting(const SdoSetting& setting, uint32_t value);
Result<uint32_t> decode_setting(const SdoSetting& setting, std::span<const uint8_t> bytes);

// The one getter and the one setter: 0x8000:subindex through the SDO slots.
Result<uint32_t> ec_get_setting(uint8_t slave_id, const SdoSetting& setting);
Status ec_set_setting(uint8_t slave_id, const SdoSetting& setting, uint32_t value);

// 0x8000:1: byte b gives [1, 1, 2, 3, 4][b] for b up to 4, else MediumRight.
Result<SkuType> ec_read_sku_type(uint8_t slave_id);
// interval << 16 | duration, big-endian, to 0x8000:9.
Status ec_set_turbo_config(uint8_t slave_id, uint16_t interval, uint16_t duration);

// A board text of 0x8000 (17 to 20): strict UTF-8 ("<Invalid UTF8>" otherwise),
// trailing NUL characters removed.
std::string sdo_text(std::span<const uint8_t> bytes);

}  // namespace velmo::hand
