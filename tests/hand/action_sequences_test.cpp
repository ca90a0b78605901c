// Action sequences and factory backlash: the exact register writes, the row
// checks and refused upload ids before anything is sent, a failing row, any id
// run as given.
#include "hand/action_sequences.h"

#include <gtest/gtest.h>

#include "hand/config_test_support.h"
#include "hand/factory_backlash.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using log::Level;

// Log target of the upload's refusal lines; the refusal cases read only records under it, so lines
// from other targets can neither satisfy nor break them.
constexpr const char* kAction = "qz_velmo_sdk::velmo::api::action";

// Each value is r * 100 + i, so no two rows are equal and a row written twice or out of order
// shows in the request list; with at most three rows of 27 the values stay far below the uint16_t
// limit.
ActionSequenceRows rows_of(size_t count, size_t length) {
    ActionSequenceRows rows;
    for (size_t r = 0; r < count; ++r) {
        std::vector<uint16_t> row(length);
        for (size_t i = 0; i < length; ++i) row[i] = static_cast<uint16_t>(r * 100 + i);
        rows.push_back(row);
    }
    return rows;
}

// Request text the scripted hand records for a whole row written at register 1100, for example
// "write 1100 [0, 1, 2]".
std::string row_text(const std::vector<uint16_t>& row) {
    return fmt::format("write 1100 [{}]", fmt::join(row, ", "));
}

// Type 1 rows hold 20 values. The upload writes 0x0100 | id to 1098 (268 for id 12), the row count
// to 1099, each row to 1100 in order, then 0x0200 | id (524) to 1098; six outcomes cover exactly
// these writes.
TEST(ActionUpload, ThreeRowsOnAFirstGenerationHand) {
    const ActionSequenceRows rows = rows_of(3, 20);
    ScriptedHand hand = scripted_hand(1, std::vector<RegistersOutcome>(6, written()));
    ASSERT_TRUE(transfer_action_sequence(hand.ctx, 1, 12, rows).ok());
    EXPECT_EQ(hand.requests(),
              (std::vector<std::string>{"write 1098 [268]", "write 1099 [3]", row_text(rows[0]),
                                        row_text(rows[1]), row_text(rows[2]), "write 1098 [524]"}));
}

// An empty request list in every case shows that row length, id range and slave id are all checked
// before the first write. A wrong length logs one error line whichever row is short; ids 0 and 31
// log one warn line instead.
TEST(ActionUpload, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        uint8_t hw;
        uint8_t id;
        ActionSequenceRows rows;
        const char* error_line;
    };
    const Case cases[] = {
        {"27 values on type 1", 1, 2, rows_of(2, 27),
         "Each sequence must have exactly 20 elements"},
        {"20 values on type 10", 10, 2, rows_of(1, 20),
         "Each sequence must have exactly 27 elements"},
        {"second row short",
         3,
         2,
         {rows_of(1, 27)[0], std::vector<uint16_t>(26)},
         "Each sequence must have exactly 27 elements"},
        {"id 0", 10, 0, rows_of(1, 27), nullptr},
        {"id 31", 10, 31, rows_of(1, 27), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedHand hand = scripted_hand(c.hw, std::vector<RegistersOutcome>(6, written()));
        EXPECT_FALSE(transfer_action_sequence(hand.ctx, 1, c.id, c.rows).ok());
        EXPECT_TRUE(hand.requests().empty());
        if (c.error_line)
            EXPECT_EQ(messages_of(log, Level::Error, kAction),
                      std::vector<std::string>{c.error_line});
        else
            EXPECT_EQ(messages_of(log, Level::Warn, kAction).size(), 1u);
    }
    // A slave id of 248 is also refused, with no outcomes scripted and nothing requested.
    ScriptedHand hand = scripted_hand(10);
    EXPECT_FALSE(transfer_action_sequence(hand.ctx, 248, 2, rows_of(1, 27)).ok());
    EXPECT_TRUE(hand.requests().empty());
}

// Row 1 times out, is sent once more and times out again, so the upload stops there: row 2 and the
// closing 1098 write never go out. The opening write is 0x0100 | 30, that is 286.
TEST(ActionUpload, FailingRowLeavesNoFinish) {
    const ActionSequenceRows rows = rows_of(3, 27);
    ScriptedHand hand = scripted_hand(10, {written(), written(), written(), timeout(), timeout()});
    EXPECT_FALSE(transfer_action_sequence(hand.ctx, 1, 30, rows).ok());
    EXPECT_EQ(hand.requests(),
              (std::vector<std::string>{"write 1098 [286]", "write 1099 [3]", row_text(rows[0]),
                                        row_text(rows[1]), row_text(rows[1])}));
}

// An empty list still opens and closes the upload (261 and 517 for id 5) around a count of 0. A
// CAN context has no registers: the upload fails with a message other than the protocol one and
// puts no frame on the bus.
TEST(ActionUpload, EmptyListAndNoRegisters) {
    ScriptedHand hand = scripted_hand(10, {written(), written(), written()});
    ASSERT_TRUE(transfer_action_sequence(hand.ctx, 1, 5, {}).ok());
    EXPECT_EQ(hand.requests(),
              (std::vector<std::string>{"write 1098 [261]", "write 1099 [0]", "write 1098 [517]"}));
    CanRecorder bus;
    DeviceContext can = can_context();
    auto r = transfer_action_sequence(can, 1, 5, rows_of(1, 27));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message(), "Operation requires Modbus or CAN FD protocol");
    EXPECT_TRUE(bus.sent().empty());
}

// A run is one write of 0x0600 | id to 1098 over Modbus, and one frame to 0x0CE carrying 22 and
// the id, padded to eight bytes, over CAN 2.0. Over Protobuf nothing is sent, yet the call
// succeeds and logs an info line.
TEST(ActionRun, EachWire) {
    ScriptedHand hand = scripted_hand(10, {written()});
    ASSERT_TRUE(run_action_sequence(hand.ctx, 1, 2).ok());
    EXPECT_EQ(hand.requests(), std::vector<std::string>{"write 1098 [1538]"});  // 0x0602

    CanRecorder bus;
    bus.reply(CanFrame{0x0CE, {22, 2}});
    DeviceContext can = can_context();
    ASSERT_TRUE(run_action_sequence(can, 1, 2).ok());
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0CE, {22, 2, 0, 0, 0, 0, 0, 0})});

    LogCapture log;
    Rig pb = make_rig(Link::Protobuf);
    EXPECT_TRUE(run_action_sequence(pb.ctx, 1, 2).ok());
    EXPECT_TRUE(log.contains(
        Level::Info, "run_action_sequence: Protobuf protocol does not support action sequences"));
}

// Running a gesture overwrites nothing, so an id outside the thirty named ones
// (0, which a hand may read as stop, or one a hand with more gestures knows)
// goes out as given on both wires; only the upload refuses such ids.
TEST(ActionRun, AnyIdIsSentAsGiven) {
    const uint8_t ids[] = {0, 31, 200, 255};
    for (uint8_t id : ids) {
        SCOPED_TRACE(int(id));
        LogCapture log;
        ScriptedHand hand = scripted_hand(10, {written()});
        ASSERT_TRUE(run_action_sequence(hand.ctx, 1, id).ok());
        EXPECT_EQ(hand.requests(),
                  std::vector<std::string>{"write 1098 [" + std::to_string(0x0600 | id) + "]"});
        EXPECT_TRUE(log.contains(Level::Info, "run_action_sequence: " + std::to_string(id)));
        EXPECT_TRUE(messages_of(log, Level::Warn, kAction).empty());

        CanRecorder bus;
        bus.reply(CanFrame{0x0CE, {22, id}});
        DeviceContext can = can_context();
        ASSERT_TRUE(run_action_sequence(can, 1, id).ok());
        EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0CE, {22, id, 0, 0, 0, 0, 0, 0})});
    }
}

// Backlash sits in six holding registers from 980; a self check writes the finger id to 986. The
// five-value set and finger id 6 fail before any request, so only three requests are recorded.
// Every other wire fails with the protocol message and sends no frame.
TEST(Backlash, RegistersOnly) {
    ScriptedHand hand = scripted_hand(10, {values({1, 2, 3, 4, 5, 6}), written(), written()});
    EXPECT_EQ(factory_get_backlash(hand.ctx, 1).value(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    const uint16_t six[] = {9, 8, 7, 6, 5, 4};
    ASSERT_TRUE(factory_set_backlash(hand.ctx, 1, six).ok());
    EXPECT_EQ(factory_set_backlash(hand.ctx, 1, std::span(six, 5)).error().message(),
              "backlash values must have 6 elements");
    ASSERT_TRUE(factory_backlash_self_check(hand.ctx, 1, 5).ok());
    EXPECT_EQ(factory_backlash_self_check(hand.ctx, 1, 6).error().message(),
              "finger_id must be 0-5, got 6");
    EXPECT_EQ(hand.requests(),
              (std::vector<std::string>{"read holding 980 x6", "write 980 [9, 8, 7, 6, 5, 4]",
                                        "write 986 [5]"}));
    for (Link link : {Link::Can, Link::Protobuf, Link::EtherCat}) {
        CanRecorder bus;
        Rig rig = make_rig(link);
        EXPECT_EQ(factory_get_backlash(rig.ctx, 1).error().message(),
                  "Operation requires Modbus or CAN FD protocol");
        // The wire is tested before the count.
        EXPECT_EQ(factory_set_backlash(rig.ctx, 1, std::span(six, 5)).error().message(),
                  "Operation requires Modbus or CAN FD protocol");
        EXPECT_TRUE(bus.sent().empty());
    }
}

}  // namespace
}  // namespace velmo::hand
