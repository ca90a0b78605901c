// The SDO-backed hand settings as rows: each row's subindex and bytes both
// ways through the SDO slots, short replies, the SKU table, the turbo
// parameters and the board texts.
#include "hand/ethercat_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "support/log_capture.h"
#include "transport/host_callbacks.h"

namespace velmo::hand {
namespace {

using Bytes = std::vector<uint8_t>;

// A slave's 0x8000 object behind the SDO slots.
class SdoObject {
  public:
    // Both callbacks capture this, so an SdoObject must stay alive while any setting call can
    // reach the SDO slots. The map stands in for the slave's object, keyed by subindex alone.
    SdoObject() {
        set_sdo_upload_callback(std::make_shared<const SdoUploadFn>(
            [this](uint16_t, uint16_t index, uint8_t sub) -> Result<Bytes> {
                // Only the hand settings object is modelled. A request for any other index fails,
                // so a setting aimed at the wrong object shows up as an error.
                if (index != kHandSettingsObject) return Error("wrong object");
                auto it = values.find(sub);
                // A subindex that was never written fails here rather than yielding empty bytes.
                // An empty reply is only seen when a test stores {} itself.
                if (it == values.end()) return Error("SDO entry not found");
                return it->second;
            }));
        set_sdo_download_callback(std::make_shared<const SdoDownloadFn>(
            [this](uint16_t, uint16_t index, uint8_t sub, Bytes data) -> Status {
                if (index != kHandSettingsObject) return Error("wrong object");
                // Each download replaces the whole byte vector at that subindex, so the bytes a
                // test checks are exactly those of the last write.
                values[sub] = std::move(data);
                return {};
            }));
    }
    // Clearing both slots keeps later tests from calling into this destroyed object through the
    // captured pointer.
    ~SdoObject() {
        set_sdo_upload_callback(nullptr);
        set_sdo_download_callback(nullptr);
    }
    std::map<uint8_t, Bytes> values;
};

// Each row gives the value written, the bytes expected in the slot and the value read back.
// Vibration 7 is stored as {1} and reads 1. kLockCurrent 0x0102 is stored low byte first as {2,
// 1}, while kTurboConfig 0x01020304 is stored high byte first. kCalibratePosition written with 0
// still stores {1}.
TEST(EthercatSettings, EachRowWritesItsBytesAndReadsThemBack) {
    struct Case {
        SdoSetting setting;
        uint32_t value;
        Bytes bytes;
        uint32_t read_back;
    };
    const Case cases[] = {
        {sdo_setting::kLed, 1, {1}, 1},
        {sdo_setting::kBuzzer, 0, {0}, 0},
        {sdo_setting::kVibration, 7, {1}, 1},
        {sdo_setting::kUnitMode, 1, {1}, 1},
        {sdo_setting::kAutoCalibration, 1, {1}, 1},
        {sdo_setting::kTurboMode, 1, {1}, 1},
        {sdo_setting::kTurboConfig, 0x01020304, {1, 2, 3, 4}, 0x01020304},
        {sdo_setting::kLockCurrent, 0x0102, {2, 1}, 0x0102},
        {sdo_setting::protected_current(6), 500, {0xF4, 0x01}, 500},
        {sdo_setting::kCalibratePosition, 0, {1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting.name));
        // A fresh object per row, so no subindex left by an earlier row can satisfy this row's
        // read.
        SdoObject hand;
        ASSERT_TRUE(ec_set_setting(4, c.setting, c.value).ok());
        EXPECT_EQ(hand.values.at(c.setting.subindex), c.bytes);
        Result<uint32_t> back = ec_get_setting(4, c.setting);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, c.read_back);
    }
    // protected_current(n) lands at subindex 9 + n: n = 1 gives 10 and n = 6 gives 15.
    EXPECT_EQ(sdo_setting::protected_current(1).subindex, 10);
    EXPECT_EQ(sdo_setting::protected_current(6).subindex, 15);
}

// Only the first byte decides a switch. {2} reads as 1, and {0, 9} reads as 0 despite its non-zero
// second byte.
TEST(EthercatSettings, SwitchesReadAnyNonZeroByteAsOn) {
    EXPECT_EQ(decode_setting(sdo_setting::kAutoCalibration, Bytes{2}).value(), 1u);
    EXPECT_EQ(decode_setting(sdo_setting::kLed, Bytes{0, 9}).value(), 0u);
}

// The error text carries the setting's name, the width it needs and the length received. For
// example, kLockCurrent needs 2 bytes but got 1.
TEST(EthercatSettings, ShortRepliesFail) {
    struct Case {
        SdoSetting setting;
        Bytes reply;
        const char* error;
    };
    const Case cases[] = {
        {sdo_setting::kLed, {}, "led_enabled: SDO reply too short, expected 1, got 0"},
        {sdo_setting::kLockCurrent,
         {7},
         "thumb_aux_lock_current: SDO reply too short, expected 2, got 1"},
        {sdo_setting::kTurboConfig,
         {1, 2, 3},
         "turbo_config: SDO reply too short, expected 4, got 3"},
    };
    for (const Case& c : cases) {
        Result<uint32_t> r = decode_setting(c.setting, c.reply);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Without SDO set-up the slot's own error comes back.
    set_sdo_upload_callback(nullptr);
    EXPECT_EQ(ec_get_setting(1, sdo_setting::kLed).error().message(), "No SDO upload callback set");
}

// The SKU code is the first byte of subindex 1, and the trailing 9 is ignored. Codes 2, 3 and 4
// pick MediumLeft, SmallRight and SmallLeft, while 0, 1, 5 and 255 all give MediumRight.
TEST(EthercatSettings, SkuTable) {
    SdoObject hand;
    const std::pair<uint8_t, SkuType> cases[] = {
        {0, SkuType::MediumRight},  {1, SkuType::MediumRight}, {2, SkuType::MediumLeft},
        {3, SkuType::SmallRight},   {4, SkuType::SmallLeft},   {5, SkuType::MediumRight},
        {255, SkuType::MediumRight}};
    for (auto [code, sku] : cases) {
        hand.values[1] = {code, 9};
        EXPECT_EQ(ec_read_sku_type(2).value(), sku) << int(code);
    }
    // An empty reply at subindex 1 fails the read instead of falling back to MediumRight.
    hand.values[1] = {};
    EXPECT_FALSE(ec_read_sku_type(2).ok());
}

// Interval 0x0102 and duration 0x0304 are packed as one parameter, 0x01020304, which is stored at
// subindex 9 high byte first. The log line shows them in decimal, 258 and 772, with the parameter
// in hex.
TEST(EthercatSettings, TurboParametersGoBigEndianWithTheirLine) {
    SdoObject hand;
    testing::LogCapture log;
    ASSERT_TRUE(ec_set_turbo_config(1, 0x0102, 0x0304).ok());
    EXPECT_EQ(hand.values.at(9), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(log.contains(
        log::Level::Info, "ec_set_turbo_config, interval: 258, duration: 772, param: 0x1020304"));
}

// Trailing zero bytes are cut, so "SN1\0\0\0" gives "SN1" and all-zero input gives "". A zero
// inside the text is kept, as in "A\0B". Bytes that are not valid UTF-8 give a fixed marker, while
// a valid three-byte sequence passes through unchanged.
TEST(EthercatSettings, BoardTexts) {
    const std::pair<Bytes, std::string> cases[] = {
        {{'S', 'N', '1', 0, 0, 0}, "SN1"},
        {{}, ""},
        {{0, 0}, ""},
        {{'A', 0, 'B', 0}, std::string("A\0B", 3)},
        {{'v', 0xC3, 0x28}, "<Invalid UTF8>"},
        {{0xE4, 0xB8, 0xAD, 0}, "\xE4\xB8\xAD"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(sdo_text(bytes), text);
}

}  // namespace
}  // namespace velmo::hand
