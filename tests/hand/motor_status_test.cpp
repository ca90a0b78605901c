// Motor status: the register block and the four CAN 2.0 reads, decoded into one
// record, with the scaling of each wire and generation.
#include "hand/motor_status.h"

#include <gtest/gtest.h>

#include "hand/byte_conversions.h"
#include "hand/hand_test_support.h"
#include "support/log_capture.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;

// 24 registers: positions 1..6 x 50, speeds, currents, states.
std::vector<uint16_t> block() {
    // Negative speeds and currents go in as their two's-complement bit patterns, so -10 is stored
    // as 65526 and the decoder must read them back as int16_t to get -10. The last two states,
    // 0x0104 and 0x0004, both have low byte 4, outside 0..3, so both are expected to decode to
    // 255.
    return {50,
            100,
            150,
            200,
            250,
            300,  // positions
            static_cast<uint16_t>(-10),
            0,
            10,
            20,
            30,
            40,  // speeds
            5,
            static_cast<uint16_t>(-5),
            7,
            8,
            9,
            10,  // currents
            0x0000,
            0x0001,
            0x0002,
            0x0003,
            0x0104,
            0x0004};  // states
}

// Decodes the same 24-register block under several link and hardware-type pairs. Over RTU,
// hardware types 1 and 2 multiply positions, speeds and currents by ten (50 becomes 500, -10
// becomes -100). Types 3 and 10 keep the raw values, and so does type 1 over CAN FD.
TEST(MotorStatusRegisters, ScaledByGenerationAndLink) {
    // One row per configuration: hw is the hardware type given to make_rig, and the three vectors
    // are the decoded values expected from block().
    struct Case {
        const char* name;
        Link link;
        uint8_t hw;
        FingerUnitMode mode;
        std::vector<uint16_t> positions;
        std::vector<int16_t> speeds;
        std::vector<int16_t> currents;
    };
    const Case cases[] = {
        {"second generation",
         Link::Rtu,
         10,
         N,
         {50, 100, 150, 200, 250, 300},
         {-10, 0, 10, 20, 30, 40},
         {5, -5, 7, 8, 9, 10}},
        {"first generation on the RTU client",
         Link::Rtu,
         1,
         N,
         {500, 1000, 1500, 2000, 2500, 3000},
         {-100, 0, 100, 200, 300, 400},
         {50, -50, 70, 80, 90, 100}},
        {"unit mode plays no part",
         Link::Rtu,
         2,
         Ph,
         {500, 1000, 1500, 2000, 2500, 3000},
         {-100, 0, 100, 200, 300, 400},
         {50, -50, 70, 80, 90, 100}},
        {"advanced first generation",
         Link::Rtu,
         3,
         N,
         {50, 100, 150, 200, 250, 300},
         {-10, 0, 10, 20, 30, 40},
         {5, -5, 7, 8, 9, 10}},
        {"first generation over CAN FD",
         Link::CanFd,
         1,
         N,
         {50, 100, 150, 200, 250, 300},
         {-10, 0, 10, 20, 30, 40},
         {5, -5, 7, 8, 9, 10}},
    };
    // SCOPED_TRACE tags any failure with the row's name, since every row runs the same assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Rig rig = make_rig(c.link, c.hw, c.mode);
        // Slave 1 is used throughout; the slave id is checked during decoding, as the 248 case in
        // the next test shows.
        auto s = motor_status_from_registers(rig.ctx, 1, block());
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->positions, c.positions);
        EXPECT_EQ(s->speeds, c.speeds);
        EXPECT_EQ(s->currents, c.currents);
        // States are never scaled: each register keeps its low byte when it is 0..3 and becomes
        // 255 otherwise, whatever the generation or link.
        EXPECT_EQ(s->states, (std::vector<uint8_t>{0, 1, 2, 3, 255, 255}));
    }
}

// A block must hold at least 24 registers. With 23 the call fails and the message gives the count
// it saw. Extra registers are ignored, and the scaled position wraps to 16 bits.
TEST(MotorStatusRegisters, LengthAndEdgeValues) {
    testing::Rig rig = make_rig(Link::Rtu, 1);
    auto v = block();
    v.pop_back();
    auto short_block = motor_status_from_registers(rig.ctx, 1, v);
    ASSERT_FALSE(short_block.ok());
    // The error text carries the actual length, here 23 after one pop_back.
    EXPECT_EQ(short_block.error().message(), "get_motor_status: invalid values length, 23");

    v = block();
    v.push_back(0xFFFF);
    v.push_back(0xFFFF);
    auto long_block = motor_status_from_registers(rig.ctx, 1, v);
    ASSERT_TRUE(long_block.ok());
    // Two trailing 0xFFFF registers change nothing: all four vectors still come from the first 24
    // registers.
    EXPECT_EQ(long_block->positions.size(), 6u);
    EXPECT_EQ(long_block->states.size(), 6u);

    v = block();
    // The rig is hardware type 1 over RTU, so the tenfold scale applies: 7000 × 10 = 70000, and
    // 70000 − 65536 = 4464.
    v[0] = 7000;  // 70000 keeps its low 16 bits
    EXPECT_EQ(motor_status_from_registers(rig.ctx, 1, v)->positions[0], 4464);

    // Slave id 248 is refused even though the block itself is valid.
    EXPECT_FALSE(motor_status_from_registers(rig.ctx, 248, block()).ok());
}

// The register path issues exactly one input-register read of 24 registers at address 2000, with
// no retry on failure.
TEST(MotorStatusRegisters, OneReadWithoutRetry) {
    testing::Rig rig = make_rig(Link::Rtu, 10);
    // Each queued reply answers one read; with the queue empty, the next read behaves as a
    // timeout.
    rig.client->input_replies.push_back(block());
    auto s = get_motor_status(rig.ctx, 1);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->positions, (std::vector<uint16_t>{50, 100, 150, 200, 250, 300}));
    // input_reads records each read as an (address, count) pair.
    EXPECT_EQ(rig.client->input_reads, (std::vector<std::pair<uint16_t, uint16_t>>{{2000, 24}}));

    auto failed = get_motor_status(rig.ctx, 1);  // nothing queued: a timeout
    ASSERT_FALSE(failed.ok());
    // The count rises from 1 to 2, so the timed-out call made a single attempt.
    EXPECT_EQ(rig.client->input_reads.size(), 2u);  // one attempt only

    // The slave's entry is read after the block: the read happened.
    rig.client->input_replies.push_back(block());
    // The call fails, but the queued reply is consumed and the read count rises to 3. The register
    // path checks slave 248 after reading, whereas the CAN path below sends nothing for 248.
    EXPECT_FALSE(get_motor_status(rig.ctx, 248).ok());
    EXPECT_EQ(rig.client->input_reads.size(), 3u);
}

// motor_state looks only at the low byte. 0..3 pass through, anything else becomes 255, so 0x0103
// gives 3 and 0x0104 gives 255.
TEST(MotorState, LowByteAndOutOfRange) {
    EXPECT_EQ(motor_state(0), 0);
    EXPECT_EQ(motor_state(3), 3);
    EXPECT_EQ(motor_state(0x0103), 3);
    EXPECT_EQ(motor_state(4), 255);
    EXPECT_EQ(motor_state(0x0104), 255);
    EXPECT_EQ(motor_state(0xFF), 255);
}

// The four reads of a CAN 2.0 status for slave 1, each with one zero byte.
const std::vector<SentFrame> kFourReads{frame(0x0AE, {0}), frame(0x0B6, {0}), frame(0x0BE, {0}),
                                        frame(0x0C6, {0})};

// Queues one reply for each of the four status reads, in the order the reads are sent: positions,
// speeds, currents, then states.
void reply_all(CanRecorder& bus, std::vector<uint8_t> positions, std::vector<uint8_t> speeds,
               std::vector<uint8_t> currents, std::vector<uint8_t> states) {
    bus.reply(CanFrame{0x0AE, std::move(positions)});
    bus.reply(CanFrame{0x0B6, std::move(speeds)});
    bus.reply(CanFrame{0x0BE, std::move(currents)});
    bus.reply(CanFrame{0x0C6, std::move(states)});
}

// CAN 2.0 replies are eight-byte frames. Positions and states drop their first two bytes and keep
// six values. Speeds and currents keep all eight bytes as signed values. Every value except the
// states is multiplied by ten, even on hardware type 10, which the register path leaves unscaled.
TEST(MotorStatusCan, FourReadsDecodedAndScaled) {
    testing::Rig rig = make_rig(Link::Can, 10, Ph);  // the unit mode plays no part
    CanRecorder bus;
    reply_all(bus, {9, 9, 10, 20, 30, 40, 50, 100}, std::vector<uint8_t>(8, 0xFF),
              {1, 0x80, 0x7F, 0, 0, 0, 2, 3}, {9, 9, 0, 1, 2, 3, 4, 200});
    auto s = get_motor_status(rig.ctx, 1);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Bytes 10, 20, 30, 40, 50 and 100 after the two skipped bytes become 100 through 1000.
    EXPECT_EQ(s->positions, (std::vector<uint16_t>{100, 200, 300, 400, 500, 1000}));
    // Each 0xFF byte read as signed is -1, and -1 × 10 gives -10 in all eight slots.
    EXPECT_EQ(s->speeds, std::vector<int16_t>(8, -10));
    // 0x80 is -128 as a signed byte and gives -1280; 0x7F is 127 and gives 1270.
    EXPECT_EQ(s->currents, (std::vector<int16_t>{10, -1280, 1270, 0, 0, 0, 20, 30}));
    // After the first two bytes, states 0..3 pass through, while 4 and 200 both become 255.
    EXPECT_EQ(s->states, (std::vector<uint8_t>{0, 1, 2, 3, 255, 255}));
    // Each of the four reads goes out as a one-byte zero payload.
    EXPECT_EQ(bus.sent(), kFourReads);
    // Every receive the decoder made used flag 1.
    for (const auto& r : bus.receives()) EXPECT_EQ(r.flag, 1);
}

// Length checks come after all four reads. A seven-byte position reply still lets the remaining
// three reads go out, and the error names the PositionRead reply and its length.
TEST(MotorStatusCan, ShortReplyFailsAfterAllFourReads) {
    testing::Rig rig = make_rig(Link::Can, 10);
    CanRecorder bus;
    reply_all(bus, {0, 0, 1, 2, 3, 4, 5}, std::vector<uint8_t>(8, 0), std::vector<uint8_t>(8, 0),
              std::vector<uint8_t>(8, 0));
    auto s = get_motor_status(rig.ctx, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "get_motor_status: invalid PositionRead reply length, 7");
    EXPECT_EQ(bus.sent(), kFourReads);
}

// Only the position reply is queued. The speed read gets no answer, the call stops there, and the
// current and state reads are never sent, so just two frames go out.
TEST(MotorStatusCan, MissingReplyEndsAtOnce) {
    testing::Rig rig = make_rig(Link::Can, 10);
    CanRecorder bus;
    bus.reply(CanFrame{0x0AE, std::vector<uint8_t>(8, 0)});
    auto s = get_motor_status(rig.ctx, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "send_can_cmd, no response data\xEF\xBC\x8C"
              "can_id: 0, cmd: SpeedRead");
    EXPECT_EQ(bus.sent().size(), 2u);
}

// Two different range checks both fail before anything is sent. 248 has no slave entry (0..=247),
// while 17 has an entry but no CAN 2.0 identifier (0..=15).
TEST(MotorStatusCan, SlaveIdsWithoutEntryOrIdentifierSendNothing) {
    testing::Rig rig = make_rig(Link::Can, 10);
    CanRecorder bus;
    auto no_entry = get_motor_status(rig.ctx, 248);
    ASSERT_FALSE(no_entry.ok());
    EXPECT_EQ(no_entry.error().message(), "Slave id 248 is out of range (0..=247)");
    auto aliased = get_motor_status(rig.ctx, 17);
    ASSERT_FALSE(aliased.ok());
    EXPECT_EQ(aliased.error().message(), "CAN 2.0 slave id 17 is out of range (0..=15)");
    EXPECT_TRUE(bus.sent().empty());
}

// One line is logged per CAN status read, and it holds the raw frame bytes: all eight of each
// reply, before any skipping, sign handling or scaling. The current byte 255 appears as 255, not
// as -10.
TEST(MotorStatusCan, LogsTheRawReplies) {
    LogCapture logs;
    testing::Rig rig = make_rig(Link::Can, 10);
    {
        CanRecorder bus;
        reply_all(bus, {0, 0, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8},
                  {255, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1});
        ASSERT_TRUE(get_motor_status(rig.ctx, 1).ok());
    }
    std::vector<std::string> lines;
    // Only records under the motor_status target are kept, so log lines from other layers do not
    // affect the comparison.
    for (const auto& r : logs.records())
        if (r.target == "qz_velmo_sdk::velmo::api::motor_status") lines.push_back(r.message);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "create_motor_status_from_can, finger_positions: [0, 0, 1, 2, 3, 4, 5, "
                         "6], finger_speeds: [1, 2, 3, 4, 5, 6, 7, 8], finger_currents: [255, 0, "
                         "0, 0, 0, 0, 0, 0], finger_states: [0, 0, 0, 0, 0, 0, 0, 1]"});
}

// For contexts without a usable status wire, the call fails without touching the CAN bus. An
// automatic-link context gets the generic protocol error, while an EtherCAT context fails because
// its process-data loop is not running.
TEST(MotorStatus, WireErrorPerContextKind) {
    // (A protobuf context takes its own wire: protobuf_operations_test.)
    for (Link link : {Link::Auto, Link::EtherCat}) {
        SCOPED_TRACE(testing::link_name(link));
        testing::Rig rig = make_rig(link);
        CanRecorder bus;
        auto s = get_motor_status(rig.ctx, 1);
        ASSERT_FALSE(s.ok());
        // An EtherCAT context has its wire; with no process-data loop it fails at once.
        EXPECT_EQ(s.error().message(), link == Link::EtherCat
                                           ? "EtherCAT process-data loop is not running"
                                           : "Operation requires Modbus or CAN FD protocol");
        EXPECT_TRUE(bus.sent().empty());
    }
}

// le_bytes_to_u16s pairs bytes low byte first and drops an odd trailing byte: five bytes give two
// values, and 0x7F is lost. widen_bytes_to_u16s turns each byte into its own value.
TEST(ByteConversions, LittleEndianPairsAndWidening) {
    const std::vector<uint8_t> bytes{0x34, 0x12, 0xFF, 0x00, 0x7F};
    EXPECT_EQ(le_bytes_to_u16s(bytes), (std::vector<uint16_t>{0x1234, 0x00FF}));
    EXPECT_EQ(le_bytes_to_u16s({}), std::vector<uint16_t>{});
    EXPECT_EQ(widen_bytes_to_u16s(bytes), (std::vector<uint16_t>{0x34, 0x12, 0xFF, 0x00, 0x7F}));
}

}  // namespace
}  // namespace velmo::hand
