// Voltage, force level, LED colour and mode, button state: the generation
// checks, the register decoding and the wires each has.
#include "hand/peripherals.h"

#include <gtest/gtest.h>

#include "hand/config_test_support.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using log::Level;

// Log target shared by the voltage and force-level assertions.
constexpr const char* kPeripheral = "qz_velmo_sdk::velmo::api::peripheral";

// Hardware types 0, 1 and 2 read one input register at 2024, and the value comes back unchanged.
// Types 3, 4, 10 and 14 are refused before any request is made.
TEST(Voltage, FirstGenerationOnlyAndTheRegisterLayersOwnError) {
    for (uint8_t hw : {0, 1, 2}) {
        ScriptedHand hand = scripted_hand(hw, {values({3700})});
        auto v = get_voltage(hand.ctx, 1);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(*v, 3700);
        // hand.requests() lists each register request in the order it was made; for reads, "x1" is
        // the register count.
        EXPECT_EQ(hand.requests(), std::vector<std::string>{"read input 2024 x1"});
    }
    for (uint8_t hw : {3, 4, 10, 14}) {
        ScriptedHand hand = scripted_hand(hw, {values({3700})});
        auto v = get_voltage(hand.ctx, 1);
        ASSERT_FALSE(v.ok());
        // The refusal happens before any request, so the scripted value is left unused.
        EXPECT_EQ(v.error().message(), "Operation requires Tavo1 device");
        EXPECT_TRUE(hand.requests().empty());
    }
    // No register wire: the read itself fails, not the wire choice.
    CanRecorder bus;
    DeviceContext can = can_context(1);
    auto v = get_voltage(can, 1);
    ASSERT_FALSE(v.ok());
    // The CAN context passes the generation check and fails in the register layer, so its error
    // text comes from there.
    EXPECT_EQ(v.error().message(), "Failed, Modbus RTU context is not initialized");
    EXPECT_TRUE(bus.sent().empty());
}

TEST(Voltage, LogsTheOutcome) {
    LogCapture log;
    ScriptedHand hand = scripted_hand(1, {values({3600})});
    ASSERT_TRUE(get_voltage(hand.ctx, 1).ok());
    // One debug line is written on entry and one with the outcome, in the Ok(value) form.
    EXPECT_EQ(messages_of(log, Level::Debug, kPeripheral),
              (std::vector<std::string>{"get_voltage", "get_voltage: Ok(3600)"}));
}

// The read keeps only the low byte: 3 is Full, 2 Normal, 0 Small, and 4, outside that set, also
// reads as Small. Writes go to register 1002 with no range check. Hardware type 10 is refused.
TEST(ForceLevel, RegisterLowByteAndWrites) {
    const std::pair<uint16_t, ForceLevel> reads[] = {{0x0103, ForceLevel::Full},
                                                     {2, ForceLevel::Normal},
                                                     {0, ForceLevel::Small},
                                                     {4, ForceLevel::Small}};
    for (auto [value, level] : reads) {
        ScriptedHand hand = scripted_hand(1, {values({value})});
        auto got = get_force_level(hand.ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, level) << value;
    }
    LogCapture log;
    ScriptedHand hand = scripted_hand(2, {written(), written()});
    ASSERT_TRUE(set_force_level(hand.ctx, 1, 3).ok());
    ASSERT_TRUE(set_force_level(hand.ctx, 1, 9).ok());  // sent as it is
    EXPECT_EQ(hand.requests(), (std::vector<std::string>{"write 1002 [3]", "write 1002 [9]"}));
    // The info line names the level when the value has one (3 is Full) and prints the bare number
    // otherwise (9).
    EXPECT_EQ(messages_of(log, Level::Info, kPeripheral),
              (std::vector<std::string>{"set_force_level: Full", "set_force_level: 9"}));
    ScriptedHand tavo2 = scripted_hand(10, {written()});
    // On hardware type 10 the setter fails without making any request.
    EXPECT_FALSE(set_force_level(tavo2.ctx, 1, 2).ok());
    EXPECT_TRUE(tavo2.requests().empty());
}

// One register holds two fields: the low byte gives the first (colour) and the high byte the
// second (mode). Each byte falls to 0 on its own when out of range. 0x06FF keeps mode 6 but zeroes
// colour 0xFF, and 0x0708 zeroes both fields.
TEST(LedInfo, ColourAndModeFromOneRegister) {
    struct Case {
        uint16_t value;
        LedInfo info;
    };
    const Case cases[] = {{0x0305, {5, 3}}, {0x0708, {0, 0}}, {0x06FF, {0, 6}}, {0x0007, {7, 0}}};
    for (const Case& c : cases) EXPECT_EQ(led_info_from_register(c.value), c.info) << c.value;

    // The holding register depends on generation: hardware type 2 reads 1022, and type 3 reads
    // 1064.
    ScriptedHand first = scripted_hand(2, {values({0x0102})});
    ASSERT_TRUE(get_led_info(first.ctx, 1).ok());
    EXPECT_EQ(first.requests(), std::vector<std::string>{"read holding 1022 x1"});
    ScriptedHand second = scripted_hand(3, {values({0x06FF})});
    auto info = get_led_info(second.ctx, 1);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(*info, (LedInfo{0, 6}));
    EXPECT_EQ(second.requests(), std::vector<std::string>{"read holding 1064 x1"});

    // A protobuf context is refused with a pointer to the setter, while a CAN 2.0 context gets the
    // generic protocol error.
    Rig pb = make_rig(Link::Protobuf);
    auto refused = get_led_info(pb.ctx, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "get_led_info is not supported for Protobuf protocol. Use set_led_info instead.");
    DeviceContext can = can_context();
    EXPECT_EQ(get_led_info(can, 1).error().message(),
              "Operation requires Modbus or CAN FD protocol");
}

// Only the low byte counts: 1 and 2 are kept, while 0 and 3 read as 0, so 0x0101 gives 1 and
// 0x0200 gives 0. The other two fields are always 0, and the read is one input register at 2025.
TEST(ButtonEvent, PressStateFromTheLowByte) {
    const std::pair<uint16_t, uint8_t> cases[] = {{0x0101, 1}, {2, 2}, {3, 0}, {0, 0}, {0x0200, 0}};
    for (auto [value, state] : cases) {
        ScriptedHand hand = scripted_hand(10, {values({value})});
        auto got = get_button_event(hand.ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, (ButtonEventData{0, 0, state})) << value;
        EXPECT_EQ(hand.requests(), std::vector<std::string>{"read input 2025 x1"});
    }
}

}  // namespace
}  // namespace velmo::hand
