/*
 * Maps hand settings onto the bytes of SDO object 0x8000 and back. Each setting row names a
 * subindex and a codec. encode_setting turns a host value into the codec's bytes for
 * ec_set_setting. decode_setting checks that a reply is at least the codec's width before
 * ec_get_setting returns its value. The SKU read, the turbo parameters and the board-text helper
 * reuse the same object and upload path.
 */
#include "hand/ethercat_settings.h"

#include <array>

#include "hand/ethercat_wire.h"
#include "protobuf/utf8.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/host_callbacks.h"

namespace velmo::hand {

namespace {

constexpr uint8_t kSkuSubindex = 1;
// Codes by reply byte 0..4: bytes 0 and 1 both give 1, byte 2 gives 2, byte 4 gives 4.
constexpr std::array<uint8_t, 5> kSkuByCode{1, 1, 2, 3, 4};

// The minimum reply length decode_setting demands; Switch, Byte and Command need one byte.
size_t width(SdoCodec codec) {
    switch (codec) {
        case SdoCodec::U16Le:
            return 2;
        case SdoCodec::U32Be:
            return 4;
        default:
            return 1;
    }
}

}  // namespace

SdoSetting sdo_setting::protected_current(uint8_t finger_id) {
    SdoSetting s = kProtectedCurrentBase;
    // The base subindex is 9, so finger 1 gives 10 and finger 6 gives 15; no range check happens
    // here and the sum wraps in eight bits.
    s.subindex = static_cast<uint8_t>(s.subindex + finger_id);
    return s;
}

std::vector<uint8_t> encode_setting(const SdoSetting& s, uint32_t value) {
    switch (s.codec) {
        case SdoCodec::Switch:
            // Any non-zero value is sent as 1, so 5 switches the setting on just as 1 does.
            return {static_cast<uint8_t>(value != 0 ? 1 : 0)};
        case SdoCodec::Byte:
            // Only the low byte travels: 300 is sent as 44.
            return {static_cast<uint8_t>(value)};
        case SdoCodec::U16Le:
            // Little-endian: 0x1234 goes as 0x34, 0x12; bits above 16 are dropped.
            return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        case SdoCodec::U32Be:
            // Big-endian: 0x00640032 goes as 0x00, 0x64, 0x00, 0x32.
            return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        case SdoCodec::Command:
            // The value is ignored; writing the byte 1 triggers the command.
            return {1};
    }
    return {};
}

Result<uint32_t> decode_setting(const SdoSetting& s, std::span<const uint8_t> b) {
    // Longer replies pass and only their leading bytes are decoded; a one-byte U16Le reply fails
    // with expected 2, got 1.
    if (b.size() < width(s.codec))
        return Error::format("{}: SDO reply too short, expected {}, got {}", s.name, width(s.codec),
                             b.size());
    switch (s.codec) {
        case SdoCodec::Switch:
            return uint32_t{b[0] != 0};
        case SdoCodec::U16Le:
            // Both bytes are promoted to int before shifting, so b[1] << 8 keeps its bits.
            return static_cast<uint32_t>(b[0] | b[1] << 8);
        case SdoCodec::U32Be:
            return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                   static_cast<uint32_t>(b[2]) << 8 | b[3];
        default:
            return uint32_t{b[0]};
    }
}

Result<uint32_t> ec_get_setting(uint8_t slave_id, const SdoSetting& s) {
    VELMO_TRY(std::vector<uint8_t> bytes, sdo_upload(slave_id, kHandSettingsObject, s.subindex));
    return decode_setting(s, bytes);
}

Status ec_set_setting(uint8_t slave_id, const SdoSetting& s, uint32_t value) {
    return sdo_download(slave_id, kHandSettingsObject, s.subindex, encode_setting(s, value));
}

Result<SkuType> ec_read_sku_type(uint8_t slave_id) {
    VELMO_TRY(std::vector<uint8_t> bytes, sdo_upload(slave_id, kHandSettingsObject, kSkuSubindex));
    LOG_DEBUG(kEthercatApiTarget, "SKU Type bytes: {}", fmtx::dec_list<uint8_t>(bytes));
    if (bytes.empty()) return Error("ec_read_sku_type: empty SDO reply");
    // A reply byte of 3 maps to 3; any byte of 5 or more maps to 1 without an error.
    const uint8_t code = bytes[0] < kSkuByCode.size() ? kSkuByCode[bytes[0]] : 1;
    return static_cast<SkuType>(code);
}

Status ec_set_turbo_config(uint8_t slave_id, uint16_t interval, uint16_t duration) {
    // Interval 100 and duration 50 give 0x00640032, which kTurboConfig's codec sends big-endian.
    const uint32_t param = static_cast<uint32_t>(interval) << 16 | duration;
    LOG_INFO(kEthercatApiTarget, "ec_set_turbo_config, interval: {}, duration: {}, param: 0x{:x}",
             interval, duration, param);
    return ec_set_setting(slave_id, sdo_setting::kTurboConfig, param);
}

std::string sdo_text(std::span<const uint8_t> bytes) {
    // The whole reply, NULs included, is checked before trimming; one invalid byte replaces the
    // entire text, and NULs inside the text stay.
    if (!proto::is_valid_utf8(bytes.data(), bytes.size())) return "<Invalid UTF8>";
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace velmo::hand
