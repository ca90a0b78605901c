// The CAN id sweeps over the link that is active: which ids are probed, what
// counts as a hit, what each probe logs, that a CAN 2.0 probe is the back end's
// own receive wait whatever the timeout, and, for CAN FD, a probe that its
// deadline ends: nothing is left running on the bus, the next probe still
// reads its own reply, and the late reply is never taken for another read's.
#include "discovery/can_id_sweeps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/enums.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "sim/sim_socketcan.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"
#include "transport/can/adapters/socketcan/socketcan_device.h"
#include "transport/can/can_deadline.h"
#include "transport/can/can_registry.h"
#include "transport/can/canfd_context.h"

namespace velmo::discovery {
namespace {

using testing::LogCapture;
using Level = log::Level;
using std::chrono::milliseconds;
constexpr const char* kScanner = "qz_velmo_sdk::velmo::device_scanner";

// The sweep's own lines, "I text" / "D text", in order.
std::vector<std::string> sweep_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.target == kScanner) out.push_back((r.level == Level::Info ? "I " : "D ") + r.message);
    return out;
}

DeviceContext canfd_context() {
    return std::move(*DeviceContext::create(static_cast<uint8_t>(ProtocolType::CanFd), 1));
}

// The identifier of a parameter read of `slave`.
uint32_t param_read_id(uint8_t slave) {
    return uint32_t{slave} << 7 | 10 << 3 | 6;
}

TEST(CanSweep, ProbesInOrderAndEndsAtTheFirstReply) {
    struct Case {
        const char* name;
        std::vector<uint8_t> hands;
        sim::Can20BusKnobs knobs;
        std::optional<std::vector<uint8_t>> ids;
        std::optional<uint8_t> found;
        std::vector<uint32_t> sent;  // identifiers that went out, in order
        std::vector<std::string> lines;
    };
    sim::Can20BusKnobs address_only;
    address_only.reply_length = 1;
    sim::Can20BusKnobs wrong_address;
    wrong_address.echo_address = 5;
    const Case cases[] = {
        {"an empty list probes nothing",
         {1},
         {},
         std::vector<uint8_t>{},
         std::nullopt,
         {},
         {"I 扫描 CAN 设备，候选 ID: []", "D 未找到任何 CAN 设备"}},
        {"a reply of the address byte alone is a hit",
         {1},
         address_only,
         std::vector<uint8_t>{1},
         1,
         {param_read_id(1)},
         {"I 扫描 CAN 设备，候选 ID: [1]", "D 尝试设备 ID 1...", "I ✅ 找到设备 ID 1, SkuType: []"}},
        {"a wrong address byte is an error and the sweep goes on",
         {1, 2},
         wrong_address,
         std::vector<uint8_t>{1, 2},
         std::nullopt,
         {param_read_id(1), param_read_id(2)},
         {"I 扫描 CAN 设备，候选 ID: [1, 2]", "D 尝试设备 ID 1...",
          "D 设备 ID 1 错误: get_can_params: address mismatch, expected: 1, got: 5",
          "D 尝试设备 ID 2...",
          "D 设备 ID 2 错误: get_can_params: address mismatch, expected: 1, got: 5",
          "D 未找到任何 CAN 设备"}},
        {"17 has no identifier of its own: a failed probe, never the hand at 1",
         {1},
         {},
         std::vector<uint8_t>{17, 1},
         1,
         {param_read_id(1)},
         {"I 扫描 CAN 设备，候选 ID: [17, 1]", "D 尝试设备 ID 17...",
          "D 设备 ID 17 错误: CAN 2.0 slave id 17 is out of range (0..=15)", "D 尝试设备 ID 1...",
          "I ✅ 找到设备 ID 1, SkuType: [01]"}},
        // The read has ended before any deadline is looked at: a silent id is
        // an error, never a time-out.
        {"the default list is 1 then 2",
         {2},
         {},
         std::nullopt,
         2,
         {param_read_id(1), param_read_id(2)},
         {"I 扫描 CAN 设备，候选 ID: [1, 2]", "D 尝试设备 ID 1...",
          "D 设备 ID 1 错误: get_can_params: no response data, can_id: 0, address: SkuType",
          "D 尝试设备 ID 2...", "I ✅ 找到设备 ID 2, SkuType: [01]"}},
        {"the first hand ends the sweep; duplicates are not reached",
         {1, 2},
         {},
         std::vector<uint8_t>{1, 2, 1},
         1,
         {param_read_id(1)},
         {"I 扫描 CAN 设备，候选 ID: [1, 2, 1]", "D 尝试设备 ID 1...",
          "I ✅ 找到设备 ID 1, SkuType: [01]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Can20Sim bus;
        for (uint8_t id : c.hands) bus.add_hand(id);
        bus.set_knobs(c.knobs);
        bus.install_host_callbacks();
        LogCapture logs;
        EXPECT_EQ(scan_can_ids(c.ids, 0), c.found);
        std::vector<uint32_t> sent;
        for (const auto& f : bus.sent()) sent.push_back(f.can_id);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(sweep_lines(logs), c.lines);
    }
}

// Over the host's callbacks a CAN 2.0 probe is one send and one call of the
// receive callback, whatever the timeout: the host's receive is the whole wait,
// neither cut short nor asked again until a deadline.
TEST(CanSweep, OverTheHostCallbacksEachProbeIsOneReceiveWhateverTheTimeout) {
    struct Case {
        const char* name;
        bool hand_at_2;
        uint64_t timeout_ms;
        std::optional<uint8_t> found;
    };
    const Case cases[] = {
        {"a hand, timeout 0", true, 0, 2},
        {"a hand, timeout 300", true, 300, 2},
        {"nobody, timeout 0", false, 0, std::nullopt},
        {"nobody, timeout 300", false, 300, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Can20Sim bus;
        if (c.hand_at_2) bus.add_hand(2);
        bus.install_host_callbacks();
        EXPECT_EQ(scan_can_ids(std::vector<uint8_t>{1, 2}, c.timeout_ms), c.found);
        EXPECT_EQ(bus.sent().size(), 2u);
        EXPECT_EQ(bus.receives(), 2u) << "one receive per probe";
        EXPECT_EQ(bus.last_receive_flag(), 1);
    }
}

TEST(CanFdSweep, ProbesThroughTheContextAndNamesTheSku) {
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> ids;
        bool found;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"an empty list probes nothing",
         std::vector<uint8_t>{},
         false,
         {"I 扫描 CANFD 设备，候选 ID: []", "D 未找到任何 CANFD 设备"}},
        {"a silent id is an error when the bus says so before the deadline",
         std::vector<uint8_t>{0x10, 0x7F},
         true,
         {"I 扫描 CANFD 设备，候选 ID: [16, 127]", "D 尝试设备 ID 0x10...",
          "D 设备 ID 0x10 错误: Failed, No response from slave", "D 尝试设备 ID 0x7F...",
          "I ✅ 找到 CANFD 设备 ID 0x7F, SkuType: SmallRight"}},
        {"the default list is 0x7E then 0x7F",
         std::nullopt,
         true,
         {"I 扫描 CANFD 设备，候选 ID: [126, 127]", "D 尝试设备 ID 0x7E...",
          "D 设备 ID 0x7E 错误: Failed, No response from slave", "D 尝试设备 ID 0x7F...",
          "I ✅ 找到 CANFD 设备 ID 0x7F, SkuType: SmallRight"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CanFdSim bus;
        bus.add_hand(0x7F).bank().set(sim::RegisterKind::Holding, 901, 3);
        bus.install_host_callbacks();
        DeviceContext ctx = canfd_context();
        LogCapture logs;
        EXPECT_EQ(scan_canfd_ids(ctx, c.ids, 150), c.found);
        EXPECT_EQ(sweep_lines(logs), c.lines);
    }
}

// A hand at 0x7E whose replies come long after the probe's deadline, and a
// prompt one at 0x7F, behind a simulated SocketCAN interface (whose reads wait
// as a real socket's do).
class CanFdDeadline : public ::testing::Test {
  protected:
    void SetUp() override {
        net.canfd().add_hand(0x7E).bank().set(sim::RegisterKind::Holding, 901, 2);
        net.canfd().hand(0x7E)->bank().set(sim::RegisterKind::Holding, 902, 0x0902);
        net.canfd().add_hand(0x7F).bank().set(sim::RegisterKind::Holding, 901, 4);
        net.install();
        // Reads still wait (the exchange's own wait outlasts a probe's
        // deadline), only shorter than a real socket's 100 ms.
        set_socketcan_read_timeout(milliseconds(10));
        ASSERT_TRUE(socketcan_init_canfd("vcan-sim").ok());
    }
    void TearDown() override {
        socketcan_close();
        set_socketcan_read_timeout(milliseconds(100));
    }
    void make_0x7e_late(milliseconds by) {
        sim::SimSocketCanKnobs knobs;
        knobs.late_by_id = [by](uint32_t reply_id) {
            return (reply_id >> 16) == 0x7E ? by : milliseconds(0);
        };
        net.set_knobs(knobs);
    }
    sim::SimSocketCan net{"vcan-sim"};
};

TEST_F(CanFdDeadline, ALateIdEndsAtItsDeadlineAndTheNextProbeReadsItsOwnReply) {
    make_0x7e_late(milliseconds(300));
    DeviceContext ctx = canfd_context();
    LogCapture logs;
    EXPECT_TRUE(scan_canfd_ids(ctx, std::vector<uint8_t>{0x7E, 0x7F}, 60));
    EXPECT_EQ(can_transactions_in_flight(), 0u) << "nothing of the first probe is left running";
    EXPECT_EQ(canfd_turn_waiters(), 0u);
    EXPECT_EQ(
        sweep_lines(logs),
        (std::vector<std::string>{"I 扫描 CANFD 设备，候选 ID: [126, 127]", "D 尝试设备 ID 0x7E...",
                                  "D 设备 ID 0x7E 超时", "D 尝试设备 ID 0x7F...",
                                  "I ✅ 找到 CANFD 设备 ID 0x7F, SkuType: SmallLeft"}));

    // The late SKU reply of 0x7E arrives after 0x7F's exchange took its own:
    // a later read of another register of 0x7E must not take it for its answer.
    net.set_knobs({});
    std::this_thread::sleep_for(milliseconds(350));
    auto r = CanFdContext(1).read_holding_registers(0x7E, 902, 1);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (std::vector<uint16_t>{0x0902}));
}

TEST_F(CanFdDeadline, AProbeGivesUpItsWaitForTheBusAtItsDeadline) {
    // Another caller holds the CAN FD turn: its read waits for 0x7E's late reply.
    make_0x7e_late(milliseconds(250));
    std::thread holder([] { (void)CanFdContext(1).read_holding_registers(0x7E, 901, 1); });
    while (canfd_turn_waiters() == 0 && can_transactions_in_flight() == 0)
        std::this_thread::yield();
    DeviceContext ctx = canfd_context();
    LogCapture logs;
    EXPECT_FALSE(scan_canfd_ids(ctx, std::vector<uint8_t>{0x7F}, 20));
    EXPECT_TRUE(logs.contains(Level::Debug, "设备 ID 0x7F 超时"));
    holder.join();
    // The ticket given up is skipped: the turn still goes round.
    net.set_knobs({});
    EXPECT_EQ(canfd_turn_waiters(), 0u);
    EXPECT_TRUE(scan_canfd_ids(ctx, std::vector<uint8_t>{0x7F}, 150));
}

TEST(CanDeadline, ScopesNestAndTheEarlierHolds) {
    EXPECT_FALSE(can_deadline().has_value());
    EXPECT_EQ(can_wait_within(milliseconds(100)), milliseconds(100));
    const auto soon = CanClock::now() + milliseconds(50);
    {
        ScopedCanDeadline outer(soon);
        {
            ScopedCanDeadline later(soon + std::chrono::seconds(5));
            EXPECT_EQ(can_deadline(), soon);
            EXPECT_LE(can_wait_within(milliseconds(100)), milliseconds(50));
        }
        ScopedCanDeadline past(CanClock::now() - milliseconds(1));
        EXPECT_TRUE(can_deadline_passed());
        EXPECT_EQ(can_wait_within(milliseconds(100)), milliseconds(0));
    }
    EXPECT_FALSE(can_deadline().has_value());
    EXPECT_FALSE(can_deadline_passed());
}

}  // namespace
}  // namespace velmo::discovery
