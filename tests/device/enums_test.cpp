/*
 * Checks how the device enums map to and from host values, the rate code tables, and the names
 * that log lines print. Host hardware type values 0 to 4 and 11 to 14 map to their own types,
 * while every other byte falls back to Tavo2Basic, whose internal value is 10. Mapping back hands
 * out only host values. Rate lookups go both ways and give nothing for codes or rates outside
 * their tables. In the cases shown, enum values without a name format as their number, except
 * protocol bytes above 5, which print as Auto.
 */
#include "device/enums.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmo {
namespace {

TEST(HardwareTypeFromC, MapsEveryHostValue) {
    struct Case {
        uint8_t c;
        HardwareType expected;
    };
    // Values 5 to 10, and 15 upward, all collapse to Tavo2Basic, so 7 and 255 come back as the
    // same type.
    const Case cases[] = {
        {0, HardwareType::Tavo1Protobuf},
        {1, HardwareType::Tavo1Basic},
        {2, HardwareType::Tavo1Touch},
        {3, HardwareType::Tavo1Advanced},
        {4, HardwareType::Tavo1AdvancedTouch},
        {5, HardwareType::Tavo2Basic},
        {7, HardwareType::Tavo2Basic},
        {9, HardwareType::Tavo2Basic},
        {10, HardwareType::Tavo2Basic},
        {11, HardwareType::Tavo2Touch},
        {12, HardwareType::Tavo2TouchPressure},
        {13, HardwareType::Tavo2TouchForce3D},
        {14, HardwareType::Tavo2TouchArrayPressure},
        {15, HardwareType::Tavo2Basic},
        {16, HardwareType::Tavo2Basic},
        {255, HardwareType::Tavo2Basic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hardware_type_from_c(c.c), c.expected) << "C value " << int(c.c);
}

TEST(HardwareTypeFromC, TableOverTheCValues) {
    // The internal numbers behind each host value. Indices 5 through 10 all give 10, Tavo2Basic's
    // internal value, so host values 5 to 9 do not survive a trip in and back out.
    const uint8_t expected[15] = {0, 1, 2, 3, 4, 10, 10, 10, 10, 10, 10, 11, 12, 13, 14};
    for (uint8_t v = 0; v < 15; ++v)
        EXPECT_EQ(static_cast<uint8_t>(hardware_type_from_c(v)), expected[v]) << int(v);
}

TEST(HardwareTypeToC, HandsOutOnlyCValues) {
    struct Case {
        HardwareType internal;
        uint8_t c;
    };
    // Internal types with no host value, including unlisted numbers such as 7 and 200, are all
    // handed out as 10.
    const Case cases[] = {
        {HardwareType::Tavo1Protobuf, 0},
        {HardwareType::Tavo1AdvancedTouch, 4},
        {HardwareType::Tavo2Basic, 10},
        {HardwareType::Tavo2TouchForce3D, 13},
        {HardwareType::Tavo2TouchArrayPressure, 14},
        {HardwareType::Tavo2VisionTouch, 10},
        {static_cast<HardwareType>(7), 10},    // unlisted internal value
        {static_cast<HardwareType>(200), 10},  // unlisted internal value
    };
    for (const auto& c : cases)
        EXPECT_EQ(hardware_type_to_c(c.internal), c.c) << int(static_cast<uint8_t>(c.internal));
}

TEST(CHardwareTypeName, EmptyForNonCValues) {
    struct Case {
        uint8_t c;
        std::string_view name;
    };
    // A name exists only for host values the reverse mapping hands out: 5 and 9 are accepted on
    // input yet have no host name, and 15 and 255 have none either.
    const Case cases[] = {
        {0, "Tavo1Protobuf"},
        {4, "Tavo1AdvancedTouch"},
        {10, "Tavo2Basic"},
        {14, "Tavo2TouchArrayPressure"},
        {5, ""},
        {9, ""},
        {15, ""},
        {255, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c_hardware_type_name(c.c), c.name) << int(c.c);
}

TEST(RateLookups, RS485Codes) {
    struct Case {
        uint8_t code;
        std::optional<uint32_t> bps;
    };
    // The codes are not in rate order: code 3 is 460800, and codes 7 to 9 descend from 6000000 to
    // 3000000; codes 10 and above give nothing.
    const Case cases[] = {
        {0, 115200},  {1, 57600},   {2, 19200},         {3, 460800},
        {4, 1000000}, {5, 2000000}, {6, 5000000},       {7, 6000000},
        {8, 4000000}, {9, 3000000}, {10, std::nullopt}, {255, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(baudrate_bps(c.code), c.bps) << int(c.code);
    EXPECT_EQ(baudrate_bps(Baudrate::Baud4Mbps), 4000000u);
}

TEST(RateLookups, RS485RatesBackToCodes) {
    struct Case {
        uint32_t bps;
        std::optional<Baudrate> code;
    };
    // The reverse lookup accepts only exact table rates, so 9600 and 0 give nothing.
    const Case cases[] = {
        {3000000, Baudrate::Baud3Mbps}, {4000000, Baudrate::Baud4Mbps},
        {115200, Baudrate::Baud115200}, {460800, Baudrate::Baud460800},
        {9600, std::nullopt},           {0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(baudrate_from_bps(c.bps), c.code) << c.bps;
}

TEST(RateLookups, CanFdCodes) {
    struct Case {
        uint8_t code;
        std::optional<uint16_t> kbps;
    };
    const Case cases[] = {
        {0, 100},
        {1, 125},
        {2, 200},
        {3, 250},
        {4, 400},
        {5, 500},
        {6, 800},
        {7, 1000},
        {8, 2000},
        {9, 4000},
        {10, 5000},
        {11, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canfd_baudrate_kbps(c.code), c.kbps) << int(c.code);
}

TEST(RateLookups, CanFdRatesBackToCodes) {
    struct Case {
        uint32_t kbps;
        std::optional<CanFdBaudrate> code;
    };
    // 65536 + 1000 must fail rather than be cut to 16 bits, where it would match the 1000 kbps
    // code.
    const Case cases[] = {
        {1000, CanFdBaudrate::Baud1Mbps},
        {5000, CanFdBaudrate::Baud5Mbps},
        {100, CanFdBaudrate::Baud100Kbps},
        {1234, std::nullopt},
        {0, std::nullopt},
        {65536 + 1000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canfd_baudrate_from_kbps(c.kbps), c.code) << c.kbps;
}

// Names as log lines print them, including the orderings that are easy to get wrong.
TEST(EnumNames, PrintAsListed) {
    struct Case {
        std::string printed;
        std::string_view expected;
    };
    // ActionSequenceId 7 and 9 name CustomGesture22 and CustomGesture24, while 10 starts again at
    // CustomGesture1, so these names do not follow the numbers. CanParam 16 and 21 name the thumb
    // base and pinky currents, and 32 and 34 name the touch parameters.
    const Case cases[] = {
        {fmt::format("{}", ActionSequenceId::CustomGesture22), "CustomGesture22"},
        {fmt::format("{}", static_cast<ActionSequenceId>(7)), "CustomGesture22"},
        {fmt::format("{}", static_cast<ActionSequenceId>(9)), "CustomGesture24"},
        {fmt::format("{}", static_cast<ActionSequenceId>(10)), "CustomGesture1"},
        {fmt::format("{}", static_cast<ActionSequenceId>(30)), "CustomGesture21"},
        {fmt::format("{}", static_cast<ActionSequenceId>(1)), "DefaultGestureOpen"},
        {fmt::format("{}", static_cast<TouchVendor>(3)), "ArrayPressure"},
        {fmt::format("{}", static_cast<TouchSensorType>(3)), "Force3D"},
        {fmt::format("{}", static_cast<TouchVendor>(0)), "Unknown"},
        {fmt::format("{}", static_cast<TouchSensorType>(0)), "None"},
        {fmt::format("{}", static_cast<CanParam>(16)), "ProtectedCurrentThumbBase"},
        {fmt::format("{}", static_cast<CanParam>(32)), "TouchCalibration"},
        {fmt::format("{}", static_cast<CanParam>(21)), "ProtectedCurrentPinky"},
        {fmt::format("{}", static_cast<CanParam>(34)), "TouchReset"},
        {fmt::format("{}", static_cast<Baudrate>(8)), "Baud4Mbps"},
        {fmt::format("{}", static_cast<CanFdBaudrate>(10)), "Baud5Mbps"},
        {fmt::format("{}", HardwareType::Tavo2TouchForce3D), "Tavo2TouchForce3D"},
        {fmt::format("{}", HardwareType::Tavo2VisionTouch), "Tavo2VisionTouch"},
        {fmt::format("{}", FingerId::ThumbAux), "ThumbAux"},
        {fmt::format("{}", FingerUnitMode::Physical), "Physical"},
        {fmt::format("{}", SkuType::SmallLeft), "SmallLeft"},
        {fmt::format("{}", HandGeneration::Tavo2), "Tavo2"},
        {fmt::format("{}", DfuState::Aborted), "Aborted"},
        {fmt::format("{}", CanCommand::TouchSensorRead), "TouchSensorRead"},
        {fmt::format("{}", MultiFrameReadType::FirmwareVersion), "FirmwareVersion"},
        {fmt::format("{}", ForceLevel::Full), "Full"},
        {fmt::format("{}", ActionSequenceMode::Run), "Run"},
        {fmt::format("{}", ProtocolType::EtherCAT), "EtherCAT"},
        {fmt::format("{}", ProtocolType::CanFd), "CanFd"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

TEST(EnumNames, UnlistedValues) {
    struct Case {
        std::string_view name;
        std::string printed;
        std::string_view expected_printed;
    };
    const Case cases[] = {
        // A protocol byte above 5 matches no link and prints as Auto.
        {name_of(static_cast<ProtocolType>(6)), fmt::format("{}", static_cast<ProtocolType>(6)),
         "Auto"},
        {name_of(static_cast<ProtocolType>(255)), fmt::format("{}", static_cast<ProtocolType>(255)),
         "Auto"},
        // Others have no name; log lines show the number instead.
        {name_of(static_cast<HardwareType>(7)), fmt::format("{}", static_cast<HardwareType>(7)),
         "7"},
        {name_of(static_cast<FingerId>(0)), fmt::format("{}", static_cast<FingerId>(0)), "0"},
        {name_of(static_cast<CanParam>(15)), fmt::format("{}", static_cast<CanParam>(15)), "15"},
        {name_of(static_cast<CanParam>(23)), fmt::format("{}", static_cast<CanParam>(23)), "23"},
        {name_of(static_cast<ActionSequenceId>(31)),
         fmt::format("{}", static_cast<ActionSequenceId>(31)), "31"},
        {name_of(static_cast<Baudrate>(10)), fmt::format("{}", static_cast<Baudrate>(10)), "10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed, c.expected_printed);
        // The Auto cases print a name, so only the other cases must also have an empty name_of.
        if (c.expected_printed != "Auto") {
            EXPECT_TRUE(c.name.empty()) << c.printed;
        }
    }
}

TEST(EnumNames, FormatSpecsApplyToTheName) {
    // Width and alignment act on the printed name, and for an unnamed value on its number, here 9
    // padded to six columns.
    EXPECT_EQ(fmt::format("[{:>8}]", FingerId::Ring), "[    Ring]");
    EXPECT_EQ(fmt::format("[{:<6}]", static_cast<FingerId>(9)), "[9     ]");
}

TEST(EnumNames, CanParamProtectedCurrentIsFifteenPlusFinger) {
    // Paired index by index with the suffixes below; Thumb's parameter prints as ThumbBase.
    const FingerId fingers[] = {FingerId::Thumb,  FingerId::ThumbAux, FingerId::Index,
                                FingerId::Middle, FingerId::Ring,     FingerId::Pinky};
    const std::string_view suffix[] = {"ThumbBase", "ThumbAux", "Index", "Middle", "Ring", "Pinky"};
    for (size_t i = 0; i < 6; ++i) {
        // A finger's parameter is 15 plus the finger's id; FingerId 0 and CanParam 15 have no
        // name.
        auto p = static_cast<CanParam>(15 + static_cast<uint8_t>(fingers[i]));
        EXPECT_EQ(name_of(p), fmt::format("ProtectedCurrent{}", suffix[i]));
    }
}

}  // namespace
}  // namespace velmo
