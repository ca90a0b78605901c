// Rates, slave id, resets: codes both ways, refused values, the writes, the
// single attempts and the reboots that follow, on registers and CAN 2.0.
#include "hand/system_config.h"

#include <gtest/gtest.h>

#include "hand/config_test_support.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using log::Level;

// Logger target of the system-config code. messages_of uses it to pick out this code's Warn
// messages, which the rate tests count and compare.
constexpr const char* kSystemConfig = "qz_velmo_sdk::velmo::api::system_config";
// The confirmation code as decimal text. It appears this way in the recorded reset writes, as in
// "write 902 [<code>]".
const std::string kResetCode = std::to_string(reset_confirm_code());

// Serial-rate reads go to holding register 1001 and CAN FD reads to register 1002, one register
// each. Links other than Modbus or CAN FD are refused.
TEST(Rates, ReadCodes) {
    struct Case {
        uint8_t hw;
        uint16_t value;
        Baudrate code;
    };
    // The same raw value decodes differently by hardware type. 9 gives Baud115200 on hw 1 but
    // Baud460800 on hw 10. 200 gives Baud115200 on hw 2 but Baud460800 on hw 3.
    const Case rs485[] = {{1, 9, Baudrate::Baud115200},  {2, 200, Baudrate::Baud115200},
                          {10, 9, Baudrate::Baud460800}, {3, 200, Baudrate::Baud460800},
                          {10, 8, Baudrate::Baud4Mbps},  {1, 3, Baudrate::Baud460800}};
    for (const Case& c : rs485) {
        // The scripted hand answers the single read with c.value, and requests() then proves that
        // exactly one read went out.
        ScriptedHand hand = scripted_hand(c.hw, {values({c.value})});
        auto got = get_serial_port_baudrate(hand.ctx, 1);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, c.code) << int(c.hw) << " " << c.value;
        EXPECT_EQ(hand.requests(), std::vector<std::string>{"read holding 1001 x1"});
    }
    // 266 is 0x10A, whose low byte is 10, and it decodes as 10 does. 257 is 0x101 and decodes to
    // Baud125Kbps.
    const std::pair<uint16_t, CanFdBaudrate> canfd[] = {{10, CanFdBaudrate::Baud5Mbps},
                                                        {11, CanFdBaudrate::Baud100Kbps},
                                                        {266, CanFdBaudrate::Baud5Mbps},
                                                        {257, CanFdBaudrate::Baud125Kbps}};
    for (auto [value, code] : canfd) {
        ScriptedHand hand = scripted_hand(10, {values({value})});
        EXPECT_EQ(get_canfd_baudrate(hand.ctx, 1).value(), code) << value;
        EXPECT_EQ(hand.requests(), std::vector<std::string>{"read holding 1002 x1"});
    }
    // None of these links has a register path for rates. The serial read returns the protocol
    // error message, and the CAN FD read fails too.
    for (Link link : {Link::Can, Link::Protobuf, Link::EtherCat}) {
        Rig rig = make_rig(link);
        EXPECT_EQ(get_serial_port_baudrate(rig.ctx, 1).error().message(),
                  "Operation requires Modbus or CAN FD protocol");
        EXPECT_FALSE(get_canfd_baudrate(rig.ctx, 1).ok());
    }
}

// Each case fixes the hardware type, the rate passed and the exact writes. On hw 1 and 2 a
// successful write is followed by "write 1009 [1]", the reboot the test name refers to.
TEST(Rates, WritesAndTheRebootOfFirstGenerationHands) {
    struct Case {
        const char* name;
        bool canfd;
        uint32_t rate;
        uint8_t hw;
        std::vector<std::string> requests;
        bool ok;
    };
    const Case cases[] = {
        {"4 Mbit/s", false, 4000000, 10, {"write 1001 [8]"}, true},
        {"460800 on a first-generation hand",
         false,
         460800,
         1,
         {"write 1001 [3]", "write 1009 [1]"},
         true},
        {"3 Mbit/s is not run", false, 3000000, 10, {}, false},
        {"9600 has no code", false, 9600, 10, {}, false},
        {"0 has no code", false, 0, 10, {}, false},
        {"CAN FD 5 Mbit/s", true, 5000, 10, {"write 1002 [10]"}, true},
        {"CAN FD 100 kbit/s, first generation",
         true,
         100,
         2,
         {"write 1002 [0]", "write 1009 [1]"},
         true},
        {"CAN FD 1234 has no code", true, 1234, 10, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Two acknowledgements are scripted so the first-generation cases can finish both the rate
        // write and the follow-up write. Single-write cases leave the second one unused.
        ScriptedHand hand = scripted_hand(c.hw, {written(), written()});
        Status s = c.canfd ? set_canfd_baudrate(hand.ctx, 1, c.rate)
                           : set_serialport_baudrate(hand.ctx, 1, c.rate);
        EXPECT_EQ(s.ok(), c.ok);
        EXPECT_EQ(hand.requests(), c.requests);
        // Refused rates that have no code must log exactly one Warn. The 3 Mbit/s case is left out
        // of this count.
        if (!c.ok && c.rate != 3000000) {
            EXPECT_EQ(messages_of(log, Level::Warn, kSystemConfig).size(), 1u);
        }
    }
    // 3 Mbit/s is refused on hw 10 before any request is sent, with a message of its own.
    ScriptedHand hand = scripted_hand(10, {written()});
    EXPECT_EQ(set_serialport_baudrate(hand.ctx, 1, 3000000).error().message(),
              "Baudrate 3Mbps not supported by Tavo1/2");
    // A CAN 2.0 context refuses the CAN FD rate setter.
    DeviceContext can = can_context();
    EXPECT_FALSE(set_canfd_baudrate(can, 1, 1000).ok());
}

// Each successful setter logs one Warn naming the enum code it picked, in call order.
TEST(Rates, LogNamesTheCode) {
    LogCapture log;
    ScriptedHand hand = scripted_hand(10, {written(), written()});
    ASSERT_TRUE(set_serialport_baudrate(hand.ctx, 1, 460800).ok());
    ASSERT_TRUE(set_canfd_baudrate(hand.ctx, 1, 5000).ok());
    EXPECT_EQ(messages_of(log, Level::Warn, kSystemConfig),
              (std::vector<std::string>{"set_serialport_baudrate: Baud460800",
                                        "set_canfd_baudrate: Baud5Mbps"}));
}

TEST(SlaveId, OverRegisters) {
    // 0, 248 and 255 are refused locally, with the id in the message and nothing sent. 247 is
    // accepted further down, so the register path takes 1 to 247.
    for (uint8_t id : {0, 248, 255}) {
        ScriptedHand hand = scripted_hand(10, {written()});
        auto s = set_slave_id(hand.ctx, 1, id);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "invalid slave id: " + std::to_string(id));
        EXPECT_TRUE(hand.requests().empty());
    }
    // One attempt only, even when it times out.
    ScriptedHand lost = scripted_hand(10, {timeout(), written()});
    // The timed-out write is not repeated, and no follow-up write comes after the failure.
    EXPECT_FALSE(set_slave_id(lost.ctx, 1, 247).ok());
    EXPECT_EQ(lost.requests(), std::vector<std::string>{"write 1000 [247]"});
    // On hw 1 the id write to register 1000 is followed by "write 1009 [1]", as with the rates.
    ScriptedHand tavo1 = scripted_hand(1, {written(), written()});
    ASSERT_TRUE(set_slave_id(tavo1.ctx, 1, 247).ok());
    EXPECT_EQ(tavo1.requests(), (std::vector<std::string>{"write 1000 [247]", "write 1009 [1]"}));
}

TEST(SlaveId, OverCan) {
    {
        CanRecorder bus;  // slave 15 cannot be renumbered
        DeviceContext ctx = can_context();
        // Refused before any frame reaches the bus.
        EXPECT_FALSE(set_slave_id(ctx, 15, 3).ok());
        EXPECT_TRUE(bus.sent().empty());
    }
    LogCapture log;
    CanRecorder bus;
    // 14<<7 | 9<<3 | 6 = 1792 + 72 + 6 = 1870 (0x74E). The read id changes only the middle field:
    // 10<<3 = 80 gives 1878. The slave number sits above bit 7.
    const uint32_t write_id = 14 << 7 | 9 << 3 | 6;
    const uint32_t read_id = 14 << 7 | 10 << 3 | 6;
    // Replies are used in order: the first acknowledges the write, and the second answers the
    // read-back, whose second byte is the id the hand now reports.
    bus.reply(CanFrame{write_id, {2, 15, 0, 0, 0, 0, 0, 0}});
    bus.reply(CanFrame{read_id, {2, 15}});
    DeviceContext ctx = can_context(10);
    ASSERT_TRUE(set_slave_id(ctx, 14, 15).ok());
    // Expected exchange for slave 14, in order: the write carrying the new id padded to 8 bytes, a
    // read request padded with zeros, then the {7, 1} frame on the write id.
    EXPECT_EQ(bus.sent(), (std::vector<SentFrame>{frame(write_id, {2, 15, 0, 0, 0, 0, 0, 0}, 14),
                                                  frame(read_id, {2, 0, 0, 0, 0, 0, 0, 0}, 14),
                                                  frame(write_id, {7, 1}, 14)}));
    // The Info line shows the id taken from the read-back reply.
    EXPECT_TRUE(log.contains(Level::Info, "verify new_id from can: 15"));
}

// The new id has no range on CAN 2.0: 0 and ids beyond the identifier's four
// bits go out as given, read back and followed by the reboot.
TEST(SlaveId, OverCanAnyNewIdIsSent) {
    for (uint8_t id : {0, 16, 200, 255}) {
        SCOPED_TRACE(int(id));
        CanRecorder bus;
        // For slave 3 the ids are 3<<7 | 9<<3 | 6 = 384 + 72 + 6 = 462 for writes and 470 for
        // reads.
        const uint32_t write_id = 3 << 7 | 9 << 3 | 6;
        const uint32_t read_id = 3 << 7 | 10 << 3 | 6;
        bus.reply(CanFrame{write_id, {2, id, 0, 0, 0, 0, 0, 0}});
        bus.reply(CanFrame{read_id, {2, id}});
        DeviceContext ctx = can_context();
        ASSERT_TRUE(set_slave_id(ctx, 3, id).ok());
        EXPECT_EQ(bus.sent(), (std::vector<SentFrame>{frame(write_id, {2, id, 0, 0, 0, 0, 0, 0}, 3),
                                                      frame(read_id, {2, 0, 0, 0, 0, 0, 0, 0}, 3),
                                                      frame(write_id, {7, 1}, 3)}));
    }
}

TEST(Resets, ConfirmationCodeAndWires) {
    // The first reply acknowledges the gesture reset and the second times out the settings reset.
    // The third is never used because that reset makes one attempt.
    ScriptedHand hand = scripted_hand(10, {written(), timeout(), written()});
    ASSERT_TRUE(reset_default_gesture(hand.ctx, 1).ok());
    EXPECT_FALSE(reset_default_settings(hand.ctx, 1).ok());  // one attempt
    // The gesture reset writes the code to register 902 and the settings reset writes it to 903,
    // each as one single-register write.
    EXPECT_EQ(hand.requests(), (std::vector<std::string>{"write 902 [" + kResetCode + "]",
                                                         "write 903 [" + kResetCode + "]"}));
    CanRecorder bus;
    // 0x0CE is 206 = 1<<7 | 9<<3 | 6, the same identifier pattern as the slave-id writes, for
    // slave 1. The reply echoes the command bytes {11, 1}.
    bus.reply(CanFrame{0x0CE, {11, 1}});
    DeviceContext ctx = can_context();
    ASSERT_TRUE(reset_default_settings(ctx, 1).ok());
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0CE, {11, 1, 0, 0, 0, 0, 0, 0})});
    // On CAN 2.0 only the settings reset exists; the gesture reset returns the protocol error.
    EXPECT_EQ(reset_default_gesture(ctx, 1).error().message(),
              "Operation requires Modbus or CAN FD protocol");
}

TEST(Resets, CodeSetting) {
    // Decimal and 0x/0X hex up to 65535 are accepted. Refused: 65536 (past 16 bits), negatives, a
    // bare "0x", letters after decimal digits, the empty string and null.
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"42330", 42330},       {"0xA55A", 0xA55A},      {"0X1", 1},
        {"65535", 65535},       {"65536", std::nullopt}, {"-1", std::nullopt},
        {"0x", std::nullopt},   {"12ab", std::nullopt},  {"", std::nullopt},
        {nullptr, std::nullopt}};
    // A null text is printed as "null" so the stream never receives a null char pointer.
    for (auto [text, code] : cases)
        EXPECT_EQ(reset_confirm_code_from_value(text), code) << (text ? text : "null");
    // The other forms the settings table names: white space before the digits, then a sign; a
    // second "0x" after the first.
    const std::pair<const char*, std::optional<uint16_t>> other_forms[] = {
        {" 42", 42},
        {"\t42", 42},
        {"0x A55A", 0xA55A},
        {" +5", 5},
        {" -0", 0},
        {" -1", std::nullopt},
        {"0x0x12", 0x12},
        {"+5", std::nullopt},
        {"0x+5", std::nullopt},
        {" 0x12", std::nullopt},
        {"42 ", std::nullopt},
    };
    // White space then a sign is accepted, with " -0" giving 0 and " -1" refused. A sign with no
    // leading space, or a sign after "0x", is refused. Space after "0x" is accepted, but space
    // before "0x" and trailing space are not.
    for (auto [text, code] : other_forms)
        EXPECT_EQ(reset_confirm_code_from_value(text), code) << "\"" << text << "\"";
}

}  // namespace
}  // namespace velmo::hand
