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
    // Headers announcing 255 bytes are damage, not frames to wait for: noise never piles up
    // beyond one response frame still arriving.
    Bytes noise(4096);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i % 2 ? 0xFF : 0xA5);
    for (int i = 0; i < 8; ++i) feed(noise);
    EXPECT_LT(exchange->buffered(), dfu::kMaxResponseFrame);
}

// A header whose frame cannot be complete costs bytes, not the reply behind it: a length above
// the longest response is refused at once, and a frame the bytes after it cannot fill is given
// up once a whole frame follows it. A frame still arriving is waited for.
TEST_F(DfuSerialExchangeTest, HeadersThatStartNoFrameAreSkipped) {
    struct Case {
        const char* name;
        Bytes before;         // ahead of the device information
        bool taken;           // the device information answered with the start command
        const char* warning;  // the start of the warning line; null: none
    };
    const Case cases[] = {
        {"255 bytes stated",
         {0xA5, 0x01, 0xFF},
         true,
         "[1] Parse error: Response length 255 exceeds 64 bytes, discarding first byte"},
        {"65 bytes stated",
         {0xA5, 0x01, 0x41},
         true,
         "[1] Parse error: Response length 65 exceeds 64 bytes, discarding first byte"},
        {"32 bytes stated, a whole frame behind",
         {0xA5, 0x01, 0x20, 0xF0},
         true,
         "[1] Parse error: data too short: expected 36, got 15, a whole frame follows: "
         "discarding 4 bytes"},
        {"noise without a header", {0x00, 0x13, 0x37}, true, nullptr},
        {"64 bytes stated, the frame behind it not whole", {0xA5, 0x01, 0x40}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        writer->written.clear();
        LogCapture logs(3);
        Bytes info = kInfo;
        if (!c.taken) info.pop_back();
        feed(cat({c.before, info}));
        EXPECT_EQ(writer->written.size(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(exchange->buffered(), 0u);
        } else {
            EXPECT_EQ(exchange->buffered(), c.before.size() + info.size()) << "waits for more";
        }
        const auto warns = logs.messages(log::Level::Warn);
        if (c.warning) {
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_EQ(warns[0], c.warning);
        } else {
            EXPECT_TRUE(warns.empty());
        }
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

// The idle limit counts from the transfer's last progress: noise, a refused frame and a
// response that repeats the device's last request do not move it on; the device information,
// an accepted start, a request for another offset and an idle abort do.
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

// A response is taken only as the answer to the command sent last; the first one awaited is
// the device information (the road sends that command before the exchange starts).
TEST_F(DfuSerialExchangeTest, OnlyTheAnswerToTheLastCommandIsTaken) {
    struct Case {
        const char* name;
        Bytes before;  // what went right before the stray answer
        Bytes stray;
        std::vector<uint8_t> states;
    };
    const Case cases[] = {
        {"transfer done before anything", {}, frame(1, {0xF3, 0}), {1, 5}},
        {"start accepted before the information", {}, kStartOk, {1, 5}},
        {"transfer done while chunks go out",
         cat({kInfo, kStartOk}),
         frame(1, {0xF3, 0}),
         {1, 2, 5}},
        {"information again while chunks go out",
         cat({kInfo, kStartOk, want_offset(60)}),
         kInfo,
         {1, 2, 3, 5}},
        {"a second start answer", cat({kInfo, kStartOk}), kStartOk, {1, 2, 5}},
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
        feed(c.before);
        const size_t written = writer->written.size();
        LogCapture logs(2);
        feed(c.stray);
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(writer->written.size(), written) << "nothing answers a stray response";
        ASSERT_FALSE(logs.messages(log::Level::Error).empty());
        EXPECT_EQ(logs.messages(log::Level::Error)[0].rfind("[1] Protocol error: expected", 0), 0u);
    }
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
