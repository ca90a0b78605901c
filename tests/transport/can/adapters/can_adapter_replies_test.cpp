// Requests and replies over each simulated CAN adapter (SocketCAN, the USB CAN
// FD adapter, ZQWL), the same cases for each: a late or repeated reply is never
// taken for the next request's answer, the exchanges of two handles keep their
// replies, and a probe of the CAN 2.0 id sweep is the back end's own receive
// wait, whatever its timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "discovery/can_id_sweeps.h"
#include "hand/can_protocol.h"
#include "sim/sim_socketcan.h"
#include "sim/sim_usb_adapter.h"
#include "sim/sim_zqwl.h"
#include "touch/can_touch_frames.h"
#include "touch/touch_layouts.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"
#include "transport/can/adapters/socketcan/socketcan_device.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"
#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/canfd_context.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kArbitration = 1'000'000;
constexpr uint32_t kData = 5'000'000;
constexpr uint8_t kLedSwitch = static_cast<uint8_t>(CanParam::LedSwitch);

// One adapter's simulation behind one face.
class AdapterSim {
  public:
    virtual ~AdapterSim() = default;
    virtual sim::Can20Wire& can20() = 0;
    virtual sim::CanFdWire& canfd() = 0;
    virtual Status open(bool canfd) = 0;
    virtual void close() = 0;
    // The hands' replies reach the library this long after the request.
    virtual void set_late(milliseconds late) = 0;
    // Replies made that have not reached the library's side yet (late ones, or
    // the rest of a request's replies still being written).
    virtual size_t replies_waiting() = 0;
};

// Every simulation's knobs have a `late_by`; the others stay as they were made.
template <typename Knobs, typename Sim>
void set_late_by(Sim& sim, milliseconds late) {
    Knobs knobs;
    knobs.late_by = late;
    sim.set_knobs(knobs);
}

class SocketCanSim final : public AdapterSim {
  public:
    SocketCanSim() { net_.install(); }
    ~SocketCanSim() override { close(); }
    sim::Can20Wire& can20() override { return net_.can20(); }
    sim::CanFdWire& canfd() override { return net_.canfd(); }
    Status open(bool canfd) override {
        auto opened = canfd ? socketcan_init_canfd("vcan-sim") : socketcan_init_can("vcan-sim");
        if (!opened.ok()) return opened.error();
        return {};
    }
    void close() override { socketcan_close(); }
    void set_late(milliseconds late) override { set_late_by<sim::SimSocketCanKnobs>(net_, late); }
    size_t replies_waiting() override { return net_.replies_waiting(); }

  private:
    sim::SimSocketCan net_{"vcan-sim"};
};

class UsbSim final : public AdapterSim {
  public:
    UsbSim() {
        usb_.install();
        set_morvane_start_settle(milliseconds(0));  // the simulated bus is quiet from the start
    }
    ~UsbSim() override {
        close();
        set_morvane_start_settle(milliseconds(100));
    }
    sim::Can20Wire& can20() override { return usb_.can20(0); }
    sim::CanFdWire& canfd() override { return usb_.canfd(0); }
    Status open(bool canfd) override { return morvane_open(0, canfd, kArbitration, kData); }
    void close() override { morvane_close(); }
    void set_late(milliseconds late) override { set_late_by<sim::SimUsbKnobs>(usb_, late); }
    size_t replies_waiting() override { return usb_.replies_waiting(); }

  private:
    sim::SimUsbAdapter usb_;
};

class ZqwlSim final : public AdapterSim {
  public:
    ZqwlSim() : saved_(zqwl_timings()) {
        // The adapter on a pty answers at once: the settles only cost time here.
        zqwl_timings().start_settle = milliseconds(5);
        zqwl_timings().open_settle = milliseconds(5);
        zqwl_timings().open_settle_again = milliseconds(5);
        // Each read waits longer than the adapter's 10 ms: the simulated adapter is
        // a thread of this loaded test machine, and a reply a little late must
        // still fall within the receive's reads.
        zqwl_timings().read_timeout = milliseconds(50);
    }
    ~ZqwlSim() override {
        close();
        zqwl_timings() = saved_;
    }
    sim::Can20Wire& can20() override { return adapter_.can20(); }
    sim::CanFdWire& canfd() override { return adapter_.canfd(); }
    Status open(bool canfd) override {
        return zqwl_open(adapter_.slave_path(), kArbitration, canfd ? kData : kArbitration, canfd);
    }
    void close() override { zqwl_close(); }
    void set_late(milliseconds late) override { set_late_by<sim::SimZqwlKnobs>(adapter_, late); }
    size_t replies_waiting() override { return adapter_.link().answers_waiting(); }

  private:
    ZqwlTimings saved_;
    sim::SimZqwl adapter_;
};

struct Adapter {
    const char* name;
    std::function<std::unique_ptr<AdapterSim>()> make;
    // A reply this late comes after the back end's first CAN 2.0 read and
    // before its receive for one reply frame has used up its reads: SocketCAN
    // two polls of 100 ms, ZQWL (here) two reads of 50 ms, the USB adapter
    // eight reads with 15 ms of pauses between them (the simulated adapter's
    // reads come back at once).
    milliseconds late_within_can20_receive;
};

const std::vector<Adapter>& adapters() {
    static const std::vector<Adapter> all = {
        {"socketcan", [] { return std::make_unique<SocketCanSim>(); }, milliseconds(120)},
        {"usb", [] { return std::make_unique<UsbSim>(); }, milliseconds(5)},
        {"zqwl", [] { return std::make_unique<ZqwlSim>(); }, milliseconds(60)},
    };
    return all;
}

// Waits (on the simulation's state, not a fixed time) until every reply made
// so far has reached the library's side.
void wait_for_replies(AdapterSim& sim) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim.replies_waiting() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(sim.replies_waiting(), 0u);
}

class EachAdapter : public ::testing::TestWithParam<Adapter> {
  protected:
    void SetUp() override { sim = GetParam().make(); }
    void TearDown() override { sim.reset(); }
    std::unique_ptr<AdapterSim> sim;
};

// The hand answers a parameter read long after the back end gave up; by the
// next read of that parameter the late reply (the old value) has arrived. It
// must be dropped, not taken for the new read's answer.
TEST_P(EachAdapter, ALateCan20ReplyIsNotTakenForTheNextRequest) {
    sim->can20().add_hand(1).set_param(kLedSwitch, {1});
    ASSERT_TRUE(sim->open(false).ok());
    sim->set_late(milliseconds(400));  // far past every back end's receive wait
    auto late = hand::get_can_params(1, CanParam::LedSwitch);
    wait_for_replies(*sim);
    if (late.ok()) GTEST_SKIP() << "the machine was too slow for the late reply to be late";

    sim->set_late(milliseconds(0));
    sim->can20().hand(1)->set_param(kLedSwitch, {0});
    for (int round = 0; round < 2; ++round) {
        auto now = hand::get_can_params(1, CanParam::LedSwitch);
        ASSERT_TRUE(now.ok()) << now.error().message();
        EXPECT_EQ(*now, Bytes{0}) << "round " << round;
    }
}

// CAN retransmits a frame after an acknowledge error, so a reply may come twice.
// The copy left over must not answer the next read of the same length.
TEST_P(EachAdapter, ARepeatedCanFdReplyIsNotTakenForTheNextRead) {
    auto& bank = sim->canfd().add_hand(1).bank();
    bank.set(sim::RegisterKind::Holding, 3000, 111);
    bank.set(sim::RegisterKind::Holding, 3001, 222);
    sim::CanFdBusKnobs twice;
    twice.duplicate_replies = true;
    sim->canfd().set_knobs(twice);
    ASSERT_TRUE(sim->open(true).ok());
    const CanFdContext ctx(1);
    for (int round = 0; round < 6; ++round) {
        const uint16_t address = round % 2 == 0 ? 3000 : 3001;
        auto value = ctx.read_holding_registers(1, address, 1);
        // The copy has come before the next read: the case this is about.
        wait_for_replies(*sim);
        ASSERT_TRUE(value.ok()) << value.error().message();
        EXPECT_EQ(*value, std::vector<uint16_t>{address == 3000 ? uint16_t{111} : uint16_t{222}})
            << "round " << round;
    }
}

// Two handles on one adapter, one reading touch data and one reading a
// parameter, the hands answering a little late: each exchange must get its
// own reply (SocketCAN's receive drops frames of other identifiers, so the
// exchanges must not overlap).
TEST_P(EachAdapter, TouchAndParameterReadsOfTwoHandlesKeepTheirReplies) {
    sim->can20().add_hand(1, sim::HandProfile::for_hardware_type(2));
    sim->can20().add_hand(2).set_param(kLedSwitch, {1});
    ASSERT_TRUE(sim->open(false).ok());
    sim->set_late(milliseconds(10));
    std::atomic<int> touch_failures{0}, param_failures{0};
    std::thread touch([&] {
        for (int i = 0; i < 4; ++i)
            for (const touch::CanTouchFinger& finger : touch::kCanTouchFingers)
                for (touch::TouchDataKind kind : touch::kTouchDataKinds)
                    if (!touch::read_can_touch_frames(1, finger.channel, static_cast<uint8_t>(kind))
                             .ok())
                        ++touch_failures;
    });
    std::thread params([&] {
        for (int i = 0; i < 30; ++i) {
            auto led = hand::get_can_params(2, CanParam::LedSwitch);
            if (!led.ok() || *led != Bytes{1}) ++param_failures;
        }
    });
    touch.join();
    params.join();
    EXPECT_EQ(touch_failures.load(), 0);
    EXPECT_EQ(param_failures.load(), 0);
}

// A CAN 2.0 probe is the back end's own receive wait for a parameter-read
// reply, whatever its timeout: a timeout of 0 still finds a hand that answers
// within that wait, and a long one does not ask the receive again.
TEST_P(EachAdapter, ACan20ProbeIsTheBackEndsOwnReceiveWaitWhateverItsTimeout) {
    struct Case {
        const char* name;
        milliseconds late;
        uint64_t timeout_ms;
        std::optional<uint8_t> found;
    };
    const Case cases[] = {
        {"timeout 0, the hand within the receive's reads", GetParam().late_within_can20_receive, 0,
         1},
        {"timeout 0, the hand at once", milliseconds(0), 0, 1},
        {"a long timeout, the hand after the receive's reads", milliseconds(400), 5000,
         std::nullopt},
    };
    sim->can20().add_hand(1);
    ASSERT_TRUE(sim->open(false).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->set_late(c.late);
        EXPECT_EQ(discovery::scan_can_ids(std::vector<uint8_t>{1}, c.timeout_ms), c.found);
        wait_for_replies(*sim);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, EachAdapter, ::testing::ValuesIn(adapters()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo
