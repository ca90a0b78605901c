// The receive engine of the CAN adapters on a scripted device, with each back
// end's table: attempt limits, pause schedules, joining of multi-frame
// replies, identifier and slave/master matching, failures and time-outs.
#include "transport/can/can_receive_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <variant>

#include "support/log_capture.h"
#include "transport/can/can_deadline.h"
#include "transport/can/can_receive_profiles.h"
#include "transport/can/dfu_active.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using Level = log::Level;
using Bytes = std::vector<uint8_t>;

// One step of the device script: a frame, nothing, a read failure, or no device.
struct Fail {};
// Gone stands for the device having vanished: the read returns CanDeviceRead::no_device(), and the
// engine then ends the receive at once with no pause.
struct Gone {};
using Step = std::variant<CanFrame, std::monostate, Fail, Gone>;

// Plays a script of reads; once it runs out every read gives nothing. A read
// given an identifier filter skips frames of other identifiers, as the queued
// adapters do, without counting them as reads.
class ScriptedDevice final : public CanReceiveDevice {
  public:
    // The script goes into a deque so reads can pop from the front. queued is what queued_frames()
    // reports; the Morvane tests set it and read it back in the backlog record.
    explicit ScriptedDevice(std::vector<Step> script, size_t queued = 0)
        : script_(script.begin(), script.end()), queued_(queued) {}

    // Every call counts as one read and records its filter, even when it skips frames. The fd flag
    // is ignored, so CAN 2.0 and CAN FD reads play the same script.
    Result<CanDeviceRead> read_one(bool fd, std::optional<uint32_t> filter) override {
        ++reads;
        filters.push_back(filter);
        while (!script_.empty()) {
            Step step = std::move(script_.front());
            script_.pop_front();
            // The text "Device not open" reappears inside the engine's warning, as the SocketCAN
            // CAN FD failure record shows.
            if (std::holds_alternative<Fail>(step)) return Error("Device not open");
            if (std::holds_alternative<Gone>(step)) return CanDeviceRead::no_device();
            if (std::holds_alternative<std::monostate>(step)) return CanDeviceRead::nothing();
            CanFrame frame = std::get<CanFrame>(std::move(step));
            // A skipped frame is taken off the script for good. With script {0x0B6, 0x0B6, 0x0AE}
            // and filter 0x0AE, a single read passes over both 0x0B6 frames and returns the 0x0AE
            // one.
            if (filter && frame.can_id != *filter) continue;
            return CanDeviceRead::of(std::move(frame));
        }
        // An exhausted or empty script answers nothing forever. That is how the time-out tests
        // drive the engine up to its attempt limit.
        return CanDeviceRead::nothing();
    }
    // Counts calls, so the Morvane test can check the backlog was asked for exactly once.
    size_t queued_frames() override {
        ++counts;
        return queued_;
    }
    // Only counted: the CAN FD time-out test expects one purge on the queued adapters and none on
    // SocketCAN.
    void purge() override { ++purges; }
    // Always succeeds and keeps the fd flag next to the frame, so a request test can check both.
    Status write_one(bool fd, uint32_t can_id, std::vector<uint8_t> data) override {
        written.push_back({fd, CanFrame{can_id, std::move(data)}});
        return {};
    }
    // Removes every held frame whose identifier the engine's predicate calls stale, keeps the
    // others in order, and returns how many went.
    size_t drop_held(const std::function<bool(uint32_t)>& stale) override {
        return std::erase_if(held, [&](const CanFrame& f) { return stale(f.can_id); });
    }

    // Frames the device holds for a request to drop, and what went out.
    std::vector<CanFrame> held;
    std::vector<std::pair<bool, CanFrame>> written;
    // Reads counts read_one calls, not frames; filtered-out frames inside one read add nothing.
    size_t reads = 0;
    size_t counts = 0;
    size_t purges = 0;
    // One entry per read: nullopt when the engine read without an identifier filter.
    std::vector<std::optional<uint32_t>> filters;

  private:
    std::deque<Step> script_;
    size_t queued_;
};

// Records each pause instead of sleeping, so a test runs at once and can compare the whole
// schedule.
struct Pauses {
    std::vector<milliseconds> taken;
    CanSleeper sleeper() {
        return [this](milliseconds d) { taken.push_back(d); };
    }
};

// Expands runs of equal pauses: {{5, 2}, {195, 5}} gives five 2 ms entries, then 195 of 5 ms,
// which makes 200 in all.
std::vector<milliseconds> schedule(std::initializer_list<std::pair<size_t, int>> runs) {
    std::vector<milliseconds> out;
    for (auto [n, ms] : runs) out.insert(out.end(), n, milliseconds(ms));
    return out;
}

CanFrame f(uint32_t id, Bytes data) {
    return CanFrame{id, std::move(data)};
}

struct Backend {
    const char* name;
    const CanReceiveProfile& profile;
    // CAN 2.0 read limits. The short one applies to kCommand with flag 0 or 1; the long one
    // applies to every other case in AttemptLimitsByClassAndFlag.
    size_t long_attempts, short_attempts;
    std::vector<milliseconds> can20_pauses_200;  // the pauses of 200 empty reads
};

// Function-static, so the table is built once and each profile reference stays valid. The
// parameterised suite and the text-format check share it. Morvane's schedule adds up to 3 + 3 +
// 194 = 200 pauses.
const std::vector<Backend>& backends() {
    static const std::vector<Backend> all = {
        {"socketcan", kSocketCanReceive, 5, 2, schedule({{5, 2}, {195, 5}})},
        {"zqwl", kZqwlReceive, 5, 2, schedule({{5, 2}, {195, 5}})},
        {"morvane", kMorvaneReceive, 10, 8, schedule({{3, 1}, {3, 2}, {194, 3}})},
    };
    return all;
}

// Replies join by their first byte: high nibble the total, low nibble the index. 0x21, 0x22 is two
// of two; 0x31 alone is one of three.
constexpr uint32_t kNumbered = 0x168;   // class 13
// The second byte of each frame holds the last bit 0x80 and a length in its low bits. For example,
// {4, 0x81, 3} logs addr=0x4, len=1, is_last=true.
constexpr uint32_t kMultiRead = 0x158;  // class 11
constexpr uint32_t kCommand = 0x0AE;    // class 5

// Each helper replaces the device, so its counters cover only the latest call. Pauses are never
// reset by the fixture and pile up over every call in a test.
class EachBackend : public ::testing::TestWithParam<Backend> {
  protected:
    // flag defaults to 1, which with kCommand selects the short attempt limit.
    CanFrame can20(std::vector<Step> script, uint32_t expected, uint8_t flag = 1) {
        device = std::make_unique<ScriptedDevice>(std::move(script));
        return can20_receive(GetParam().profile, *device, expected, flag, pauses.sleeper());
    }
    // Always asks for slave 1; queued sets what the device reports as waiting.
    CanFrame canfd(std::vector<Step> script, uint32_t expected, size_t queued = 0) {
        device = std::make_unique<ScriptedDevice>(std::move(script), queued);
        return canfd_receive(GetParam().profile, *device, 1, expected, pauses.sleeper());
    }
    // True for the adapters whose profile puts the identifier filter into the read itself;
    // SocketCAN reads unfiltered.
    bool queued_backend() const { return GetParam().profile.can20_filter_in_read; }

    LogCapture logs;
    Pauses pauses;
    std::unique_ptr<ScriptedDevice> device;
};

// Expected identifier 0 takes any frame. With an empty script that means 200 unfiltered reads,
// each followed by the back end's pause.
TEST_P(EachBackend, AnyIdentifierWaitsTwoHundredReadsWithTheSchedule) {
    EXPECT_EQ(can20({}, 0), CanFrame{});
    EXPECT_EQ(device->reads, 200u);
    EXPECT_EQ(pauses.taken, GetParam().can20_pauses_200);
    for (auto filter : device->filters) EXPECT_FALSE(filter.has_value());
}

TEST_P(EachBackend, AnyIdentifierTakesTheFirstFrameAsItIsWithoutJoining) {
    // The frame carries a numbered header 0x21, yet it is returned as it is. The one empty read
    // before it costs the single pause.
    EXPECT_EQ(can20({std::monostate{}, f(0x168, {0x21, 1})}, 0), f(0x168, {0x21, 1}));
    EXPECT_EQ(pauses.taken.size(), 1u);
}

TEST_P(EachBackend, AttemptLimitsByClassAndFlag) {
    const Backend& b = GetParam();
    struct Case {
        uint32_t id;
        uint8_t flag;
        size_t reads;
    };
    for (const Case& c :
         {Case{kCommand, 0, b.short_attempts}, Case{kCommand, 1, b.short_attempts},
          Case{kCommand, 2, b.long_attempts}, Case{kCommand, 9, b.long_attempts},
          Case{kNumbered, 0, b.long_attempts}, Case{kMultiRead, 1, b.long_attempts}}) {
        // A fresh device per case, so reads is only this case's count; the stream message names
        // the failing identifier in hex.
        EXPECT_EQ(can20({}, c.id, c.flag), CanFrame{}) << std::hex << c.id;
        EXPECT_EQ(device->reads, c.reads) << std::hex << c.id << " flag " << int(c.flag);
    }
}

// Header bytes stay in the joined data, and order follows arrival rather than index: 0x22 then
// 0x21 gives {0x22, 3, 0x21, 1}.
TEST_P(EachBackend, NumberedRepliesAreJoinedInArrivalOrderHeadersIncluded) {
    struct Case {
        const char* what;
        std::vector<Step> script;
        CanFrame expected;
    };
    const std::vector<Case> cases = {
        {"two of two",
         {f(kNumbered, {0x21, 1, 2}), f(kNumbered, {0x22, 3})},
         f(kNumbered, {0x21, 1, 2, 0x22, 3})},
        {"pause between",
         {f(kNumbered, {0x22, 3}), std::monostate{}, f(kNumbered, {0x21, 1})},
         f(kNumbered, {0x22, 3, 0x21, 1})},
        {"index 0 alone",
         {f(kNumbered, {0x20, 9}), f(kNumbered, {0x21, 1})},
         f(kNumbered, {0x20, 9})},
        {"total 0 alone", {f(kNumbered, {0x01, 9})}, f(kNumbered, {0x01, 9})},
        {"one-byte frames",
         {f(kNumbered, {0x21}), f(kNumbered, {0x22})},
         f(kNumbered, {0x21, 0x22})},
        {"empty frame as it is", {f(kNumbered, {})}, f(kNumbered, {})},
        // Attempts used up: what came is handed over; the caller judges it.
        {"two of three",
         {f(kNumbered, {0x31, 1}), f(kNumbered, {0x32, 2})},
         f(kNumbered, {0x31, 1, 0x32, 2})},
    };
    // Flag 0 is passed, but for kNumbered the flag does not change the limit.
    for (const Case& c : cases) EXPECT_EQ(can20(c.script, kNumbered, 0), c.expected) << c.what;
}

// {5} has no second byte, so it cannot be the last; the next frame {5, 0x80} ends the reply after
// two reads.
TEST_P(EachBackend, MultiReadRepliesEndAtTheLastBitOrWhenTheAttemptsRunOut) {
    struct Case {
        const char* what;
        std::vector<Step> script;
        CanFrame expected;
        size_t reads;
    };
    // kMultiRead always uses the long limit, so a reply without the last bit reads exactly that
    // many times.
    const size_t all = GetParam().long_attempts;
    const std::vector<Case> cases = {
        {"0x07 then 0x83",
         {f(kMultiRead, {1, 0x07, 'a'}), f(kMultiRead, {1, 0x83, 'b'})},
         f(kMultiRead, {1, 0x07, 'a', 1, 0x83, 'b'}),
         2},
        {"lone 0x80",
         {f(kMultiRead, {2, 0x80}), f(kMultiRead, {2, 0x81})},
         f(kMultiRead, {2, 0x80}),
         1},
        {"one-byte frame is not the last",
         {f(kMultiRead, {5}), f(kMultiRead, {5, 0x80})},
         f(kMultiRead, {5, 5, 0x80}),
         2},
        // A hand that never sets the last bit: every frame that came, joined.
        {"never the last bit",
         {f(kMultiRead, {2, 0x06, 'a'}), f(kMultiRead, {2, 0x06, 'b'}),
          f(kMultiRead, {2, 0x02, 'c'})},
         f(kMultiRead, {2, 0x06, 'a', 2, 0x06, 'b', 2, 0x02, 'c'}),
         all},
        {"one frame, not the last",
         {f(kMultiRead, {1, 0x06, 'x'})},
         f(kMultiRead, {1, 0x06, 'x'}),
         all},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(can20(c.script, kMultiRead, 0), c.expected) << c.what;
        EXPECT_EQ(device->reads, c.reads) << c.what;
    }
}

// The back end's own wait is the whole CAN 2.0 receive: a caller's deadline,
// even one already passed, neither cuts it short nor shortens its pauses.
TEST_P(EachBackend, ACallersDeadlineLeavesTheCan20ReceiveWhole) {
    const Backend& b = GetParam();
    // A deadline equal to now has already passed by the time the receive starts.
    ScopedCanDeadline passed(CanClock::now());
    EXPECT_EQ(can20({}, kCommand), CanFrame{});
    EXPECT_EQ(device->reads, b.short_attempts);
    // With short_attempts 2, the pauses must equal the first two entries of the back end's
    // 200-read schedule, unchanged.
    const auto first = b.can20_pauses_200.begin();
    EXPECT_EQ(pauses.taken,
              std::vector<milliseconds>(first, first + static_cast<ptrdiff_t>(b.short_attempts)));
    // Even past the deadline, an empty first read is followed by a second read that still finds
    // the frame.
    EXPECT_EQ(can20({std::monostate{}, f(kCommand, {1})}, kCommand), f(kCommand, {1}));
}

// A request drops what the device holds that could be taken for its answer:
// CAN 2.0 frames under its identifier, CAN FD frames from its slave and master
// (whatever their length byte); the others stay.
TEST_P(EachBackend, ARequestDropsHeldFramesThatCouldAnswerIt) {
    // In CAN FD identifiers, bits 16–23 are the slave, bits 8–15 the master and the low byte the
    // length. For 0x010108, both 0x01010B and 0x010107 match and are dropped.
    struct Case {
        const char* what;
        bool fd;
        uint32_t id;
        std::vector<CanFrame> held;
        std::vector<CanFrame> kept;
    };
    const std::vector<Case> cases = {
        {"CAN 2.0",
         false,
         0x0D6,
         {f(0x0D6, {8, 1}), f(0x0DE, {8}), f(0x0D6, {8, 0}), f(0x156, {8})},
         {f(0x0DE, {8}), f(0x156, {8})}},
        {"CAN FD",
         true,
         0x010108,
         {f(0x01010B, {1}), f(0x020108, {2}), f(0x010208, {3}), f(0x010107, {4})},
         {f(0x020108, {2}), f(0x010208, {3})}},
        {"nothing held", false, 0x0D6, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, holding only that case's frames.
        ScriptedDevice d({});
        d.held = c.held;
        ASSERT_TRUE(can_send_request(GetParam().profile, d, c.fd, c.id, {7}).ok());
        EXPECT_EQ(d.held, c.kept);
        ASSERT_EQ(d.written.size(), 1u);
        // Exactly one write goes out, with the request's fd flag, identifier and payload {7}.
        EXPECT_EQ(d.written[0], std::make_pair(c.fd, f(c.id, {7})));
    }
}

TEST_P(EachBackend, ReadFailureDropsWhatWasJoined) {
    // The failure on the second read discards the 0x31 frame already joined. The third frame is
    // never read, so reads stays at 2.
    EXPECT_EQ(can20({f(kNumbered, {0x31, 1}), Fail{}, f(kNumbered, {0x32, 2})}, kNumbered),
              CanFrame{});
    EXPECT_EQ(device->reads, 2u);
    EXPECT_EQ(canfd({Fail{}}, 0x010108), CanFrame{});
    // reads now counts only the CAN FD device, which stopped at its first, failing read.
    EXPECT_EQ(device->reads, 1u);
    const auto warns = logs.messages(Level::Warn);
    // A profile with a CAN 2.0 failure text logs both failures; one without it logs only the CAN
    // FD warning.
    if (GetParam().profile.can20_read_failure != nullptr) {
        EXPECT_EQ(warns.size(), 2u);
    } else {
        EXPECT_EQ(warns,
                  std::vector<std::string>{"SocketCAN CANFD receive error: Device not open"});
    }
}

TEST_P(EachBackend, NoDeviceEndsTheReceiveAtOnce) {
    EXPECT_EQ(can20({Gone{}}, kCommand), CanFrame{});
    EXPECT_EQ(canfd({Gone{}}, 0x010108), CanFrame{});
    // reads is the CAN FD device's count. The pauses, which add up over both calls, stay empty, so
    // neither receive waited.
    EXPECT_EQ(device->reads, 1u);
    EXPECT_TRUE(pauses.taken.empty());
}

TEST_P(EachBackend, FramesOfOtherIdentifiersCostAnAttemptButNoPause) {
    // The queued adapters filter in the read (the frame stays queued for later);
    // SocketCAN reads it and drops it.
    EXPECT_EQ(can20({f(0x0B6, {1}), f(0x0B6, {2}), f(kCommand, {3})}, kCommand),
              queued_backend() ? f(kCommand, {3}) : CanFrame{});
    EXPECT_TRUE(pauses.taken.empty());
    for (auto filter : device->filters)
        EXPECT_EQ(filter, queued_backend() ? std::optional<uint32_t>(kCommand) : std::nullopt);
}

// 0x02010B fails on the slave and 0x010208 on the master. 0x8101010B matches: its bits above the
// slave and its length byte are not compared.
TEST_P(EachBackend, CanFdMatchesSlaveAndMasterWhateverTheLengthByte) {
    const uint32_t e = 0x010108;
    EXPECT_EQ(canfd({f(0x02010B, {9}), f(0x010208, {9}), f(0x8101010B, {7})}, e),
              f(0x8101010B, {7}));
    EXPECT_EQ(device->reads, 3u);
    EXPECT_TRUE(pauses.taken.empty());
    for (auto filter : device->filters) EXPECT_FALSE(filter.has_value());
}

TEST_P(EachBackend, CanFdTimeOutSchedulePurgeAndUpgradeLimit) {
    const bool queued = queued_backend();
    for (bool upgrade : {false, true}) {
        // DFU_ACTIVE is cleared straight after the call, so the next iteration and later tests
        // start outside an upgrade.
        DFU_ACTIVE.store(upgrade);
        // The fixture never clears pauses, so each iteration clears them to compare only its own
        // schedule.
        pauses.taken.clear();
        EXPECT_EQ(canfd({}, 0x010108), CanFrame{});
        DFU_ACTIVE.store(false);
        // Only a queued adapter during an upgrade waits 200 reads; otherwise 20. The schedule is 5
        // × 1 ms, 5 × 2 ms, then 3 ms for each remaining read.
        const size_t limit = (upgrade && queued) ? 200 : 20;
        EXPECT_EQ(device->reads, limit);
        EXPECT_EQ(device->purges, queued ? 1u : 0u);
        EXPECT_EQ(pauses.taken, schedule({{5, 1}, {5, 2}, {limit - 10, 3}}));
    }
}

// Test names take the back end's name, such as Backends/EachBackend.zqwl.
INSTANTIATE_TEST_SUITE_P(Backends, EachBackend, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The log records of each table ---

TEST(CanReceiveRecords, SocketCan) {
    LogCapture logs;
    Pauses pauses;
    // The 0x0B6 frame read first leaves no debug record; only the matched 0x0AE frame is logged.
    ScriptedDevice d1({f(0x0B6, {1}), f(kCommand, {0xAB, 2})});
    // The result is discarded; this test checks only the records.
    static_cast<void>(can20_receive(kSocketCanReceive, d1, kCommand, 1, pauses.sleeper()));
    // The SocketCAN waiting records still show is_dfu=false with DFU_ACTIVE set, and its time-out
    // stays at 20 attempts.
    DFU_ACTIVE.store(true);
    ScriptedDevice d2({f(0x01010B, {0x0A})});
    canfd_receive(kSocketCanReceive, d2, 1, 0x010108, pauses.sleeper());
    ScriptedDevice d3({});
    canfd_receive(kSocketCanReceive, d3, 1, 0x010108, pauses.sleeper());
    DFU_ACTIVE.store(false);
    EXPECT_EQ(logs.messages(Level::Debug),
              (std::vector<std::string>{
                  "SocketCAN received - ID: 0xAE, Data: [AB, 02]",
                  "SocketCAN CANFD RX: waiting, slave_id=0x01, expected_can_id=0x00010108, "
                  "is_dfu=false",
                  "SocketCAN CANFD RX: received - can_id=0x0001010B, slave=0x01, master=0x01, "
                  "data=[0A]",
                  "SocketCAN CANFD RX: waiting, slave_id=0x01, expected_can_id=0x00010108, "
                  "is_dfu=false",
                  "SocketCAN CANFD receive timeout after 20 attempts (~40ms)",
              }));
}

TEST(CanReceiveRecords, Zqwl) {
    LogCapture logs;
    Pauses pauses;
    // Two of three numbered frames: the attempts run out and the one warning reports the 2 frames
    // that came.
    ScriptedDevice d1({f(kNumbered, {0x31, 1}), f(kNumbered, {0x32, 2})});
    static_cast<void>(can20_receive(kZqwlReceive, d1, kNumbered, 0, pauses.sleeper()));
    // The joined multi-read data counts 4 + 3 = 7 bytes, headers included, as the done record
    // shows.
    ScriptedDevice d2({f(kMultiRead, {4, 0x02, 1, 2}), f(kMultiRead, {4, 0x81, 3})});
    static_cast<void>(can20_receive(kZqwlReceive, d2, kMultiRead, 0, pauses.sleeper()));
    ScriptedDevice d3({});
    // Identifier 0 waits the full 200 reads, and this profile reports that under its DFU time-out
    // text.
    static_cast<void>(can20_receive(kZqwlReceive, d3, 0, 0, pauses.sleeper()));
    ScriptedDevice d4({});
    // kCommand with flag 0 gets the short limit, logged as 2 attempts.
    static_cast<void>(can20_receive(kZqwlReceive, d4, kCommand, 0, pauses.sleeper()));
    // The first frame's slave 0x02 gives a not-matched record before the second frame matches.
    ScriptedDevice d5({f(0x020108, {1}), f(0x010108, {2})});
    canfd_receive(kZqwlReceive, d5, 1, 0x010108, pauses.sleeper());
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{"ZQWL receive incomplete: got 2 frames for CAN ID: 0x168"});
    EXPECT_EQ(
        logs.messages(Level::Debug),
        (std::vector<std::string>{
            "ZQWL CAN received frame - ID: 0x168, Data: [31, 01]",
            "Multi-frame data detected: total=3 frames",
            "Received frame 1/3, seq=1",
            "ZQWL CAN received frame - ID: 0x168, Data: [32, 02]",
            "Received frame 2/3, seq=2",
            "ZQWL CAN received frame - ID: 0x158, Data: [04, 02, 01, 02]",
            "MultiRead frame 1: addr=0x4, len=2, is_last=false",
            "ZQWL CAN received frame - ID: 0x158, Data: [04, 81, 03]",
            "MultiRead frame 2: addr=0x4, len=1, is_last=true",
            "All MultiRead frames received, total data: 7 bytes",
            "ZQWL DFU receive timeout after 200 attempts (~2000ms)",
            "ZQWL receive timeout after 2 attempts for CAN ID: 0xAE",
            "ZQWL CANFD RX: waiting for response, slave_id=0x01, expected_can_id=0x00010108, "
            "expected_slave=0x01, expected_master=0x01, is_dfu=false",
            "ZQWL CANFD RX: received frame - can_id=0x00020108, slave_id=0x02, master_id=0x01, "
            "payload_len=8, data=[01]",
            "ZQWL CANFD RX: frame not matched, expected slave=0x01/master=0x01, got "
            "slave=0x02/master=0x01",
            "ZQWL CANFD RX: received frame - can_id=0x00010108, slave_id=0x01, master_id=0x01, "
            "payload_len=8, data=[02]",
            "ZQWL CANFD RX: matched response for slave_id=0x01",
        }));
}

TEST(CanReceiveRecords, ZqwlNumberedCompletion) {
    LogCapture logs;
    Pauses pauses;
    ScriptedDevice d({f(kNumbered, {0x21, 1}), f(kNumbered, {0x22, 2})});
    // 0x21 and 0x22 complete two of two; the 4 bytes counted include both header bytes.
    static_cast<void>(can20_receive(kZqwlReceive, d, kNumbered, 0, pauses.sleeper()));
    EXPECT_TRUE(logs.contains(Level::Debug, "All 2 frames received, total data: 4 bytes"));
}

TEST(CanReceiveRecords, Morvane) {
    LogCapture logs;
    Pauses pauses;
    ScriptedDevice d1({f(kCommand, {1})});
    static_cast<void>(can20_receive(kMorvaneReceive, d1, kCommand, 0, pauses.sleeper()));
    ScriptedDevice d2({});
    static_cast<void>(can20_receive(kMorvaneReceive, d2, kCommand, 0, pauses.sleeper()));
    DFU_ACTIVE.store(true);
    // Eleven frames reported waiting during an upgrade produce the backlog record, after a single
    // queued_frames call.
    ScriptedDevice d3({f(0x010108, {2})}, 11);
    canfd_receive(kMorvaneReceive, d3, 1, 0x010108, pauses.sleeper());
    DFU_ACTIVE.store(false);
    // Ten waiting frames outside an upgrade produce no backlog record, and the receive times out.
    ScriptedDevice d4({}, 10);
    canfd_receive(kMorvaneReceive, d4, 1, 0x010108, pauses.sleeper());
    EXPECT_EQ(d3.counts, 1u);
    EXPECT_EQ(logs.messages(Level::Debug),
              (std::vector<std::string>{
                  "Morvane CAN RX: got can_id=0xAE, expected=0xAE, data=[01]",
                  "Morvane receive timeout for CAN ID: 0xAE",
                  "Morvane CANFD RX: waiting for slave=0x01, master=0x01, dfu=true",
                  "Morvane CANFD RX: frame_buffer has 11 frames before recv",
                  "Morvane CANFD RX: got can_id=0x00010108, slave=0x01, master=0x01",
                  "Morvane CANFD RX: matched for slave_id=0x01",
                  "Morvane CANFD RX: waiting for slave=0x01, master=0x01, dfu=false",
                  "Morvane CANFD timeout for slave_id=0x01, expected_can_id=0x00010108",
              }));
}

// Every text of every table formats with the arguments the engine passes (a
// malformed one would silently write no record).
TEST(CanReceiveRecords, EveryTextFormatsWithItsArguments) {
    const std::string data = "[01, 02]";
    using Fmt = std::function<std::string(const char*)>;
    // fmt::runtime defers checking to run time, so a text whose placeholders do not fit the
    // arguments throws instead of failing to compile.
    auto rt = [](const char* t) { return fmt::runtime(t); };
    // Member pointers pair each text field of a profile with a formatter. Each formatter uses
    // arguments of the types the engine passes for that record.
    const std::vector<std::pair<const char * CanReceiveProfile::*, Fmt>> fields = {
        {&CanReceiveProfile::can20_received,
         [&](const char* t) { return fmt::format(rt(t), 0xAEu, 0xAEu, data); }},
        {&CanReceiveProfile::can20_read_failure,
         [&](const char* t) { return fmt::format(rt(t), std::string("x")); }},
        {&CanReceiveProfile::can20_timeout,
         [&](const char* t) { return fmt::format(rt(t), size_t{2}, 0xAEu); }},
        {&CanReceiveProfile::can20_timeout_any,
         [&](const char* t) { return fmt::format(rt(t), size_t{200}, size_t{2000}); }},
        {&CanReceiveProfile::can20_incomplete,
         [&](const char* t) { return fmt::format(rt(t), uint8_t{2}, 0xAEu); }},
        {&CanReceiveProfile::stale_dropped,
         [&](const char* t) { return fmt::format(rt(t), size_t{2}, 0xAEu); }},
        {&CanReceiveProfile::multiread_frame,
         [&](const char* t) { return fmt::format(rt(t), uint8_t{1}, uint8_t{4}, 2, true); }},
        {&CanReceiveProfile::multiread_done,
         [&](const char* t) { return fmt::format(rt(t), size_t{7}); }},
        {&CanReceiveProfile::numbered_detected,
         [&](const char* t) { return fmt::format(rt(t), uint8_t{3}); }},
        {&CanReceiveProfile::numbered_frame,
         [&](const char* t) { return fmt::format(rt(t), uint8_t{1}, uint8_t{3}, uint8_t{1}); }},
        {&CanReceiveProfile::numbered_done,
         [&](const char* t) { return fmt::format(rt(t), uint8_t{3}, size_t{9}); }},
        {&CanReceiveProfile::canfd_backlog,
         [&](const char* t) { return fmt::format(rt(t), size_t{11}); }},
        {&CanReceiveProfile::canfd_waiting,
         [&](const char* t) {
             return fmt::format(rt(t), uint8_t{1}, 0x10108u, uint8_t{1}, uint8_t{1}, false);
         }},
        {&CanReceiveProfile::canfd_received,
         [&](const char* t) {
             return fmt::format(rt(t), 0x10108u, uint8_t{1}, uint8_t{1}, 8u, data);
         }},
        {&CanReceiveProfile::canfd_matched,
         [&](const char* t) { return fmt::format(rt(t), uint8_t{1}); }},
        {&CanReceiveProfile::canfd_not_matched,
         [&](const char* t) {
             return fmt::format(rt(t), uint8_t{1}, uint8_t{1}, uint8_t{2}, uint8_t{1});
         }},
        {&CanReceiveProfile::canfd_read_failure,
         [&](const char* t) { return fmt::format(rt(t), std::string("x")); }},
        {&CanReceiveProfile::canfd_timeout,
         [&](const char* t) {
             return fmt::format(rt(t), size_t{20}, size_t{40}, uint8_t{1}, 0x10108u);
         }},
    };
    for (const Backend& b : backends())
        for (const auto& [field, format] : fields)
            if (const char* text = b.profile.*field) {
                EXPECT_NO_THROW((void)format(text)) << b.name << ": " << text;
            }
}

}  // namespace
}  // namespace velmo
