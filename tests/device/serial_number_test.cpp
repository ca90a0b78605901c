/*
 * Checks how hardware_type_from_serial_number turns serial-number text into a HardwareType, and
 * when it logs a warning. The table fixes each rule by the leading bytes, matched
 * case-sensitively. Any text that fits no rule falls back to Tavo2Basic with exactly one warn line
 * quoting the whole text. Other tests pin that line's level and target, show that a capture
 * threshold below warn hears nothing, and check that five types never come from a serial alone.
 */
#include "device/serial_number.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/log_capture.h"

namespace velmo {
namespace {

using testing::LogCapture;
using namespace std::string_view_literals;

// Read down the table: QZK needs a fourth byte A, B or C and a fifth byte L or R. After C, a digit
// 1 or 2 picks Touch or AdvancedTouch, and any other digit or none warns. QZV gives Tavo2Touch
// only for D followed by L or R, and otherwise gives Tavo2Basic silently. Bytes after the deciding
// ones are ignored, so trailing 0xFF 0xFE still yields Tavo1Basic.
TEST(HardwareTypeFromSerialNumber, Rules) {
    struct Case {
        std::string_view sn;
        HardwareType expected;
        bool warns;
    };
    const Case cases[] = {
        {"QZKAL20240101", HardwareType::Tavo1Basic, false},
        {"QZKAR1", HardwareType::Tavo1Basic, false},
        {"QZKAL", HardwareType::Tavo1Basic, false},  // five bytes are enough
        {"QZKBR0001", HardwareType::Tavo1Advanced, false},
        {"QZKBL", HardwareType::Tavo1Advanced, false},
        {"QZKCL2000123", HardwareType::Tavo1AdvancedTouch, false},
        {"QZKCR1000123", HardwareType::Tavo1Touch, false},
        {"QZKCR2", HardwareType::Tavo1AdvancedTouch, false},
        {"QZKCL1", HardwareType::Tavo1Touch, false},
        {"QZKCL3000123", HardwareType::Tavo2Basic, true},
        {"QZKCL", HardwareType::Tavo2Basic, true},  // no variant digit
        {"QZKCX2000123", HardwareType::Tavo2Basic, true},
        {"QZVDR0001", HardwareType::Tavo2Touch, false},
        {"QZVDL", HardwareType::Tavo2Touch, false},
        {"QZVDX0001", HardwareType::Tavo2Basic, false},
        {"QZVD", HardwareType::Tavo2Basic, false},
        {"QZV", HardwareType::Tavo2Basic, false},
        {"QZVA123", HardwareType::Tavo2Basic, false},
        {"QZVdL123", HardwareType::Tavo2Basic, false},
        {"QZKAX123", HardwareType::Tavo2Basic, true},
        {"qzkal123", HardwareType::Tavo2Basic, true},
        {"qzvdr123", HardwareType::Tavo2Basic, true},
        {"QZKal123", HardwareType::Tavo2Basic, true},
        {"QZKAl123", HardwareType::Tavo2Basic, true},
        {"", HardwareType::Tavo2Basic, true},
        {"Q", HardwareType::Tavo2Basic, true},
        {"QZ", HardwareType::Tavo2Basic, true},
        {"QZK", HardwareType::Tavo2Basic, true},
        {"QZKA", HardwareType::Tavo2Basic, true},
        {"XQZKAL1", HardwareType::Tavo2Basic, true},
        {"QZ\0VD"sv, HardwareType::Tavo2Basic, true},
        {"QZKAL\xff\xfe"sv, HardwareType::Tavo1Basic, false},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one input's warning from counting against the next.
        LogCapture logs;
        EXPECT_EQ(hardware_type_from_serial_number(c.sn), c.expected) << c.sn;
        const auto warnings = logs.messages(log::Level::Warn);
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u) << c.sn;
            // std::string(c.sn) keeps the embedded NUL, so that case's warning must carry all five
            // bytes rather than stop at the NUL.
            EXPECT_EQ(warnings[0], "Unknown SN format: " + std::string(c.sn));
        } else {
            EXPECT_TRUE(warnings.empty()) << c.sn;
        }
    }
}

TEST(HardwareTypeFromSerialNumber, WarningCarriesTargetAndWholeText) {
    LogCapture logs;
    EXPECT_EQ(hardware_type_from_serial_number("ABC-123 456"), HardwareType::Tavo2Basic);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "qz_velmo_sdk::velmo::config");
    EXPECT_EQ(records[0].message, "Unknown SN format: ABC-123 456");
}

TEST(HardwareTypeFromSerialNumber, NoWarningBelowWarnLevel) {
    // The warning still happens but falls below the capture's threshold, while the fallback value
    // is unchanged.
    LogCapture logs(/*threshold=*/1);  // errors only
    EXPECT_EQ(hardware_type_from_serial_number("unknown"), HardwareType::Tavo2Basic);
    EXPECT_TRUE(logs.records().empty());
}

TEST(HardwareTypeFromSerialNumber, NeverYieldsTypesThatNeedMoreThanTheSerial) {
    const std::string_view samples[] = {"QZKAL1", "QZKBR1", "QZKCL2", "QZKCR1", "QZVDL1",
                                        "QZV",    "QZKCL9", "",       "QZVDX"};
    for (auto sn : samples) {
        LogCapture quiet;
        const auto t = hardware_type_from_serial_number(sn);
        EXPECT_NE(t, HardwareType::Tavo1Protobuf) << sn;
        EXPECT_NE(t, HardwareType::Tavo2TouchPressure) << sn;
        EXPECT_NE(t, HardwareType::Tavo2TouchForce3D) << sn;
        EXPECT_NE(t, HardwareType::Tavo2TouchArrayPressure) << sn;
        EXPECT_NE(t, HardwareType::Tavo2VisionTouch) << sn;
    }
}

}  // namespace
}  // namespace velmo
