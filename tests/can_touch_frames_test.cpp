// CAN 2.0 touch frames: the request, the run of reply frames and its
// reassembly rules, and how a finger's three joined replies become its item.
#include "touch/can_touch_frames.h"

#include <gtest/gtest.h>

#include "frame_join_cases.h"
#include "hand_test_support.h"
#include "log_capture.h"

namespace velmo::touch {
namespace {

using namespace velmo::testing;

// One reply frame: header byte, type 0xA0, six data bytes starting at `first`.
std::vector<uint8_t> reply_frame(uint8_t header, uint8_t first = 0) {
    // Byte 0 packs the run's total in its high nibble and this frame's sequence number in its low
    // nibble. The debug lines below show this for 0x21 (total 2, seq 1) and 0x32 (total 3, seq 2).
    // Byte 1 is the type that the parser logs.
    std::vector<uint8_t> f{header, 0xA0};
    for (uint8_t i = 0; i < 6; ++i) f.push_back(static_cast<uint8_t>(first + i));
    return f;
}

// Concatenates one 8-byte frame per header and keeps numbering the data bytes across frames, so
// frame k carries 6k..6k+5. A fully joined run of n frames therefore equals bytes(6n), and joining
// from frame 1 onward equals bytes(6(n-1), 6).
std::vector<uint8_t> run_of(std::initializer_list<uint8_t> headers) {
    std::vector<uint8_t> out;
    uint8_t first = 0;
    for (uint8_t h : headers) {
        auto f = reply_frame(h, first);
        out.insert(out.end(), f.begin(), f.end());
        // Wraps past 255 through the uint8_t cast; the runs here stay at three frames or fewer, so
        // bytes 0..17 at most.
        first = static_cast<uint8_t>(first + 6);
    }
    return out;
}

// Serves both as expected joined data and as raw input whose length is not a multiple of 8, such
// as 12 and 7.
std::vector<uint8_t> bytes(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

// Each case gives a run, then either its joined data or its error text. A frame whose total
// differs from the first frame's is skipped, yet it still advances the expected sequence number.
// So in 0x21, 0x32, 0x22 the last frame is expected as seq 3 and fails. A seq 1 after the start
// restarts the run, so 0x21, 0x21, 0x22 joins frames 1 and 2 into bytes 6..17. Numbering may begin
// above 1 if it climbs by one per frame, as 0x23, 0x24 does.
TEST(ReassembleTouchFrames, RulesInOrder) {
    const FrameJoinCase cases[] = {
        {"two frames in order", run_of({0x21, 0x22}), bytes(12), ""},
        {"numbering may start above 1", run_of({0x23, 0x24}), bytes(12), ""},
        {"a seq 1 later starts a new run", run_of({0x22, 0x21}), std::nullopt,
         "Incomplete frames: expected 2, got 1"},
        {"a restarted run completes", run_of({0x21, 0x21, 0x22}), bytes(12, 6), ""},
        {"a foreign total is skipped but still counts", run_of({0x21, 0x32, 0x22}), std::nullopt,
         "Frame sequence mismatch: expected 3, got 2"},
        {"a skipped frame is not joined", run_of({0x31, 0x22, 0x33}), std::nullopt,
         "Incomplete frames: expected 3, got 2"},
        {"total 0", run_of({0x01}), std::nullopt, "Incomplete frames: expected 0, got 1"},
        {"one frame missing", run_of({0x31, 0x32}), std::nullopt,
         "Incomplete frames: expected 3, got 2"},
        {"a frame too many", run_of({0x11, 0x12}), std::nullopt,
         "Incomplete frames: expected 1, got 2"},
        {"nothing received", {}, std::nullopt, "No frames received"},
        {"partial frame", bytes(12), std::nullopt,
         "Invalid frame data length: 12, must be multiple of 8"},
        {"seven bytes", bytes(7), std::nullopt,
         "Invalid frame data length: 7, must be multiple of 8"},
    };
    // The lambda hands each case's bytes to the reassembler so the shared case runner can check
    // its result.
    expect_frame_joins(cases, [](const auto& r) { return reassemble_can_touch_frames(r); });
}

// This replays the foreign-total run. Frame numbers in these lines count from 0, and the skipped
// frame still logs its parse line. The failing frame reports the sequence number it was expected
// to carry (3), not just the one it carried.
TEST(ReassembleTouchFrames, DebugLines) {
    LogCapture log;
    auto joined = reassemble_can_touch_frames(run_of({0x21, 0x32, 0x22}));
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(log.messages(log::Level::Debug),
              (std::vector<std::string>{
                  "Parsing touch frame 0: total=2, seq=1, type=0xA0, data=[00, 01, 02, 03, 04, 05]",
                  "Parsing touch frame 1: total=3, seq=2, type=0xA0, data=[06, 07, 08, 09, 0A, 0B]",
                  "Frame total mismatch at frame 1: expected 2, got 3, skipping",
                  "Parsing touch frame 2: total=2, seq=2, type=0xA0, data=[0C, 0D, 0E, 0F, 10, 11]",
                  "Frame sequence mismatch at frame 2: expected 3, got 2",
              }));
    // Clears the capture so the next check sees only the second call's lines. That call's result
    // is discarded because only its reset line matters.
    log.clear();
    (void)reassemble_can_touch_frames(run_of({0x22, 0x21}));
    EXPECT_TRUE(
        log.contains(log::Level::Debug, "Detected new frame sequence start at frame 1, resetting"));
}

// The index item takes force words in sensor triples. The words are 1..8 then 0x0109, so normals
// come from words 0, 3, 6 (1, 4, 7), tangentials from 1, 4, 7 (2, 5, 8), and directions from 2, 5,
// 8 (3, 6, 0x0109).
TEST(ParseTouchChannels, LayoutsByChannel) {
    // Force data: normal, tangential, direction of each sensor, little-endian.
    const std::vector<uint8_t> force18{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 1};
    // Three little-endian 32-bit words, 1, 2 and 0x80000003; the 0x80 shows the last byte landing
    // in the top of the third value.
    const std::vector<uint8_t> proximity12{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0x80};
    // Read as one little-endian word, 0x0304.
    const std::vector<uint8_t> status{0x04, 0x03};

    auto index = parse_can_touch_channels(2, force18, proximity12, status);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, (TouchFingerItem{1, 4, 7, 2, 5, 8, 3, 6, 0x0109, 1, 2, 0x80000003, 0x0304}));

    // Channel 0 fills force for only two sensors (12 bytes) and only the first proximity word, so
    // the third sensor's fields and the later proximity fields stay zero.
    auto thumb = parse_can_touch_channels(0, force18, proximity12, status);
    ASSERT_TRUE(thumb.ok());
    EXPECT_EQ(*thumb, (TouchFingerItem{1, 4, 0, 2, 5, 0, 3, 6, 0, 1, 0, 0, 0x0304}));
    // Pinky gets only the bytes the thumb layout reads and yields the same item, so channel 5
    // shares that layout.
    auto pinky = parse_can_touch_channels(5, std::span(force18).first(12),
                                          std::span(proximity12).first(4), status);
    EXPECT_EQ(*pinky, *thumb);
}

// Short data is logged at debug level and leaves the fields zero instead of failing. The thumb
// needs 12 force and 4 proximity bytes, and a single status byte leaves status zero as well.
TEST(ParseTouchChannels, ShortDataLeaveFieldsZero) {
    LogCapture log;
    const std::vector<uint8_t> six(6, 0x11), twelve(12, 0x22), one{9};
    auto thumb = parse_can_touch_channels(0, six, std::vector<uint8_t>(3, 1), one);
    ASSERT_TRUE(thumb.ok());
    EXPECT_EQ(*thumb, TouchFingerItem{});
    EXPECT_TRUE(log.contains(log::Level::Debug, "Thumb force_data too short: 6 bytes, need 12"));
    EXPECT_TRUE(log.contains(log::Level::Debug, "Thumb proximity_data too short: 3 bytes, need 4"));

    log.clear();
    // Index with 12 of 18 force bytes, 8 of 12 proximity bytes and no status also yields all
    // zeros, yet logs no too-short line.
    auto index = parse_can_touch_channels(2, twelve, std::vector<uint8_t>(8, 1), {});
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, TouchFingerItem{});
    EXPECT_EQ(log.messages(log::Level::Debug).size(), 1u);  // only the raw-data line

    log.clear();
    // Six force bytes leave the pinky's force zero with no too-short line. Five proximity bytes
    // are enough for the first word, 7, which is read and logged.
    auto pinky = parse_can_touch_channels(5, six, std::vector<uint8_t>{7, 0, 0, 0, 9}, one);
    ASSERT_TRUE(pinky.ok());
    EXPECT_EQ(pinky->normal1, 0);
    EXPECT_EQ(pinky->self_proximity1, 7u);
    EXPECT_EQ(log.messages(log::Level::Debug),
              (std::vector<std::string>{"Channel Pinky raw data - force(6 bytes): [11, 11, 11, "
                                        "11, 11, 11], proximity(5 bytes): [07, 00, 00, 00, 09], "
                                        "status(1 bytes): [09]",
                                        "Pinky self_proximity1=7"}));
}

// Channels 1, 6, 7 and unknown numbers are refused; the error names the channel, or prints the
// number when it has no name, as for 9.
TEST(ParseTouchChannels, ChannelsWithoutSensors) {
    for (auto [channel, name] :
         {std::pair<uint8_t, const char*>{1, "ThumbAux"}, {6, "All"}, {7, "Reserved"}, {9, "9"}}) {
        auto item = parse_can_touch_channels(channel, {}, {}, {});
        ASSERT_FALSE(item.ok());
        EXPECT_EQ(item.error().message(), std::string("Invalid channel: ") + name);
    }
}

// For slave 1 the identifier is 0xE8 plus the second argument: 0 gives 0xE8 and 5 gives 0xED. The
// request is eight bytes, with the third argument first and zeros after it. One receive call
// follows and records that same identifier.
TEST(ReadCanTouchFrames, RequestAndJoinedReply) {
    CanRecorder bus;
    bus.reply(CanFrame{0xE8, run_of({0x21, 0x22})});
    auto joined = read_can_touch_frames(1, 0, 1);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    EXPECT_EQ(*joined, bytes(12));
    EXPECT_EQ(bus.sent(), (std::vector<SentFrame>{frame(0xE8, {1, 0, 0, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(bus.receives(), (std::vector<ReceiveCall>{{1, 0xE8, 0}}));

    // A single-frame run (total 1, seq 1) answers the second request.
    bus.reply(CanFrame{0xED, run_of({0x11})});
    ASSERT_TRUE(read_can_touch_frames(1, 5, 3).ok());
    EXPECT_EQ(bus.sent().back(), frame(0xED, {3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ReadCanTouchFrames, FailuresOfTheExchange) {
    {
        SCOPED_TRACE("another identifier is never this finger's data");
        CanRecorder bus;
        bus.reply(CanFrame{0xEA, run_of({0x11})});
        auto r = read_can_touch_frames(1, 0, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Reply from can_id 0xEA, expected 0xE8");
    }
    {
        SCOPED_TRACE("nothing arrived");
        CanRecorder bus;
        // With no reply queued, the error is the reassembler's empty-input message.
        auto r = read_can_touch_frames(1, 0, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "No frames received");
    }
    {
        SCOPED_TRACE("send fails: nothing is received");
        CanRecorder bus;
        bus.fail_sends("bus off");
        auto r = read_can_touch_frames(1, 0, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "bus off");
        EXPECT_TRUE(bus.receives().empty());
    }
    {
        SCOPED_TRACE("slave ids above 15 do not fit the identifier");
        CanRecorder bus;
        // Slave 16 is refused before any frame is sent.
        EXPECT_FALSE(read_can_touch_frames(16, 0, 1).ok());
        EXPECT_TRUE(bus.sent().empty());
    }
}

}  // namespace
}  // namespace velmo::touch
