// The upgrade's serial link: a listener that hands every received chunk on until cancelled or
// the line ends, and writes that keep frames whole and in call order.
#include "transport/serial/serial_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "protobuf/msg_builder.h"
#include "protobuf/msg_parser.h"
#include "sim/protobuf_hand.h"
#include "sim/pty_link.h"
#include "support/log_capture.h"
#include "transport/serial/serial_write.h"

using namespace velmo;
using namespace std::chrono_literals;
using velmo::testing::LogCapture;

namespace {

// A far end that only listens.
class Recorder final : public sim::ByteServer {
  public:
    // Exercises the serial link over pseudo-terminals. Line pairs a Recorder far end with a
    // sim::PtyLink that is started on construction and stopped on destruction, and
    // connect_serial_port opens its slave side as reader and writer handles. Chunks gathers what
    // listen_serial_stream hands on. Both helpers notify on each arrival and wait under their
    // mutex for at most 10 s, so a fault shows as a short result instead of a hang. Tests cover
    // chunking, cancel, hang-up and closed endings, write timing, frame integrity under concurrent
    // and spawned writes, stalled writes, parser feeding, a listen timer and masked log text.
    std::vector<sim::Outgoing> on_bytes(std::span<const uint8_t> bytes) override {
        std::lock_guard lk(mu_);
        heard_.insert(heard_.end(), bytes.begin(), bytes.end());
        cv_.notify_all();
        return {};
    }
    // Waits (bounded, so a fault fails rather than hangs) until n bytes were heard.
    std::vector<uint8_t> wait_for(size_t n) {
        std::unique_lock lk(mu_);
        // On timeout the wait just ends and whatever arrived is returned, so callers must compare
        // sizes.
        cv_.wait_for(lk, 10s, [&] { return heard_.size() >= n; });
        return heard_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint8_t> heard_;
};

struct Line {
    // far is declared before link, so it is built first and link can bind to it. The destructor
    // stops link before either member is destroyed.
    Line() : link(far) { link.start(); }
    ~Line() { link.stop(); }
    Recorder far;
    sim::PtyLink link;
};

// Collects the chunks the listener hands on.
struct Chunks {
    void add(std::vector<uint8_t> c) {
        std::lock_guard lk(mu);
        total += c.size();
        chunks.push_back(std::move(c));
        cv.notify_all();
    }
    void wait_total(size_t n) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 10s, [&] { return total >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> chunks;
    size_t total = 0;
};

}  // namespace

TEST(SerialStream, ChunksArriveInOrderUntilCancelled) {
    Line line;
    auto handles = connect_serial_port(line.link.slave_path(), 115200);
    ASSERT_TRUE(handles.ok()) << handles.error().message();
    Chunks got;
    rt::CancellationToken token;
    LogCapture log(4);
    // The listener needs its own thread because listen_serial_stream blocks until it is cancelled
    // or the line ends.
    std::thread listener([&] {
        listen_serial_stream(
            handles->reader, [&](std::vector<uint8_t> c) { got.add(std::move(c)); }, token);
    });
    std::vector<uint8_t> sent(5000);
    // i * 31 alone repeats every 256 bytes. Adding i / 256 shifts each block, so a dropped,
    // doubled or swapped block would not compare equal.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + i / 256);
    line.link.inject(sent);
    got.wait_total(sent.size());
    token.cancel();
    listener.join();

    std::vector<uint8_t> joined;
    for (const auto& c : got.chunks) {
        EXPECT_LE(c.size(), kSerialReadChunk);
        joined.insert(joined.end(), c.begin(), c.end());
    }
    // At least two chunks are expected, so the data must reach the callback split up rather than
    // as one piece.
    EXPECT_GE(got.chunks.size(), 2u);
    EXPECT_EQ(joined, sent);
    EXPECT_TRUE(log.contains(log::Level::Debug, "listen_serial_stream started"));
    EXPECT_TRUE(log.contains(log::Level::Debug, "收到 cancel 信号，listen_serial_stream 退出..."));
    EXPECT_TRUE(log.contains(log::Level::Debug, "listen_serial_stream exited"));
}

TEST(SerialStream, HangUpEndsWithoutTheCancelText) {
    // Held in a unique_ptr so the far end can be torn down while the reader is still listening.
    auto line = std::make_unique<Line>();
    auto handles = connect_serial_port(line->link.slave_path(), 115200);
    ASSERT_TRUE(handles.ok()) << handles.error().message();
    LogCapture log(4);
    // No token is passed, so only the line ending can stop this listener.
    std::thread listener([&] {
        listen_serial_stream(
            handles->reader, [](auto) {}, std::nullopt);
    });
    line.reset();  // the far end goes away
    listener.join();
    EXPECT_FALSE(log.contains(log::Level::Debug, "收到 cancel 信号，listen_serial_stream 退出..."));
    const bool eof = log.contains(log::Level::Warn, "serial_read EOF，end of stream");
    bool read_error = false;
    for (const auto& m : log.messages(log::Level::Error))
        read_error |= m.rfind("failed to read from serial: ", 0) == 0;
    // Either ending counts, an EOF warning or an error with the read-failure prefix, and the exit
    // line is logged in both cases.
    EXPECT_TRUE(eof || read_error);
    EXPECT_TRUE(log.contains(log::Level::Debug, "listen_serial_stream exited"));
}

TEST(SerialStream, WritesAndTheirLines) {
    Line line;
    auto handles = connect_serial_port(line.link.slave_path(), 115200);
    ASSERT_TRUE(handles.ok());
    LogCapture log(4);
    // An empty write still succeeds and logs a zero-length line with an empty byte list.
    ASSERT_TRUE(serial_write(handles->writer, std::vector<uint8_t>{}).ok());
    EXPECT_TRUE(log.contains(log::Level::Debug, "serial_write 0 bytes: []"));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(serial_write_and_wait(handles->writer, std::vector<uint8_t>{0x0A, 0xFF}).ok());
    // serial_write_and_wait returns no sooner than kSerialWriteSettle after it starts, and the
    // bytes are logged as bracketed upper-case hex.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kSerialWriteSettle);
    EXPECT_TRUE(log.contains(log::Level::Debug, "serial_write 2 bytes: [0A, FF]"));
    EXPECT_EQ(line.far.wait_for(2), (std::vector<uint8_t>{0x0A, 0xFF}));
}

TEST(SerialStream, SpawnedFramesStayWholeAndInCallOrder) {
    Line line;
    auto handles = connect_serial_port(line.link.slave_path(), 115200);
    ASSERT_TRUE(handles.ok());
    std::vector<std::vector<uint8_t>> frames;
    size_t total = 0;
    // Frame i holds 100 + 37 * i bytes of value i: frame 0 is 100 zeros and frame 39 is 1543 bytes
    // of 39, 32860 bytes in all.
    for (uint8_t i = 0; i < 40; ++i) {
        // Frames of different lengths, each filled with its own number.
        frames.push_back(std::vector<uint8_t>(100 + i * 37, i));
        total += frames.back().size();
    }
    // Other writers at the same time: their frames must not cut into ours either.
    std::thread other([&] {
        // Ten writes of 300 bytes of 0xEE, 3000 bytes in all, run alongside the spawned frames.
        for (int k = 0; k < 10; ++k)
            ASSERT_TRUE(serial_write(handles->writer, std::vector<uint8_t>(300, 0xEE)).ok());
    });
    for (const auto& f : frames) serial_write_spawn(handles->writer, f);
    other.join();
    // Waits for 32860 + 3000 = 35860 bytes, and the exact size check rules out lost or extra
    // bytes.
    auto heard = line.far.wait_for(total + 3000);
    ASSERT_EQ(heard.size(), total + 3000);
    // Walk the bytes: runs of 300 × 0xEE, or our frames in order.
    size_t at = 0, next = 0;
    while (at < heard.size()) {
        // Frame bytes are 0 to 39 and never 0xEE, so the first byte of a run tells whose it is.
        if (heard[at] == 0xEE) {
            for (size_t k = 0; k < 300; ++k) ASSERT_EQ(heard[at + k], 0xEE) << at;
            at += 300;
            continue;
        }
        ASSERT_LT(next, frames.size());
        // A frame's first byte must be the next expected index, so a reordered frame, or one cut
        // by another write, fails here.
        ASSERT_EQ(heard[at], next) << "frame out of order at " << at;
        for (size_t k = 0; k < frames[next].size(); ++k) ASSERT_EQ(heard[at + k], next) << at;
        at += frames[next].size();
        ++next;
    }
    EXPECT_EQ(next, frames.size());
}

TEST(SerialStream, WriteWithoutProgressFailsWithWriteZero) {
    // A pseudo-terminal whose far end never reads: its buffer fills and writes stall.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    auto port = open_serial_port(name, 115200);
    ASSERT_TRUE(port.ok()) << port.error().message();
    // One megabyte with a 20 ms limit cannot get through, so write_whole gives up with "write
    // zero".
    auto status = write_whole(**port, std::vector<uint8_t>(1 << 20, 0x55), 20ms);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "write zero");

    LogCapture log(1);
    auto handles = split_serial_port(std::move(*port));
    serial_write_spawn(handles.writer, std::vector<uint8_t>(4096, 0x55));
    // The spawned write fails on its own; its turn ends, so a later write gets its turn.
    auto again = serial_write(handles.writer, std::vector<uint8_t>(4096, 0x55));
    // Reaching this point shows that the spawned write released its turn. The port is still full,
    // so this write fails as well.
    EXPECT_FALSE(again.ok());
    EXPECT_TRUE(log.contains(log::Level::Error, "serial_write failed: write zero"));
    ::close(master);
}

TEST(SerialStream, ParserFedByTheListenerPublishesTheHandsMessages) {
    sim::ProtobufHandSim sim;
    auto handles = connect_serial_port(sim.path(), 115200);
    ASSERT_TRUE(handles.ok());
    proto::MsgParser parser("10", proto::BuilderType::Velmo);
    auto stream = parser.subscribe();
    rt::CancellationToken token;
    // Every received chunk goes to the parser under key "10", the key the reply is expected to
    // carry.
    std::thread listener([&] {
        listen_serial_stream(
            handles->reader, [&](std::vector<uint8_t> c) { parser.add_data("10", c); }, token);
    });
    // The simulated hand sends in 5-byte pieces 1 ms apart, so a reply spans several chunks and
    // the parser must join them.
    sim.hand().set_faults({.piece_size = 5, .piece_gap = 1ms});
    proto::UAppToMtr ask;
    ask.hand_info_req.emplace().req = true;
    ASSERT_TRUE(serial_write(handles->writer, proto::encode_app_to_mtr(ask, 10)).ok());
    // Waits up to 10 s for one parsed message. The token is cancelled either way, so the listener
    // can be joined.
    auto got = stream.recv(nullptr, std::chrono::steady_clock::now() + 10s);
    token.cancel();
    listener.join();
    ASSERT_EQ(got.status, rt::RecvStatus::Item);
    EXPECT_EQ(got.item->first, "10");
    const auto* reply = std::get_if<proto::UMtrToApp>(&got.item->second.velmo);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->hand_info_resp.has_value());
    EXPECT_EQ(reply->hand_info_resp->board_sn, sim.hand().profile().board_sn);
}

TEST(SerialStream, TheListenerTellsWhyItEnded) {
    using Cause = SerialListenEnd::Cause;
    {
        Line line;
        auto handles = connect_serial_port(line.link.slave_path(), 115200);
        ASSERT_TRUE(handles.ok());
        rt::CancellationToken token;
        // A token cancelled before listening starts ends the call at once as Cancelled, with empty
        // error text.
        token.cancel();
        auto end = listen_serial_stream(
            handles->reader, [](auto) {}, token);
        EXPECT_EQ(end.cause, Cause::Cancelled);
        EXPECT_EQ(end.error, "");
    }
    {
        auto line = std::make_unique<Line>();
        auto handles = connect_serial_port(line->link.slave_path(), 115200);
        ASSERT_TRUE(handles.ok());
        line.reset();  // the far end goes away
        auto end = listen_serial_stream(
            handles->reader, [](auto) {}, rt::CancellationToken());
        // A hang-up may end as EOF or as a read error, and only a read error must carry text.
        EXPECT_NE(end.cause, Cause::Cancelled);
        if (end.cause == Cause::ReadError) {
            EXPECT_FALSE(end.error.empty());
        }
    }
    {
        LogCapture log(1);
        // A reader over no port reports a ReadError, "serial port is closed", and logs it at
        // Error.
        auto end = listen_serial_stream(
            std::make_shared<SerialReader>(nullptr), [](auto) {}, std::nullopt);
        EXPECT_EQ(end.cause, Cause::ReadError);
        EXPECT_EQ(end.error, "serial port is closed");
        EXPECT_TRUE(
            log.contains(log::Level::Error, "failed to read from serial: serial port is closed"));
    }
}

// The timer runs on time on a quiet line and between chunks of a busy one; a timer with
// nothing due leaves the wait to the line and the token.
TEST(SerialStream, TheTimerRunsBetweenReads) {
    Line line;
    auto handles = connect_serial_port(line.link.slave_path(), 115200);
    ASSERT_TRUE(handles.ok());
    rt::CancellationToken token;
    auto next = std::chrono::steady_clock::now() + 20ms;
    int runs = 0;
    size_t bytes = 0;
    // The first callable gives the next due time and the second runs the timer. Each run moves the
    // due time 20 ms on, and the fifth run cancels, about 100 ms in.
    SerialListenTimer timer{
        [&] { return std::optional(next); },
        [&] {
            EXPECT_GE(std::chrono::steady_clock::now(), next) << "never before it is due";
            next += 20ms;
            if (++runs == 5) token.cancel();
        },
    };
    // Five 3-byte bursts 5 ms apart make reads and timer runs interleave, and all 15 bytes must
    // still arrive.
    std::thread feeder([&] {
        for (int i = 0; i < 5; ++i) {
            line.link.inject(std::vector<uint8_t>{1, 2, 3});
            std::this_thread::sleep_for(5ms);
        }
    });
    auto end = listen_serial_stream(
        handles->reader, [&](std::vector<uint8_t> c) { bytes += c.size(); }, token, timer);
    feeder.join();
    EXPECT_EQ(end.cause, SerialListenEnd::Cause::Cancelled);
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(bytes, 15u);

    rt::CancellationToken later;
    bool ran = false;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        later.cancel();
    });
    // A timer with no due time never runs, so this listen ends only when the token is cancelled 50
    // ms later.
    end = listen_serial_stream(
        handles->reader, [](auto) {}, later,
        SerialListenTimer{[] { return std::optional<std::chrono::steady_clock::time_point>(); },
                          [&] { ran = true; }});
    canceller.join();
    EXPECT_EQ(end.cause, SerialListenEnd::Cause::Cancelled);
    EXPECT_FALSE(ran);
}

// A writer's frame text replaces the bytes in its log lines, never on the wire.
TEST(SerialStream, AWritersFrameTextShowsInItsLogLines) {
    Line line;
    auto handles = connect_serial_port(line.link.slave_path(), 115200);
    ASSERT_TRUE(handles.ok());
    // frame_text supplies the logged text in place of the bytes, while the wire still gets the
    // real bytes.
    handles->writer->frame_text = [](std::span<const uint8_t> b) {
        return fmt::format("<{} hidden>", b.size());
    };
    LogCapture log(4);
    const std::vector<uint8_t> secret{0xA5, 0x12, 0x34};
    ASSERT_TRUE(serial_write(handles->writer, secret).ok());
    serial_write_spawn(handles->writer, secret);
    EXPECT_EQ(line.far.wait_for(6), (std::vector<uint8_t>{0xA5, 0x12, 0x34, 0xA5, 0x12, 0x34}));
    // Only records from the serial port target count, so other log lines cannot disturb the
    // expected list.
    auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& r : log.records())
            if (r.target == "qz_velmo_sdk::serial::serialport") out.push_back(r.message);
        return out;
    };
    // The spawned write's own line follows its bytes onto the wire; wait for it (bounded).
    for (int i = 0; i < 400 && lines().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    // The synchronous write's line comes first, then the spawn call's line, then the spawned
    // write's own line, each with the masked text.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"serial_write 3 bytes: <3 hidden>",
                                        "serial_write_spawn called with 3 bytes: <3 hidden>",
                                        "serial_write 3 bytes: <3 hidden>"}));
}
