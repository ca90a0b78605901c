// The USB CAN FD adapter tells a late or repeated reply from the answer by its
// own clock: against the simulated adapter, a reply the bus carried twice (the
// copy in the answer's transfer, in a transfer of its own, or reaching the host
// only after the next request went out) and a reply that came after its
// request gave up are never taken for the next request's answer, also across
// the clock's wrap; a request reads nothing before it is written; an adapter
// without stamps keeps the drain before each request. Echoes are matched to
// their writes by content (an echo with a flag bit set too): a lost echo costs
// only its own request, also with the adapter's clock 1 % off the host's and
// pauses of seconds between identical requests, and a frame the adapter held
// past a second answers no later request. After a silence longer than the
// adapter's clock can tell (2^31 us), a late echo of an identical earlier
// write is still told from the request's own.
#include <gtest/gtest.h>

#include <thread>

#include "hand/can_protocol.h"
#include "sim/sim_usb_adapter.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/usb/morvane_echoes.h"
#include "transport/can/can_receive_engine.h"
#include "transport/can/canfd_context.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kLedSwitch = static_cast<uint8_t>(CanParam::LedSwitch);
// A few frames before the adapter's 32-bit clock wraps: the runs below cross it.
constexpr uint32_t kClockNearWrap = 0xFFFFFFFF - 3 * sim::kSimUsbFrameMicros;
// The pace of the reads while a frame is held: 50 a second, as a collector's.
constexpr milliseconds kReadPace{20};
// A bound on the reads made while a frame is held (it is held for 1.2 s).
constexpr int kHeldRoundsMax = 1000;

class MorvaneStamps : public ::testing::Test {
  protected:
    void SetUp() override {
        set_morvane_start_settle(milliseconds(0));
        auto& bank = usb.canfd(0).add_hand(1).bank();
        bank.set(sim::RegisterKind::Holding, 3000, 111);
        bank.set(sim::RegisterKind::Holding, 3001, 222);
        usb.can20(0).add_hand(1).set_param(kLedSwitch, {0});
        usb.install();
        usb.set_clock(kClockNearWrap);
        // The receives' pauses only cost time against the simulated adapter.
        set_can_receive_sleeper([](milliseconds) {});
    }
    void TearDown() override {
        reset_morvane_host_clock();
        set_can_receive_sleeper(nullptr);
        morvane_close();
        set_morvane_start_settle(milliseconds(100));
    }

    // One read over the route opened with `fd`, alternating so that a reply left
    // over from the read before is the wrong value: CAN FD two registers of the
    // same request length, CAN 2.0 a parameter the hand flips before each read.
    // Gives the value read and the value the hand holds.
    std::pair<Result<uint16_t>, uint16_t> read(bool fd, int round) {
        const uint16_t address = round % 2 == 0 ? 3000 : 3001;
        if (fd) return read_value(true, address, address == 3000 ? 111 : 222);
        return read_value(false, address, static_cast<uint16_t>(round % 2));
    }

    // The same read each time (CAN FD one register, CAN 2.0 one parameter),
    // the hand's value changing before each: an answer to an earlier read is
    // the wrong value. Gives the value read and the value the hand holds.
    std::pair<Result<uint16_t>, uint16_t> read_same(bool fd, int round) {
        const auto want = static_cast<uint8_t>(round);
        usb.canfd(0).hand(1)->bank().set(sim::RegisterKind::Holding, 3000, want);
        return read_value(fd, 3000, want);
    }

    // CAN FD: register `address`, which holds `want`; CAN 2.0: the LED switch
    // parameter, set to `want` first.
    std::pair<Result<uint16_t>, uint16_t> read_value(bool fd, uint16_t address, uint16_t want) {
        if (fd) {
            auto value = CanFdContext(1).read_holding_registers(1, address, 1);
            if (!value.ok()) return {value.error(), want};
            if (value->size() != 1) return {Error("not one register"), want};
            return {(*value)[0], want};
        }
        usb.can20(0).hand(1)->set_param(kLedSwitch, {static_cast<uint8_t>(want)});
        auto value = hand::get_can_params(1, CanParam::LedSwitch);
        if (!value.ok()) return {value.error(), want};
        if (value->size() != 1) return {Error("not one byte"), want};
        return {(*value)[0], want};
    }

    sim::SimUsbAdapter usb;
};

std::string wire_name(bool fd) {
    return fd ? "CAN FD" : "CAN 2.0";
}

TEST_F(MorvaneStamps, ARepeatedReplyIsNeverTheNextRequestsAnswer) {
    struct Case {
        const char* what;
        sim::SimUsbRepeat repeat;
        bool stamps;
    };
    using sim::SimUsbRepeat;
    for (const Case& c : {
             Case{"in the answer's transfer", SimUsbRepeat::InTheAnswersTransfer, true},
             Case{"in a transfer of its own", SimUsbRepeat::InATransferOfItsOwn, true},
             Case{"after the next request", SimUsbRepeat::AfterTheNextRequest, true},
             // Without stamps what has reached the adapter is drained before each request.
             Case{"in the answer's transfer, no stamps", SimUsbRepeat::InTheAnswersTransfer, false},
             Case{"in a transfer of its own, no stamps", SimUsbRepeat::InATransferOfItsOwn, false},
         }) {
        sim::SimUsbKnobs knobs;
        knobs.repeat = c.repeat;
        knobs.stamps = c.stamps;
        usb.set_knobs(knobs);
        for (bool fd : {true, false}) {
            usb.set_clock(kClockNearWrap);
            ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok());
            for (int round = 0; round < 6; ++round) {
                auto [value, want] = read(fd, round);
                ASSERT_TRUE(value.ok()) << c.what << (fd ? ", CAN FD" : ", CAN 2.0") << ", round "
                                        << round << ": " << value.error().message();
                EXPECT_EQ(*value, want)
                    << c.what << (fd ? ", CAN FD" : ", CAN 2.0") << ", round " << round;
            }
            morvane_close();
        }
    }
}

// The hand's reply reaches the host only after its request gave up and the
// next request went out: stamped before that request's echo, it is dropped.
TEST_F(MorvaneStamps, AReplyAfterItsRequestGaveUpIsNotTheNextAnswer) {
    for (bool fd : {true, false}) {
        sim::SimUsbKnobs held;
        held.replies_after_next_request = true;
        usb.set_knobs(held);
        ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok());
        EXPECT_FALSE(read(fd, 0).first.ok()) << (fd ? "CAN FD" : "CAN 2.0");
        usb.set_knobs({});
        for (int round = 1; round < 4; ++round) {
            auto [value, want] = read(fd, round);
            ASSERT_TRUE(value.ok()) << (fd ? "CAN FD" : "CAN 2.0") << ", round " << round << ": "
                                    << value.error().message();
            EXPECT_EQ(*value, want) << (fd ? "CAN FD" : "CAN 2.0") << ", round " << round;
        }
        morvane_close();
    }
}

// The adapter loses the echo of one request (its frame still reaches the hand,
// which answers). That request fails; every later one succeeds with its own
// value, on CAN FD (two registers in turn) and on CAN 2.0 (the same request
// each time), however soon it follows.
TEST_F(MorvaneStamps, ALostEchoCostsAtMostItsOwnRequest) {
    for (bool fd : {true, false}) {
        const char* wire = fd ? "CAN FD" : "CAN 2.0";
        usb.set_knobs({});
        ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok());
        ASSERT_TRUE(read(fd, 0).first.ok()) << wire;
        sim::SimUsbKnobs lose;
        lose.lose_echoes = 1;
        usb.set_knobs(lose);
        (void)read(fd, 1);  // its own echo is lost: it may fail
        for (int round = 2; round < 10; ++round) {
            auto [value, want] = read(fd, round);
            ASSERT_TRUE(value.ok())
                << wire << ", round " << round << ": " << value.error().message();
            EXPECT_EQ(*value, want) << wire << ", round " << round;
        }
        morvane_close();
    }
}

// The adapter's clock runs up to 1 % slow or fast against the host's, and the
// same read is asked again after each pause (skipped, not slept): one echo is
// lost. Only that request may fail; every later one succeeds with the hand's
// value at its time. An earlier write still owed its echo does not take the
// request's own echo for being stamped a little before the host's estimate.
// One case a test, each against an adapter of its own: (clock rate, pause, CAN FD).
class MorvaneClockRates : public MorvaneStamps,
                          public ::testing::WithParamInterface<std::tuple<double, int, bool>> {};

TEST_P(MorvaneClockRates, ALostEchoCostsOnlyItsRequest) {
    const auto [rate, pause_ms, fd] = GetParam();
    const milliseconds pause{pause_ms};
    ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok());
    usb.set_clock_rate(rate);
    ASSERT_TRUE(read_same(fd, 0).first.ok());
    skip_morvane_host_clock(pause);
    sim::SimUsbKnobs lose;
    lose.lose_echoes = 1;
    usb.set_knobs(lose);
    (void)read_same(fd, 1);  // its own echo is lost: it may fail
    for (int round = 2; round < 6; ++round) {
        skip_morvane_host_clock(pause);
        auto [value, want] = read_same(fd, round);
        ASSERT_TRUE(value.ok()) << "round " << round << ": " << value.error().message();
        EXPECT_EQ(*value, want) << "round " << round;
    }
}

using ClockRateCase = ::testing::TestParamInfo<std::tuple<double, int, bool>>;
std::string clock_rate_case_name(const ClockRateCase& info) {
    const auto [rate, pause_ms, fd] = info.param;
    return fmt::format("rate{}_pause{}ms_{}", static_cast<int>(rate * 100 + 0.5), pause_ms,
                       fd ? "canfd" : "can20");
}

INSTANTIATE_TEST_SUITE_P(RatesAndPauses, MorvaneClockRates,
                         ::testing::Combine(::testing::Values(0.99, 1.0, 1.01),
                                            ::testing::Values(300, 2'000, 9'000),
                                            ::testing::Bool()),
                         clock_rate_case_name);

// A read whose echo and reply reach the host late (the adapter's transfers
// stall), after it gave up and the same read was asked again: the late echo is
// stamped before the new request went out, so it is the earlier write's, and
// the earlier reply (the hand's value then) does not answer. So too after a
// silence of 40 minutes, longer than 2^31 us of the adapter's clock, once a
// read has been answered since.
TEST_F(MorvaneStamps, AfterALongSilenceALateIdenticalEchoIsNotTheRequests) {
    constexpr milliseconds kLateBy{500};
    for (minutes silence : {minutes(0), minutes(40)}) {
        for (bool fd : {true, false}) {
            const std::string what =
                fmt::format("{}, silence {} min", wire_name(fd), silence.count());
            usb.set_knobs({});
            ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok()) << what;
            ASSERT_TRUE(read_same(fd, 0).first.ok()) << what;
            skip_morvane_host_clock(silence);
            ASSERT_TRUE(read_same(fd, 1).first.ok()) << what;
            sim::SimUsbKnobs late;
            late.late_by = kLateBy;
            late.late_echoes = true;
            usb.set_knobs(late);
            EXPECT_FALSE(read_same(fd, 2).first.ok()) << what << ": nothing came in time";
            usb.set_knobs({});
            skip_morvane_host_clock(2 * kLateBy);
            auto [value, want] = read_same(fd, 3);
            ASSERT_TRUE(value.ok()) << what << ": " << value.error().message();
            EXPECT_EQ(*value, want) << what;
            EXPECT_EQ(usb.replies_waiting(), 0u) << what;
            morvane_close();
        }
    }
}

// An adapter that sets a flag bit on its echoes (nothing says it copies the
// flags byte of the frame written): each request still finds its echo and
// reads its own value.
TEST_F(MorvaneStamps, AnEchoWithAFlagBitSetIsStillTheRequests) {
    for (uint8_t flags : {uint8_t{0x01}, uint8_t{0x08}}) {
        for (bool fd : {true, false}) {
            const std::string what = fmt::format("{}, echo flags 0x{:02X}", wire_name(fd), flags);
            sim::SimUsbKnobs knobs;
            knobs.echo_flags = flags;
            usb.set_knobs(knobs);
            ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok()) << what;
            for (int round = 0; round < 4; ++round) {
                auto [value, want] = read(fd, round);
                ASSERT_TRUE(value.ok())
                    << what << ", round " << round << ": " << value.error().message();
                EXPECT_EQ(*value, want) << what << ", round " << round;
            }
            morvane_close();
        }
    }
}

// The adapter holds one request's frame for 1.2 s (nothing acknowledged it)
// while later requests go out past it, then sends it: its echo and the hand's
// reply come that late. The held request fails; every read meanwhile and after
// succeeds with its own value: the late echo and reply answer no later read.
TEST_F(MorvaneStamps, AFrameHeldPastASecondAnswersNoLaterRequest) {
    for (bool fd : {true, false}) {
        const char* wire = fd ? "CAN FD" : "CAN 2.0";
        usb.set_knobs({});
        ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok());
        ASSERT_TRUE(read(fd, 0).first.ok()) << wire;
        sim::SimUsbKnobs hold;
        hold.hold_frames = 1;
        usb.set_knobs(hold);
        (void)read(fd, 1);  // held: nothing answers it in time
        ASSERT_EQ(usb.frames_held(), 1u) << wire;
        int after_release = 0;
        for (int round = 2; round < kHeldRoundsMax && after_release < 5; ++round) {
            std::this_thread::sleep_for(kReadPace);
            if (usb.frames_held() == 0) ++after_release;
            auto [value, want] = read(fd, round);
            ASSERT_TRUE(value.ok())
                << wire << ", round " << round << ": " << value.error().message();
            ASSERT_EQ(*value, want) << wire << ", round " << round;
        }
        EXPECT_EQ(usb.frames_held(), 0u) << wire;
        morvane_close();
    }
}

// With stamps a request goes out at once: its first transfer is the write. An
// adapter without stamps is read (1 ms at most a read) before each request.
TEST_F(MorvaneStamps, ARequestReadsBeforeItsWriteOnlyWithoutStamps) {
    for (bool stamps : {true, false}) {
        sim::SimUsbKnobs knobs;
        knobs.stamps = stamps;
        usb.set_knobs(knobs);
        ASSERT_TRUE(morvane_open(0, true, 1'000'000, 5'000'000).ok());
        ASSERT_TRUE(read(true, 0).first.ok());  // the first exchange shows the stamps
        const size_t before = usb.transfers().size();
        ASSERT_TRUE(read(true, 1).first.ok());
        const auto transfers = usb.transfers();
        ASSERT_GT(transfers.size(), before);
        const sim::SimUsbTransfer& first = transfers[before];
        if (stamps) {
            EXPECT_FALSE(first.in) << "a read before the request";
        } else {
            EXPECT_TRUE(first.in);
            EXPECT_EQ(first.timeout_ms, 1u);
        }
        morvane_close();
    }
}

// Unplugged while a request awaits its echo: the receive ends at once with the
// USB failure in its record, and the read fails; nothing waits for the echo.
TEST_F(MorvaneStamps, UnpluggedWhileAwaitingTheEchoEndsTheRead) {
    ASSERT_TRUE(morvane_open(0, true, 1'000'000, 5'000'000).ok());
    ASSERT_TRUE(read(true, 0).first.ok());
    sim::SimUsbKnobs gone;
    gone.read_error = kUsbErrorNoDevice;
    usb.set_knobs(gone);
    LogCapture logs;
    EXPECT_FALSE(read(true, 1).first.ok());
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              "Morvane CANFD receive error: USB error: No such device (it may "
                              "have been disconnected)"));
}

}  // namespace
}  // namespace velmo
