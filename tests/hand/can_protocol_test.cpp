// The CAN 2.0 command protocol: identifiers, the four exchanges with their
// frames, reply checks, error texts and log lines, and the reboot frame.
#include "hand/can_protocol.h"

#include <gtest/gtest.h>

#include "hand/hand_test_support.h"
#include "support/log_capture.h"
#include "transport/can/frame_join_cases.h"

namespace velmo::hand {
namespace {

using log::Level;
using testing::CanRecorder;
using testing::expect_frame_joins;
using testing::frame;
using testing::FrameJoinCase;
using testing::LogCapture;
using testing::ReceiveCall;
using testing::SentFrame;

// Log target of the CAN exchanges; the log tests compare only its debug lines.
constexpr const char* kCanComm = "qz_velmo_sdk::velmo::api::can_comm";

// Keeps, in logged order, the messages of debug records under kCanComm, dropping other levels and
// targets so each test sees just the exchange lines.
std::vector<std::string> can_comm_debug(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == Level::Debug && r.target == kCanComm) out.push_back(r.message);
    return out;
}

// The identifier puts the slave in bits 7 to 10, the command in bits 3 to 6 and the target in bits
// 0 to 2: for slave 15, TouchSensorRead and target 7, 15 << 7 is 0x780, the command adds 0x68 and
// the target 7, giving 0x7EF.
TEST(CanIdentifier, PacksSlaveCommandAndTarget) {
    struct Case {
        uint8_t slave;
        CanCommand command;
        uint8_t target;
        uint32_t id;
    };
    const Case cases[] = {
        {1, CanCommand::ParamRead, 6, 0x0D6},  // 0x80 | 0x50 | 6
        {2, CanCommand::Position, 0, 0x108},   // one-finger position of the thumb
        {1, CanCommand::Speed, 6, 0x096},      // whole-hand speeds
        {1, CanCommand::PositionWithDuration, 0, 0x0E0},
        {1, CanCommand::PositionWithDuration, 6, 0x0E6},
        {1, CanCommand::ParamConfig, 6, 0x0CE},
        {0, CanCommand::PositionRead, 6, 0x02E},
        {15, CanCommand::TouchSensorRead, 7, 0x7EF},  // every field at its widest
    };
    for (const Case& c : cases) {
        auto id = can_identifier(c.slave, c.command, c.target);
        ASSERT_TRUE(id.ok()) << id.error().message();
        EXPECT_EQ(*id, c.id) << int(c.slave) << " " << display_name(c.command);
    }
}

// Only four bits of the slave id fit: 17 would address slave 1. Refused instead.
TEST(CanIdentifier, RefusesSlaveIdsThatWouldAddressAnotherHand) {
    for (uint8_t slave : {16, 17, 31, 247, 255}) {
        auto id = can_identifier(slave, CanCommand::ParamRead, 6);
        ASSERT_FALSE(id.ok()) << int(slave);
        EXPECT_EQ(id.error().message(),
                  fmt::format("CAN 2.0 slave id {} is out of range (0..=15)", slave));
    }
    // Target 8 needs a fourth bit, so it is refused too.
    EXPECT_FALSE(can_identifier(1, CanCommand::Position, 8).ok());

    // The three exchanges, the byte write and the reboot all check the slave id before sending, so
    // none of them puts a frame on the bus.
    CanRecorder bus;
    EXPECT_FALSE(get_can_params(17, CanParam::LedSwitch).ok());
    EXPECT_FALSE(send_can_cmd(17, CanCommand::PositionRead, 6).ok());
    EXPECT_FALSE(get_can_multi_frames(17, MultiFrameReadType::FirmwareVersion).ok());
    EXPECT_FALSE(set_can_param_u8(17, CanParam::LedSwitch, 1).ok());
    EXPECT_FALSE(send_can_reboot(17).ok());
    EXPECT_TRUE(bus.sent().empty());
}

// Only bytes 1 to 14, 16 to 22 and 32 to 34 convert to the parameter of the same value; every
// other byte, including 0, 15 and 23 to 31, becomes Unknown.
TEST(CanParamName, ListedAddressesKeepTheirNameOthersAreUnknown) {
    for (int a = 0; a < 256; ++a) {
        const bool listed = (a >= 1 && a <= 14) || (a >= 16 && a <= 22) || (a >= 32 && a <= 34);
        const CanParam p = can_param_from_byte(static_cast<uint8_t>(a));
        EXPECT_EQ(p, listed ? static_cast<CanParam>(a) : CanParam::Unknown) << a;
    }
}

// A parameter read sends the address byte (8 for LedSwitch) padded to eight bytes and waits once
// under the same identifier. A reply counts only if its identifier matches and its first byte
// echoes the address; the value is every byte after it, possibly none. No frame reports can_id 0,
// a frame without data reports its identifier in bare hex, and a mismatched identifier is refused
// even when it is 0 and the data look right.
TEST(GetCanParams, ExchangesOneFrameEach) {
    struct Case {
        const char* name;
        std::optional<CanFrame> reply;
        std::optional<std::vector<uint8_t>> value;
        std::string error;
    };
    const Case cases[] = {
        {"value", CanFrame{0x0D6, {8, 1}}, std::vector<uint8_t>{1}, ""},
        {"address only", CanFrame{0x0D6, {8}}, std::vector<uint8_t>{}, ""},
        {"long value", CanFrame{0x0D6, {8, 1, 2, 3}}, std::vector<uint8_t>{1, 2, 3}, ""},
        {"other address", CanFrame{0x0D6, {9, 1}}, std::nullopt,
         "get_can_params: address mismatch, expected: 8, got: 9"},
        {"nothing", std::nullopt, std::nullopt,
         "get_can_params: no response data, can_id: 0, address: LedSwitch"},
        {"id without data", CanFrame{0x0D6, {}}, std::nullopt,
         "get_can_params: no response data, can_id: D6, address: LedSwitch"},
        // The first byte matches, but the frame answers the hand's multi-frame
        // read (0x0DE), not this parameter read.
        {"other identifier", CanFrame{0x0DE, {8, 1}}, std::nullopt,
         "Reply from can_id 0xDE, expected 0xD6"},
        {"identifier 0 with data", CanFrame{0, {8, 1}}, std::nullopt,
         "Reply from can_id 0x0, expected 0xD6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanRecorder bus;
        if (c.reply) bus.reply(*c.reply);
        auto value = get_can_params(1, CanParam::LedSwitch);
        EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0D6, {8, 0, 0, 0, 0, 0, 0, 0})});
        EXPECT_EQ(bus.receives(), (std::vector<ReceiveCall>{{1, 0x0D6, 1}}));
        if (c.value) {
            ASSERT_TRUE(value.ok()) << value.error().message();
            EXPECT_EQ(*value, *c.value);
        } else {
            ASSERT_FALSE(value.ok());
            EXPECT_EQ(value.error().message(), c.error);
        }
    }
}

// The reply is logged before its address is compared, naming the echoed byte as a parameter, so
// the refused reply starting with the unlisted 15 appears as Unknown.
TEST(GetCanParams, LogsTheReplyWithTheEchoedAddressByName) {
    LogCapture logs;
    {
        CanRecorder bus;
        bus.reply(CanFrame{0x0D6, {8, 1}});
        ASSERT_TRUE(get_can_params(1, CanParam::LedSwitch).ok());
        bus.reply(CanFrame{0x0D6, {15, 1}});
        ASSERT_FALSE(get_can_params(1, CanParam::LedSwitch).ok());
    }
    EXPECT_EQ(
        can_comm_debug(logs),
        (std::vector<std::string>{"get_can_params, resp_can_id: 0xD6, LedSwitch, data: [8, 1]",
                                  "get_can_params, resp_can_id: 0xD6, Unknown, data: [15, 1]"}));
}

// A parameter write puts the address (12 here) first, then up to seven data bytes, pads with zeros
// to eight, and waits once under the same identifier.
TEST(SetCanParams, PadsTheDataToOneFrame) {
    struct Case {
        std::vector<uint8_t> data;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {{}, {12, 0, 0, 0, 0, 0, 0, 0}},
        {{0xE8, 0x03}, {12, 0xE8, 0x03, 0, 0, 0, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7}, {12, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        CanRecorder bus;
        bus.reply(CanFrame{0x0CE, {0}});  // any reply with data will do
        ASSERT_TRUE(set_can_params(1, CanParam::LockCurrentThumbAux, c.data).ok());
        EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0CE, c.payload)});
        EXPECT_EQ(bus.receives(), (std::vector<ReceiveCall>{{1, 0x0CE, 1}}));
    }
}

// Eight data bytes do not fit beside the address byte, so they are refused before anything is
// sent.
TEST(SetCanParams, RefusesMoreThanSevenBytesAndNeedsAReply) {
    CanRecorder bus;
    const std::vector<uint8_t> eight(8, 1);
    auto refused = set_can_params(1, CanParam::TurboParam, eight);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "data length must be <= 7");
    EXPECT_TRUE(bus.sent().empty());

    // Slave 3 gives 0x1CE (3 << 7 is 0x180, plus 0x4E), and the frame goes out before the missing
    // reply is reported.
    auto silent = set_can_param_u8(3, CanParam::LedSwitch, 1);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().message(),
              "set_can_params: no response data, can_id: 0, address: LedSwitch");
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x1CE, {8, 1, 0, 0, 0, 0, 0, 0}, 3)});

    // A frame under another identifier is not the hand's confirmation.
    bus.reply(CanFrame{0x1D6, {8, 1}});
    // 0x1D6 is slave 3's parameter-read identifier (0x180 | 0x50 | 6), so the write does not take
    // it as its reply.
    auto stray = set_can_param_u8(3, CanParam::LedSwitch, 1);
    ASSERT_FALSE(stray.ok());
    EXPECT_EQ(stray.error().message(), "Reply from can_id 0x1D6, expected 0x1CE");
}

// The request line shows all eight padded bytes; the reply line only the bytes received.
TEST(SetCanParams, LogsTheWholePayloadAndTheReply) {
    LogCapture logs;
    {
        CanRecorder bus;
        bus.reply(CanFrame{0x0CE, {8, 1}});
        ASSERT_TRUE(set_can_param_u8(1, CanParam::LedSwitch, 1).ok());
    }
    EXPECT_EQ(can_comm_debug(logs),
              (std::vector<std::string>{
                  "set_can_params, slave_id: 1, address: LedSwitch, data: [8, 1, 0, 0, 0, 0, 0, 0]",
                  "set_can_params, resp_can_id: 0xCE, data: [8, 1]"}));
}

// A command sends a single unpadded zero byte and returns every reply byte as it came, with no
// check on the first byte.
TEST(SendCanCmd, SendsOneZeroByteAndReturnsTheWholeReply) {
    LogCapture logs;
    CanRecorder bus;
    bus.reply(CanFrame{0x0AE, {0, 0, 10, 20, 30, 40, 50, 60}});
    auto reply = send_can_cmd(1, CanCommand::PositionRead, 6);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, (std::vector<uint8_t>{0, 0, 10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0AE, {0})});
    EXPECT_EQ(bus.receives(), (std::vector<ReceiveCall>{{1, 0x0AE, 1}}));
    EXPECT_EQ(can_comm_debug(logs),
              std::vector<std::string>{"send_can_cmd, cmd: PositionRead, resp_can_id: 0xAE, data: "
                                       "[0, 0, 10, 20, 30, 40, 50, 60]"});

    // With no reply scripted the command fails, reporting can_id 0 and the command by name.
    auto silent = send_can_cmd(1, CanCommand::StateRead, 6);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().message(),
              "send_can_cmd, no response data\xEF\xBC\x8C"
              "can_id: 0, cmd: StateRead");
}

// A chunk is eight bytes: an address, a length byte whose bit 0x80 marks the last chunk and whose
// low bits tell how many of its six data bytes count, then the data. Joining stops after the last
// chunk, drops bytes past the length, needs a reply length that is a multiple of eight, refuses a
// length of 7 in any chunk, and requires each later chunk to carry the first chunk's address.
TEST(MultiFrames, JoinsTheChunksOfOneReply) {
    const FrameJoinCase cases[] = {
        {"last chunk first",
         {2, 0x86, 'Q', 'Z', 'V', 'B', 'R', '2', 2, 0x82, 'x', 'y', 0, 0, 0, 0},
         std::vector<uint8_t>{'Q', 'Z', 'V', 'B', 'R', '2'},
         ""},
        {"two chunks",
         {1, 0x06, 'V', '2', '.', '3', '.', '1', 1, 0x81, '0', 9, 9, 9, 9, 9},
         std::vector<uint8_t>{'V', '2', '.', '3', '.', '1', '0'},
         ""},
        // Without a last chunk the join runs to the end of the reply.
        {"no last chunk",
         {1, 0x02, 'a', 'b', 0, 0, 0, 0, 1, 0x01, 'c', 0, 0, 0, 0, 0},
         std::vector<uint8_t>{'a', 'b', 'c'},
         ""},
        {"one chunk, not the last",
         {2, 0x06, '4', '0', '5', '0', '0', '1'},
         std::vector<uint8_t>{'4', '0', '5', '0', '0', '1'},
         ""},
        {"empty last chunk", {1, 0x80, 0, 0, 0, 0, 0, 0}, std::vector<uint8_t>{}, ""},
        {"first address not compared",
         {9, 0x81, 'z', 0, 0, 0, 0, 0},
         std::vector<uint8_t>{'z'},
         ""},
        {"12 bytes",
         {1, 0x86, 1, 2, 3, 4, 5, 6, 1, 0x81, 7, 0},
         std::nullopt,
         "Invalid data length for multi-frame read"},
        {"length 7", {1, 0x07, 1, 2, 3, 4, 5, 6}, std::nullopt, "Invalid length field in chunk: 7"},
        {"later length 7",
         {1, 0x06, 1, 2, 3, 4, 5, 6, 1, 0x87, 1, 2, 3, 4, 5, 6},
         std::nullopt,
         "Invalid length field in chunk: 7"},
        {"other address",
         {1, 0x06, 1, 2, 3, 4, 5, 6, 2, 0x81, 7, 0, 0, 0, 0, 0},
         std::nullopt,
         "Unexpected address in chunk: 2, expected: 1"},
    };
    // Each case goes through this lambda, which keeps only the joined data and passes errors on.
    expect_frame_joins(cases, [](const auto& r) -> Result<std::vector<uint8_t>> {
        VELMO_TRY(MultiFrameChunks joined, join_multi_frame_chunks(r));
        return std::move(joined.data);
    });
}

// chunks counts those read up to and including the flagged one; an empty reply joins to nothing
// without an error.
TEST(MultiFrames, TellsWhetherTheLastChunkCameAndHowManyWereRead) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        size_t chunks;
        bool last_seen;
    };
    const Case cases[] = {
        {"last first: the rest unread", {2, 0x81, 'a', 0, 0, 0, 0, 0, 2, 0x81, 'b', 0, 0, 0, 0, 0},
         1, true},
        {"last second", {2, 0x01, 'a', 0, 0, 0, 0, 0, 2, 0x81, 'b', 0, 0, 0, 0, 0}, 2, true},
        {"none has it", {2, 0x01, 'a', 0, 0, 0, 0, 0, 2, 0x01, 'b', 0, 0, 0, 0, 0}, 2, false},
        {"nothing", {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = join_multi_frame_chunks(c.reply);
        ASSERT_TRUE(joined.ok()) << joined.error().message();
        EXPECT_EQ(joined->chunks, c.chunks);
        EXPECT_EQ(joined->last_seen, c.last_seen);
    }
}

// A hand whose firmware never sets the last-chunk flag: the read ends when the
// chunks run out, with the data of every chunk, and says so at warn level.
TEST(MultiFrames, AReplyWithoutALastChunkGivesWhatCameAndAWarnLine) {
    struct Case {
        const char* name;
        MultiFrameReadType type;
        std::vector<uint8_t> reply;
        std::string text;
        std::vector<std::string> warns;
    };
    const Case cases[] = {
        {"serial number in three chunks, none the last",
         MultiFrameReadType::SerialNumber,
         {2, 6, 'V', 'H', '2', '4', '0', '5', 2, 6, '0', '0', '1', '2', '3', '4', 2, 2, '5', '6',
          0, 0, 0, 0},
         "VH240500123456",
         {"get_can_multi_frames: reply ended without its last-chunk flag, 3 chunk(s) joined as "
          "they came, can_id: 0xDE, read_type: SerialNumber"}},
        {"firmware version in one chunk, not the last",
         MultiFrameReadType::FirmwareVersion,
         {1, 5, 'V', '2', '.', '1', '0', 0},
         "V2.10",
         {"get_can_multi_frames: reply ended without its last-chunk flag, 1 chunk(s) joined as "
          "they came, can_id: 0xDE, read_type: FirmwareVersion"}},
        {"with its last chunk: no warn line",
         MultiFrameReadType::SerialNumber,
         {2, 6, 'V', 'H', '2', '4', '0', '5', 2, 0x82, '0', '1', 0, 0, 0, 0},
         "VH240501",
         {}},
    };
    // The warn line gives the number of chunks joined and the identifier in hex; a reply with a
    // flagged last chunk logs none.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        CanRecorder bus;
        bus.reply(CanFrame{0x0DE, c.reply});
        auto text = get_can_multi_frames(1, c.type);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(std::string(text->begin(), text->end()), c.text);
        EXPECT_EQ(logs.messages(Level::Warn), c.warns);
    }
}

// The request carries the read type byte padded to eight and waits under 0x0DE with 0 as the last
// receive argument, where single-frame exchanges pass 1; the whole reply is logged in decimal, so
// the flagged length 0x81 shows as 129.
TEST(MultiFrames, AsksForARunOfFrames) {
    LogCapture logs;
    CanRecorder bus;
    bus.reply(
        CanFrame{0x0DE, {1, 0x06, 'V', '2', '.', '3', '.', '1', 1, 0x81, '0', 0, 0, 0, 0, 0}});
    auto text = get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(std::string(text->begin(), text->end()), "V2.3.10");
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0DE, {1, 0, 0, 0, 0, 0, 0, 0})});
    EXPECT_EQ(bus.receives(), (std::vector<ReceiveCall>{{1, 0x0DE, 0}}));
    EXPECT_EQ(can_comm_debug(logs),
              std::vector<std::string>{"get_can_multi_frames, resp_can_id: 0xDE, data: [1, 6, 86, "
                                       "50, 46, 51, 46, 49, 1, 129, 48, 0, 0, 0, 0, 0]"});

    // The scripted reply is used up, so a second read gets no frame and reports can_id 0 with the
    // read type by name.
    auto silent = get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().message(),
              "get_can_multi_frames: no response data, can_id: 0, read_type: FirmwareVersion");
}

// The read type is the request's first byte: 1 firmware version, 2 serial
// number (a serial-number request carrying 0 gets no answer from the hand).
TEST(MultiFrames, ReadTypeByteOnTheWireAndItsNameInTheLog) {
    struct Case {
        MultiFrameReadType type;
        uint8_t byte;
        const char* name;
    };
    // No reply is scripted, so the request byte and the name in the error come from the read type
    // alone.
    for (const Case& c : {Case{MultiFrameReadType::FirmwareVersion, 1, "FirmwareVersion"},
                          Case{MultiFrameReadType::SerialNumber, 2, "SerialNumber"}}) {
        CanRecorder bus;
        auto none = get_can_multi_frames(1, c.type);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0DE, {c.byte, 0, 0, 0, 0, 0, 0, 0})});
        EXPECT_EQ(
            none.error().message(),
            std::string("get_can_multi_frames: no response data, can_id: 0, read_type: ") + c.name);
    }
}

// A send failure reaches the caller with its own message, and no reply is awaited after it.
TEST(CanFrames, SendErrorsPassUnchangedAndNothingIsAwaited) {
    CanRecorder bus;
    bus.fail_sends("adapter unplugged");
    auto read = get_can_params(1, CanParam::SkuType);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "adapter unplugged");
    EXPECT_TRUE(bus.receives().empty());
}

// With no CanRecorder in place, the CAN registry's error passes to the caller unchanged.
TEST(CanFrames, WithoutBackEndOrHostCallbackTheRegistryErrorPasses) {
    auto read = get_can_params(1, CanParam::SkuType);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "CAN TX callback not set");
}

// The reboot uses the parameter-write identifier of slave 14 (0x700 plus 0x4E gives 0x74E) and
// sends the two bytes {7, 1} without padding.
TEST(CanReboot, SendsExactlyTwoBytesAndAwaitsNothing) {
    CanRecorder bus;
    ASSERT_TRUE(send_can_reboot(14).ok());
    EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x74E, {7, 1}, 14)});
    EXPECT_TRUE(bus.receives().empty());
}

}  // namespace
}  // namespace velmo::hand
