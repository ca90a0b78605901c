// The serial exchange of a second-generation upgrade: what arrives in reads of
// any shape becomes responses, and each response the next command, state and
// progress.
#include "firmware/dfu_serial_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <thread>

#include "device/enums.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_protocol.h"
#include "firmware/dfu_write_bound.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LogCapture;
constexpr uint8_t kModbus = static_cast<uint8_t>(ProtocolType::Modbus);

struct RecordingWriter final : DfuCommandWriter {
    bool write_spawn(Bytes b) override {
        if (refuse) return false;
        written.push_back(std::move(b));
        return true;
    }
    std::vector<Bytes> written;
    bool refuse = false;
};

Bytes frame(uint8_t id, Bytes payload) {
    Bytes f = std::move(payload);
    const auto length = static_cast<uint8_t>(f.size());
    f.insert(f.begin(), {uint8_t{0xA5}, id, length});
    uint8_t s = 0;
    for (uint8_t v : f) s = static_cast<uint8_t>(s + v);
    f.push_back(s);
    return f;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kInfo = frame(1, {0xF0, 1, 0, 0, 2, 0, 0});
const Bytes kStartOk = frame(1, {0xF1, 0});
Bytes want_offset(uint32_t o) {
    return frame(1, {0xF2, uint8_t(o >> 16), uint8_t(o >> 8), uint8_t(o)});
}

class DfuSerialExchangeTest : public ::testing::Test {
  protected:
    explicit DfuSerialExchangeTest(size_t image_size = 61) {
        image.resize(image_size);
        std::iota(image.begin(), image.end(), uint8_t{0});
        std::lock_guard lk(session->mu);
        EXPECT_TRUE(session
                        ->start_gate(
                            1, [this](uint8_t s) { states.push_back(s); },
                            [this](float p) { progress.push_back(p); })
                        .ok());
    }
    // A new exchange for the session's upgrade, with the listener token the session keeps.
    void make() {
        token = std::make_shared<CancelToken>();
        {
            std::lock_guard lk(session->mu);
            session->set_second_token(token);
        }
        exchange = std::make_unique<DfuSerialExchange>(image, writer, session, token, 1);
    }
    void SetUp() override { make(); }
    void feed(const Bytes& b) { exchange->on_dfu_serial_data(b); }

    Bytes image;
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::shared_ptr<DfuSession> session = std::make_shared<DfuSession>();
    std::shared_ptr<CancelToken> token;
    std::unique_ptr<DfuSerialExchange> exchange;
    std::vector<uint8_t> states;
    std::vector<float> progress;
};

TEST_F(DfuSerialExchangeTest, A61ByteImageFromInfoToCompleted) {
    feed(kInfo);
    ASSERT_EQ(writer->written.size(), 1u);
    EXPECT_EQ(writer->written[0], dfu::build_dfu_start_upgrade(1, 61, kModbus));
    feed(kStartOk);
    ASSERT_EQ(writer->written.size(), 2u);
    EXPECT_EQ(writer->written[1], dfu::build_dfu_transfer_data(
                                      1, 0, Bytes(image.begin(), image.begin() + 60), kModbus));
    EXPECT_EQ(writer->written[1].size(), 68u);
    EXPECT_TRUE(progress.empty()) << "the first chunk reports no progress";
    feed(want_offset(60));
    EXPECT_EQ(writer->written[2], dfu::build_dfu_transfer_data(1, 60, Bytes{60}, kModbus));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], 1.0f);
    // The device's id travels into the transfer-done command.
    feed(frame(9, {0xF2, 0, 0, 61}));
    EXPECT_EQ(writer->written[3],
              dfu::build_dfu_transfer_done(9, dfu::dfu_image_crc32(image), kModbus));
    feed(frame(1, {0xF3, 0}));
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(writer->written.size(), 4u);
    // Completed: nothing more is answered.
    feed(want_offset(0));
    EXPECT_EQ(writer->written.size(), 4u);
    EXPECT_EQ(states.size(), 4u);
}

TEST_F(DfuSerialExchangeTest, SplitReadsAndTwoFramesInOneRead) {
    const Bytes both = cat({kInfo, kStartOk});
    for (size_t i = 0; i < kInfo.size() - 1; ++i) feed(Bytes{both[i]});
    EXPECT_TRUE(writer->written.empty()) << "no command before the last byte";
    feed(Bytes(both.begin() + kInfo.size() - 1, both.end()));
    ASSERT_EQ(writer->written.size(), 2u) << "both frames handled, in order";
    EXPECT_EQ(writer->written[0][3], 0xF1);
    EXPECT_EQ(writer->written[1][3], 0xF2);
    EXPECT_EQ(exchange->buffered(), 0u);
}

TEST_F(DfuSerialExchangeTest, GarbageBadChecksumAndUnknownCommandCostBytesNotFrames) {
    LogCapture logs(4);
    Bytes bad = kInfo;
    bad.back() ^= 0xFF;
    feed(cat({{0x00, 0x13, 0x37}, bad, frame(1, {0xF5, 0}), kInfo}));
    ASSERT_EQ(writer->written.size(), 1u) << "the good frame after the bad ones is found";
    EXPECT_EQ(writer->written[0][3], 0xF1);
    auto warns = logs.messages(log::Level::Warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0].rfind("[1] Parse error: Invalid checksum: expected", 0), 0u) << warns[0];
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              "[1] Parse error: Unknown command type, discarding first byte"));
    EXPECT_EQ(exchange->buffered(), 0u);
}

TEST_F(DfuSerialExchangeTest, TheDeviceDrivesTheOffsets) {
    feed(kInfo);
    feed(kStartOk);
    feed(want_offset(0));
    feed(want_offset(0));
    ASSERT_EQ(writer->written.size(), 4u);
    EXPECT_EQ(writer->written[2], writer->written[3]) << "the same chunk twice";
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], progress[1]);
    feed(want_offset(5000));
    EXPECT_EQ(writer->written.back()[3], 0xF3) << "past the end: transfer done";
}

TEST_F(DfuSerialExchangeTest, RefusedStartsSendExitAndTheExitAborts) {
    struct Case {
        uint8_t status;
        const char* line;
    };
    for (Case c :
         {Case{1, "Start Upgrade: pwd error"}, Case{2, "Start Upgrade: failed, status: 2"}}) {
        LogCapture logs(3);
        make();
        feed(kInfo);  // the start command goes out: its answer is the one awaited
        writer->written.clear();
        feed(frame(1, {0xF1, c.status}));
        ASSERT_EQ(writer->written.size(), 1u);
        EXPECT_EQ(writer->written[0], (Bytes{0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}));
        EXPECT_TRUE(logs.contains(log::Level::Info, c.line)) << c.line;
        EXPECT_EQ(session->state(), DfuState::Starting);
    }
    LogCapture logs(1);
    feed(frame(1, {0xF4, 7}));
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "Device ID: 0x01, Exit Upgrade with reason: 7 (\"InvalidReason\")"));
    EXPECT_EQ(session->state(), DfuState::Aborted);
}

TEST_F(DfuSerialExchangeTest, RejectedCompletionAbortsWithTheStatusInHex) {
    feed(cat({kInfo, kStartOk, want_offset(61)}));
    LogCapture logs(1);
    feed(frame(1, {0xF3, 10}));
    EXPECT_EQ(session->state(), DfuState::Aborted);
    EXPECT_TRUE(
        logs.contains(log::Level::Error, "[1] Device rejected firmware completion: status 0x0A"));
}

TEST_F(DfuSerialExchangeTest, ReceiveBufferStaysBounded) {
    // Whatever arrives, the buffer never holds more than one frame still arriving: the longest
    // a length byte can state.
    Bytes noise(4096);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i % 2 ? 0xFF : 0xA5);
    for (int i = 0; i < 8; ++i) feed(noise);
    EXPECT_LT(exchange->buffered(), dfu::kMaxSerialFrame);
}

// A frame is kept until it is whole, however it is split; one whose sum is wrong costs one
// byte; a frame of any stated length is waited for. `reads` are fed in turn; the device
// information is answered with the start command once and only once its last byte is in.
TEST_F(DfuSerialExchangeTest, FramesAreKeptUntilWholeAndABadSumCostsOneByte) {
    Bytes bad_sum = kInfo;
    bad_sum.back() ^= 0x01;
    Bytes long_info{0xF0, 1, 0, 0, 2, 0, 0};
    long_info.resize(70, 0x77);  // further bytes of the device information
    const Bytes long_frame = frame(1, long_info);
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        size_t answered_after;  // reads fed before the start command goes; 0: never
        size_t warnings;        // "discarding first byte" lines
        size_t left;            // bytes still buffered at the end
    };
    const Case cases[] = {
        {"header alone, then the rest", {{0xA5}, Bytes(kInfo.begin() + 1, kInfo.end())}, 2, 0, 0},
        {"all but the sum, then the sum",
         {Bytes(kInfo.begin(), kInfo.end() - 1), {kInfo.back()}},
         2,
         0,
         0},
        {"three bytes, then the rest",
         {Bytes(kInfo.begin(), kInfo.begin() + 3), Bytes(kInfo.begin() + 3, kInfo.end())},
         2,
         0,
         0},
        // The inner bytes of an incomplete frame look like a whole start reply: it is no frame.
        {"a frame that holds a whole frame, its last byte 30 ms later",
         {{0xA5, 0x01, 0x07, 0xF0, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99}, {0xCF}},
         2,
         0,
         0},
        {"a 70-byte device information in one read", {long_frame}, 1, 0, 0},
        {"a 70-byte device information in three reads",
         {Bytes(long_frame.begin(), long_frame.begin() + 3),
          Bytes(long_frame.begin() + 3, long_frame.begin() + 40),
          Bytes(long_frame.begin() + 40, long_frame.end())},
         3,
         0,
         0},
        {"a bad sum, then the frame", {cat({bad_sum, kInfo})}, 1, 1, 0},
        {"a bad sum arriving in two reads",
         {Bytes(bad_sum.begin(), bad_sum.end() - 1), {bad_sum.back()}, kInfo},
         3,
         1,
         0},
        {"a damaged length holds the search", {{0xA5, 0x01, 0x20}, kInfo}, 0, 0, 3 + kInfo.size()},
        {"the frame without its sum",
         {Bytes(kInfo.begin(), kInfo.end() - 1)},
         0,
         0,
         kInfo.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        writer->written.clear();
        LogCapture logs(4);
        size_t answered_after = 0;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            feed(c.reads[i]);
            if (answered_after == 0 && !writer->written.empty()) answered_after = i + 1;
        }
        EXPECT_EQ(answered_after, c.answered_after);
        if (c.answered_after != 0) {
            ASSERT_EQ(writer->written.size(), 1u);
            EXPECT_EQ(writer->written[0][3], 0xF1) << "the start command, nothing else";
        }
        EXPECT_EQ(exchange->buffered(), c.left);
        const auto warns = logs.messages(log::Level::Warn);
        EXPECT_EQ(warns.size(), c.warnings) << ::testing::PrintToString(warns);
        for (const auto& w : warns)
            EXPECT_EQ(w.rfind("[1] Parse error: Invalid checksum: expected", 0), 0u) << w;
    }
}

TEST_F(DfuSerialExchangeTest, IdleAndListenerEndAbortOnlyAnActiveUpgrade) {
    exchange->on_idle();
    EXPECT_EQ(session->state(), DfuState::Aborted);
    states.clear();
    exchange->on_listener_end("end of stream");
    EXPECT_TRUE(states.empty());
}

// The session outlives an upgrade: the slave's next upgrade reuses it. Whatever reaches the
// exchange of an upgrade that has ended (its listener ending late on the old port's end of
// stream, its idle limit, a late response) leaves the next upgrade alone.
TEST_F(DfuSerialExchangeTest, AnEndedUpgradesExchangeLeavesTheNextUpgradeAlone) {
    struct Case {
        const char* name;
        std::function<void(DfuSerialExchange&)> late;
    };
    const Case cases[] = {
        {"its listener ends", [](DfuSerialExchange& x) { x.on_listener_end("end of stream"); }},
        {"its idle limit runs out", [](DfuSerialExchange& x) { x.on_idle(); }},
        {"a response arrives", [](DfuSerialExchange& x) { x.on_dfu_serial_data(kInfo); }},
        {"an exit-upgrade arrives",
         [](DfuSerialExchange& x) {
             x.on_dfu_serial_data(frame(1, {0xF4, 1}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        feed(frame(1, {0xF4, 1}));  // the hand leaves the upgrade
        ASSERT_EQ(session->state(), DfuState::Aborted);
        auto ended = std::move(exchange);
        {
            std::lock_guard lk(session->mu);
            ASSERT_TRUE(session->start_gate(
                1, [this](uint8_t s) { states.push_back(s); }, nullptr));
        }
        make();  // the next upgrade, with its own token
        states.clear();
        writer->written.clear();
        c.late(*ended);
        EXPECT_EQ(session->state(), DfuState::Starting);
        EXPECT_TRUE(states.empty());
        EXPECT_TRUE(writer->written.empty());
        feed(kInfo);
        EXPECT_EQ(writer->written.size(), 1u) << "the next upgrade goes on";
    }
}

// The idle limit counts from the transfer's last progress: noise, a refused frame, a response
// that repeats the device's last request and the device information or an accepted start
// coming again do not move it on; the first device information, the first accepted start, a
// request for another offset and an idle abort do.
TEST_F(DfuSerialExchangeTest, TheIdleLimitCountsFromTheLastProgress) {
    using std::chrono::milliseconds;
    Bytes bad = kInfo;
    bad.back() ^= 0xFF;
    struct Step {
        const char* name;
        Bytes bytes;
        bool progress;
    };
    const Step steps[] = {
        {"noise and a refused frame", cat({{0x00, 0x13}, bad}), false},
        {"the device information", kInfo, true},
        {"the start accepted", kStartOk, true},
        {"the device information again", kInfo, false},
        {"the start accepted again", kStartOk, false},
        {"the first request for offset 0", want_offset(0), true},
        {"offset 0 again", want_offset(0), false},
        {"offset 0 a third time", want_offset(0), false},
        {"offset 60", want_offset(60), true},
        {"offset 0, asked again after 60", want_offset(0), true},
    };
    auto due = exchange->idle_due(milliseconds(0));
    EXPECT_EQ(exchange->idle_due(milliseconds(500)), due + milliseconds(500));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::this_thread::sleep_for(milliseconds(2));
        EXPECT_EQ(exchange->on_dfu_serial_data(step.bytes), step.progress);
        const auto now_due = exchange->idle_due(milliseconds(0));
        if (step.progress) {
            EXPECT_GT(now_due, due);
        } else {
            EXPECT_EQ(now_due, due);
        }
        due = now_due;
    }
    EXPECT_EQ(session->state(), DfuState::Transfer);
    std::this_thread::sleep_for(milliseconds(2));
    exchange->on_idle();
    EXPECT_GT(exchange->idle_due(milliseconds(0)), due) << "the limit starts anew";
}

// Every response is acted on as its kind says, whatever command went out last (the first
// command in hand is the device information: the road sends it before the exchange starts),
// except a transfer-done that does not answer the transfer-done command: that one is skipped
// with a debug line, no state, no command, and the answer in hand still moves the upgrade on.
TEST_F(DfuSerialExchangeTest, AResponseFollowsTheRuleWhateverCommandWentOutLast) {
    struct Case {
        const char* name;
        Bytes before;  // what went right before the response
        Bytes response;
        std::vector<uint8_t> states;
        Bytes next;  // the command it leads to; empty: none
        // Skipped responses: the debug line, then the answer in hand and the command it leads
        // to (0: the upgrade completes).
        const char* skipped = nullptr;
        Bytes awaited{};
        uint8_t awaited_next = 0;
    };
    const Bytes chunk0 = dfu::build_dfu_transfer_data(1, 0, std::span(image).first(60), kModbus);
    const Bytes chunk60 =
        dfu::build_dfu_transfer_data(1, 60, std::span(image).subspan(60), kModbus);
    const Bytes start = dfu::build_dfu_start_upgrade(1, 61, kModbus);
    const Case cases[] = {
        {"transfer done before anything",
         {},
         frame(1, {0xF3, 0}),
         {1},
         {},
         "[1] Skipped the response to command 243 (TransferDone) while waiting for the response "
         "to command 240 (GetDeviceInfo)",
         kInfo,
         0xF1},
        {"transfer done while chunks go out",
         cat({kInfo, kStartOk}),
         frame(1, {0xF3, 0}),
         {1, 2},
         {},
         "[1] Skipped the response to command 243 (TransferDone) while waiting for the response "
         "to command 242 (TransferData)",
         want_offset(60),
         0xF2},
        {"start accepted before the information", {}, kStartOk, {1, 2}, chunk0},
        {"information again while chunks go out",
         cat({kInfo, kStartOk, want_offset(60)}),
         kInfo,
         {1, 2, 3, 1},
         start},
        {"a second start answer", cat({kInfo, kStartOk}), kStartOk, {1, 2}, chunk0},
        {"a chunk asked again while the transfer-done is out",
         cat({kInfo, kStartOk, want_offset(61)}),
         want_offset(60),
         {1, 2, 3},
         chunk60},
        {"the end asked again while the transfer-done is out",
         cat({kInfo, kStartOk, want_offset(61)}),
         want_offset(61),
         {1, 2},
         dfu::build_dfu_transfer_done(1, dfu::dfu_image_crc32(image), kModbus)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session = std::make_shared<DfuSession>();
        states.clear();
        {
            std::lock_guard lk(session->mu);
            ASSERT_TRUE(session->start_gate(
                1, [this](uint8_t s) { states.push_back(s); }, nullptr));
        }
        make();
        writer->written.clear();
        feed(c.before);
        const size_t written = writer->written.size();
        LogCapture logs(4);
        feed(c.response);
        EXPECT_EQ(states, c.states);
        EXPECT_TRUE(logs.messages(log::Level::Error).empty());
        if (c.skipped == nullptr) {
            ASSERT_EQ(writer->written.size(), written + 1);
            EXPECT_EQ(writer->written.back(), c.next);
            continue;
        }
        EXPECT_EQ(writer->written.size(), written) << "nothing answers a skipped response";
        EXPECT_TRUE(logs.contains(log::Level::Debug, c.skipped));
        feed(c.awaited);
        if (c.awaited_next == 0) {
            EXPECT_EQ(session->state(), DfuState::Completed);
        } else {
            ASSERT_EQ(writer->written.size(), written + 1);
            EXPECT_EQ(writer->written.back()[3], c.awaited_next);
        }
    }
}

// A repeated reply is acted on each time it comes: a hand that asks for the same offset again
// gets the same chunk again, a doubled request for the end doubles the transfer-done command.
// The first transfer-done answering one completes the upgrade; its copy changes nothing.
TEST_F(DfuSerialExchangeTest, ARepeatedAnswerIsActedOnAgain) {
    feed(cat({kInfo, kStartOk, want_offset(60), want_offset(60)}));
    ASSERT_EQ(writer->written.size(), 4u);
    EXPECT_EQ(writer->written[2], writer->written[3]);
    EXPECT_EQ(progress, (std::vector<float>{1.0f, 1.0f}));
    feed(cat({want_offset(61), want_offset(61)}));
    ASSERT_EQ(writer->written.size(), 6u) << "the copy doubles the transfer-done command";
    EXPECT_EQ(writer->written[4][3], 0xF3);
    EXPECT_EQ(writer->written[5], writer->written[4]);
    feed(cat({frame(1, {0xF3, 0}), frame(1, {0xF3, 0})}));
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(writer->written.size(), 6u);
}

// A writer that refuses (too many writes in flight) ends the upgrade.
TEST_F(DfuSerialExchangeTest, ARefusedWriteAbortsTheUpgrade) {
    feed(kInfo);
    writer->refuse = true;
    LogCapture logs(1);
    feed(kStartOk);
    EXPECT_EQ(session->state(), DfuState::Aborted);
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "[1] Too many commands waiting to be written, upgrade aborted"));
}

TEST(DfuWriteBound, RefusesPastTheBoundUntilAWriteEnds) {
    std::vector<std::function<void()>> pending;
    std::vector<Bytes> started;
    DfuWriteBound bound(
        [&](Bytes b, std::function<void()> done) {
            started.push_back(std::move(b));
            pending.push_back(std::move(done));
        },
        2);
    EXPECT_TRUE(bound.write({1}));
    EXPECT_TRUE(bound.write({2}));
    EXPECT_FALSE(bound.write({3})) << "two in flight";
    EXPECT_EQ(started, (std::vector<Bytes>{{1}, {2}}));
    pending[0]();
    EXPECT_EQ(bound.in_flight(), 1u);
    EXPECT_TRUE(bound.write({4}));
    EXPECT_FALSE(bound.write({5}));
    // A write that ends after its bound went away counts back harmlessly.
    auto late = std::move(pending.back());
    { DfuWriteBound gone(std::move(bound)); }
    late();
}

TEST(DfuIdleLimitSetting, WholeSecondsOrTheDefault) {
    using std::chrono::seconds;
    const std::pair<const char*, seconds> cases[] = {
        {nullptr, seconds(30)}, {"", seconds(30)},         {"0", seconds(0)},
        {"5", seconds(5)},      {"86400", seconds(86400)}, {"-1", seconds(30)},
        {"5s", seconds(30)},    {" 5", seconds(30)},       {"4294967296", seconds(30)},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(parse_dfu_idle_timeout(value), want) << (value ? value : "(unset)");
}

}  // namespace
}  // namespace velmo
