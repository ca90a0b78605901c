// The USB CAN FD adapter tells a late or repeated reply from the answer by its
// own clock: against the simulated adapter, a reply the bus carried twice (the
// copy in the answer's transfer, in a transfer of its own, or reaching the host
// only after the next request went out) and a reply that came after its
// request gave up are never taken for the next request's answer, also across
// the clock's wrap; a request reads nothing before it is written; an adapter
// without stamps keeps the drain before each request. Echoes are matched to
// their writes by content: a lost echo costs only its own request, and a frame
// the adapter held past a second answers no later request.
#include <gtest/gtest.h>

#include <thread>

#include "hand/can_protocol.h"
#include "sim/sim_usb_adapter.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/can_receive_engine.h"
#include "transport/can/canfd_context.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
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
        set_can_receive_sleeper(nullptr);
        morvane_close();
        set_morvane_start_settle(milliseconds(100));
    }

    // One read over the route opened with `fd`, alternating so that a reply left
    // over from the read before is the wrong value: CAN FD two registers of the
    // same request length, CAN 2.0 a parameter the hand flips before each read.
    // Gives the value read and the value the hand holds.
    std::pair<Result<uint16_t>, uint16_t> read(bool fd, int round) {
        if (fd) {
            const uint16_t address = round % 2 == 0 ? 3000 : 3001;
            auto value = CanFdContext(1).read_holding_registers(1, address, 1);
            const uint16_t want = address == 3000 ? 111 : 222;
            if (!value.ok()) return {value.error(), want};
            if (value->size() != 1) return {Error("not one register"), want};
            return {(*value)[0], want};
        }
        const auto want = static_cast<uint8_t>(round % 2);
        usb.can20(0).hand(1)->set_param(kLedSwitch, {want});
        auto value = hand::get_can_params(1, CanParam::LedSwitch);
        if (!value.ok()) return {value.error(), want};
        if (value->size() != 1) return {Error("not one byte"), want};
        return {(*value)[0], want};
    }

    sim::SimUsbAdapter usb;
};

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
