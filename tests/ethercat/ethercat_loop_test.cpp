// The process-data loop on virtual time against the simulated master: set-up
// order, lateness, skipped cycles while the master is held, distributed
// clocks, the state line; and the master's start and stop on a real thread.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "device/device_context.h"
#include "device/enums.h"
#include "ethercat/ec_bridge.h"
#include "ethercat/ec_loop_thread.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_pdo_loop.h"
#include "hand/motion.h"
#include "hand/motor_status.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"
#include "support/virtual_loop_clock.h"
#include "touch/touch_reads.h"

namespace velmo {
namespace {

using sim::EcRequest;
using Level = log::Level;

// The cycle period in nanoseconds (1 ms). Virtual-clock jumps and the lateness cases are counted
// in multiples of it.
constexpr uint32_t kCycle = 1'000'000;

using VirtualClock = testing::VirtualLoopClock;

// Counts the messages at `level` that equal `text` exactly.
size_t count_of(const testing::LogCapture& log, Level level, const std::string& text) {
    size_t n = 0;
    for (const auto& m : log.messages(level)) n += m == text;
    return n;
}

// Counts the messages at `level` that begin with `prefix`.
size_t count_starting(const testing::LogCapture& log, Level level, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log.messages(level)) n += m.rfind(prefix, 0) == 0;
    return n;
}

// Each test gets its own simulated master, handle, stop flag, DC flag, virtual clock and log
// capture. The process-wide slave state map is reset first, so results posted by earlier tests do
// not leak in.
class Loop : public ::testing::Test {
  protected:
    Loop() {
        ec::slave_state_map().reset();
        // `slaves_` is already 1 here because member initialisers run before the constructor body.
        // So the base fixture always has one type-11 hand at position 0.
        for (int i = 0; i < slaves_; ++i)
            sim_->add_slave(sim::hand_slave(sim::HandProfile::for_hardware_type(11)));
        handle_ = std::make_shared<EcMasterHandle>(
            sim::make_sim_port(sim_, std::make_shared<std::atomic<int>>(0)), 0);
    }
    // Runs until `cycles` sleeps have passed (the hook may do more first).
    Status run(unsigned cycles, std::vector<uint16_t> positions = {0},
               uint16_t assign_activate = 0) {
        // The test's own hook is kept and called first on every sleep. The wrapper clears
        // `running_` at sleep number `cycles`, so run(9) serves nine cycles unless some are
        // skipped. The hook is restored afterwards.
        auto user_hook = clock_.on_sleep;
        clock_.sleeps = 0;
        clock_.on_sleep = [&, user_hook, cycles](unsigned n) {
            if (user_hook) user_hook(n);
            if (n >= cycles) running_->store(false);
        };
        // The flag is set here, because a run that starts with it cleared does no set-up at all
        // (see AStopThatCameFirstLeavesTheMasterAlone).
        running_->store(true);
        ec::LoopParams p{handle_,
                         running_,
                         dc_,
                         std::move(positions),
                         ec::LoopTiming{assign_activate, kCycle, 0, 0, 0},
                         &clock_};
        Status s = ec::run_pdo_loop(p);
        clock_.on_sleep = user_hook;
        return s;
    }
    // The loop returns with the master still active. Tests that run it again on the same master
    // deactivate first, so the next run can activate it again.
    void deactivate() { ASSERT_TRUE(handle_->lock().port().deactivate().ok()); }
    // A new master with one hand, for a case of a table.
    void fresh_master(unsigned interface_version = 0x0106) {
        // A new master and handle per table case. `dc_` is cleared too, because a set flag makes
        // the next run skip DC initialisation (see ClocksAreInitialisedOnceAndSyncedEachOpCycle).
        sim_ = std::make_shared<sim::EcSimMaster>();
        sim_->add_slave(sim::hand_slave(sim::HandProfile::for_hardware_type(11)));
        sim_->set_interface_version(interface_version);
        handle_ = std::make_shared<EcMasterHandle>(
            sim::make_sim_port(sim_, std::make_shared<std::atomic<int>>(0)), 0);
        dc_->store(false);
    }

    // The number of hands the constructor adds. It is read only in the constructor.
    int slaves_ = 1;
    std::shared_ptr<sim::EcSimMaster> sim_ = std::make_shared<sim::EcSimMaster>();
    std::shared_ptr<EcMasterHandle> handle_;
    // The stop flag, shared with the loop; the run's hook clears it.
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    // Set by the loop once DC synchronisation is initialised, and kept across runs until
    // fresh_master clears it.
    std::shared_ptr<std::atomic<bool>> dc_ = std::make_shared<std::atomic<bool>>(false);
    VirtualClock clock_;
    testing::LogCapture log_;
};

// The cases put the limit at 500 µs for 0.1 ms and 1 ms cycles, and at 1 ms for a 50 ms cycle.
TEST(LoopRules, LatenessLimitAndStateText) {
    EXPECT_EQ(ec::lateness_limit_ns(1'000'000), 500'000u);
    EXPECT_EQ(ec::lateness_limit_ns(50'000'000), 1'000'000u);
    EXPECT_EQ(ec::lateness_limit_ns(100'000), 500'000u);
    // The state text joins the names of the low four AL bits with "|". Bits above them are
    // ignored: 0x12 reads PREOP, and 0x30, with none of the low bits, reads UNKNOWN like 0x00.
    const std::pair<uint8_t, const char*> texts[] = {
        {0x00, "UNKNOWN"}, {0x08, "OP"},   {0x0A, "PREOP|OP"}, {0x0F, "INIT|PREOP|SAFEOP|OP"},
        {0x30, "UNKNOWN"}, {0x12, "PREOP"}};
    for (auto [bits, text] : texts) EXPECT_EQ(ec::al_state_text(bits), text) << int(bits);
}

TEST(LoopRules, PrioritySetting) {
    // An unset or empty value means 0. Only plain decimal 0–99 is accepted. Values out of range,
    // negative, padded with spaces, non-numeric or overflowing give -1.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 0}, {"", 0},    {"0", 0},   {"1", 1},   {"80", 80}, {"99", 99},
        {"100", -1},  {"-1", -1}, {" 5", -1}, {"5 ", -1}, {"x", -1},  {"99999999999999999999", -1}};
    for (auto [text, priority] : cases)
        EXPECT_EQ(ec::loop_priority_from(text), priority) << (text ? text : "(unset)");
}

TEST_F(Loop, OneWarnLinePerHundredAndOneLateCycles) {
    struct Case {
        std::vector<unsigned> jumps;  // cycles the clock jumps ahead, one jump per served cycle
        size_t warn_lines;
    };
    // A jump of 100 cycles stays under the limit, while 101 warns once. 202 warns twice, one line
    // per 101 late cycles. Two jumps of 60 give no warning, because the late count restarts with
    // each served cycle.
    const Case cases[] = {{{100}, 0}, {{101}, 1}, {{202}, 2}, {{60, 60}, 0}};
    for (const Case& c : cases) {
        log_.clear();
        std::vector<unsigned> jumps = c.jumps;
        clock_.on_sleep = [&](unsigned n) {
            // The clock jumps during sleep n by the n-th entry, in periods. Two plain cycles then
            // follow, so the jumps are measured on later cycles.
            if (n <= jumps.size()) clock_.now += uint64_t{jumps[n - 1]} * kCycle;
        };
        ASSERT_TRUE(run(static_cast<unsigned>(jumps.size()) + 2).ok());
        EXPECT_EQ(count_of(log_, Level::Warn, "cycle timeout_count > 100"), c.warn_lines)
            << c.jumps.front();
        clock_.on_sleep = nullptr;
        deactivate();
    }
}

// Holding the handle's guard from the third sleep to the sixth stands in for an SDO upload holding
// the master. The cycles in between do no exchange.
TEST_F(Loop, AHeldMasterSkipsCyclesWithoutExchange) {
    std::optional<EcMasterHandle::Guard> held;
    size_t sends_when_taken = 0;
    size_t sends_when_released = 0;
    clock_.on_sleep = [&](unsigned n) {
        if (n == 3) {
            held.emplace(*handle_);  // an SDO upload takes the master for three cycles
            sends_when_taken = sim_->count(EcRequest::Send);
        }
        if (n == 6) {
            sends_when_released = sim_->count(EcRequest::Send);
            held.reset();
        }
    };
    ASSERT_TRUE(run(9).ok());
    // No send is made while the master is held.
    EXPECT_EQ(sends_when_taken, sends_when_released);
    // Nine cycles with three skipped give six sends. Skipped cycles also produce no lateness
    // warning.
    EXPECT_EQ(sim_->count(EcRequest::Send), 9u - 3u);
    EXPECT_TRUE(log_.messages(Level::Warn).empty());
}

// With assign_activate 0, none of the four clock requests is made, and the skip is logged once at
// debug level.
TEST_F(Loop, NoClockRequestsWithoutAssignActivate) {
    ASSERT_TRUE(run(5).ok());
    for (EcRequest r : {EcRequest::ConfigureDc, EcRequest::SyncReferenceClockTo,
                        EcRequest::SyncReferenceClock, EcRequest::SyncSlaveClocks})
        EXPECT_EQ(sim_->count(r), 0u) << sim::request_name(r);
    EXPECT_TRUE(log_.contains(Level::Debug, "不配置 DC，同步设置跳过"));
}

TEST_F(Loop, ClocksAreInitialisedOnceAndSyncedEachOpCycle) {
    // With 0x0300 over five cycles in OP: DC is configured once. The first cycle sets the
    // reference clock and the four after it sync it. The slave clocks are synced in all five.
    ASSERT_TRUE(run(5, {0}, 0x0300).ok());
    EXPECT_EQ(sim_->count(EcRequest::ConfigureDc), 1u);
    // The first OP cycle sets the reference clock, each later one syncs it.
    EXPECT_EQ(sim_->count(EcRequest::SyncReferenceClockTo), 1u);
    EXPECT_EQ(sim_->count(EcRequest::SyncReferenceClock), 4u);
    EXPECT_EQ(sim_->count(EcRequest::SyncSlaveClocks), 5u);
    EXPECT_TRUE(dc_->load());

    deactivate();
    // `dc_` is still set after the first run, so the second run does not set the reference clock
    // again and logs that it skips initialisation.
    ASSERT_TRUE(run(2, {0}, 0x0300).ok());
    EXPECT_EQ(sim_->count(EcRequest::SyncReferenceClockTo), 1u);
    EXPECT_TRUE(log_.contains(Level::Info, "DC synchronization already initialized, skipping."));
}

// The master sets the slaves' DC start times from the application time while
// they go to OP, so it needs that time, and synced clocks, before OP.
TEST_F(Loop, WithClocksEveryCycleFromActivationSetsTheTimeAndSyncs) {
    // Kept in PREOP for three cycles. The application time and slave-clock sync are counted in all
    // six cycles, but the reference clock is set only in the first OP cycle.
    sim_->set_stay_preop(true);
    clock_.on_sleep = [&](unsigned n) {
        if (n == 3) sim_->set_stay_preop(false);  // OP from the fourth cycle on
    };
    ASSERT_TRUE(run(6, {0}, 0x0300).ok());
    EXPECT_EQ(sim_->count(EcRequest::ApplicationTime), 6u);
    // One reference-clock sync per cycle: the first OP cycle's sets the clock.
    EXPECT_EQ(sim_->count(EcRequest::SyncReferenceClock), 5u);
    EXPECT_EQ(sim_->count(EcRequest::SyncReferenceClockTo), 1u);
    EXPECT_EQ(sim_->count(EcRequest::SyncSlaveClocks), 6u);
    EXPECT_TRUE(log_.contains(Level::Debug, "DC synchronization initialized successfully"));

    // Each cycle receives first, then sets the time and queues its clock
    // datagrams before its send; the initialisation waits for OP.
    std::vector<std::string> order;
    size_t cycle_of_init = 0;
    for (const auto& r : sim_->requests()) {
        if (r.request == EcRequest::ApplicationTime || r.request == EcRequest::Receive ||
            r.request == EcRequest::Send)
            order.push_back(sim::request_name(r.request));
        // The cycle is derived from how many receive, application_time and send records came
        // before. After cycle 3 there are 9 records. Cycle 4's receive and, possibly, its
        // application time make 10 or 11, and (10 + 2) / 3 and (11 + 2) / 3 both give 4.
        if (r.request == EcRequest::SyncReferenceClockTo) cycle_of_init = (order.size() + 2) / 3;
    }
    // Six cycles, each recording exactly receive, application_time and send, in that order.
    ASSERT_EQ(order.size(), 18u);
    for (size_t i = 0; i < order.size(); i += 3) {
        EXPECT_EQ(order[i], "receive") << i;
        EXPECT_EQ(order[i + 1], "application_time") << i;
        EXPECT_EQ(order[i + 2], "send") << i;
    }
    EXPECT_EQ(cycle_of_init, 4u);
}

// The master matches a reply only to a datagram still marked sent: a cycle
// that queues a datagram before receiving its last reply loses that reply
// ("UNMATCHED"), and the reference clock's time, carried by that reply, is
// never there to read.
TEST_F(Loop, EveryReplyIsMatchedAndTheReferenceClockTimeRead) {
    struct Case {
        const char* what;
        uint16_t assign_activate;
        unsigned preop_cycles;  // cycles before the slaves reach OP
        // Even when OP is reached late, the clock is read in five of six cycles, so the reads do
        // not wait for OP.
        uint64_t clock_reads;   // of 6 cycles: each after the first has the last cycle's reply
    };
    const Case cases[] = {
        {"no distributed clocks", 0, 0, 0},
        {"clocks, OP at once", 0x0300, 0, 5},
        {"clocks, OP from the fourth cycle", 0x0300, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_master();
        sim_->set_stay_preop(c.preop_cycles > 0);
        clock_.on_sleep = [&](unsigned n) {
            // With preop_cycles 0 the master is never held in PREOP, and this hook never matches.
            if (n == c.preop_cycles) sim_->set_stay_preop(false);
        };
        ASSERT_TRUE(run(6, {0}, c.assign_activate).ok());
        // Both counts stay at zero only if each cycle receives its last reply before it queues new
        // datagrams.
        EXPECT_EQ(sim_->unmatched_replies(), 0u);
        EXPECT_EQ(sim_->overwritten_datagrams(), 0u);  // one reference-clock sync per cycle
        EXPECT_EQ(sim_->reference_clock_reads(), c.clock_reads);
        EXPECT_EQ(dc_->load(), c.assign_activate != 0);
        clock_.on_sleep = nullptr;
    }
}

// A master 1.6 without a reference clock (a bus without a clock-capable
// slave, or after a link loss cleared its slave list) answers the clock calls
// with ENXIO: the cycle goes on without its clock step, said once each way.
TEST_F(Loop, WithoutAReferenceClockTheLoopCyclesOnWithoutTheClockStep) {
    constexpr const char* kLost =
        "EtherCAT reference clock lost: distributed-clock sync skipped until it is back";
    constexpr const char* kBack = "EtherCAT reference clock back: distributed-clock sync resumed";
    struct Case {
        const char* what;
        unsigned interface_version;
        // The hook either takes the reference clock away directly or takes the link down. Either
        // way the 1.6 master answers the clock calls with ENXIO.
        std::function<void(sim::EcSimMaster&, bool)> clock;  // false: lose it, true: back
        unsigned lost_at;                                    // 0: lost from the start
        unsigned back_at;                                    // 0: never back
        size_t warns, infos;
        bool initialised;
    };
    auto reference = [](sim::EcSimMaster& m, bool on) { m.set_reference_clock(on); };
    auto link = [](sim::EcSimMaster& m, bool on) { m.set_link_up(on); };
    const Case cases[] = {
        {"lost and back", 0x0106, reference, 3, 6, 1, 1, true},
        {"link lost and back", 0x0106, link, 3, 6, 1, 1, true},
        {"lost twice", 0x0106, reference, 2, 4, 2, 2, true},
        {"never there", 0x0106, reference, 0, 0, 1, 0, false},
        {"a 1.5 master says nothing", 0x0105, reference, 3, 6, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_master(c.interface_version);
        log_.clear();
        // A case with lost_at 0 removes the clock before the run. Sleep numbers never match 0, so
        // it then never comes back.
        if (c.lost_at == 0) c.clock(*sim_, false);
        // The "lost twice" case repeats its loss and return four sleeps later. Lost at 2, back at
        // 4, lost at 6, back at 8 gives two lines each way.
        const bool twice = c.warns == 2;
        clock_.on_sleep = [&](unsigned n) {
            if (n == c.lost_at || (twice && n == c.lost_at + 4)) c.clock(*sim_, false);
            if (n == c.back_at || (twice && n == c.back_at + 4)) c.clock(*sim_, true);
        };
        Status ran = run(10, {0}, 0x0300);
        ASSERT_TRUE(ran.ok()) << ran.error().message();
        // All ten cycles send, whatever the clock does. A 1.5 master's case logs neither line, yet
        // still initialises DC.
        EXPECT_EQ(sim_->count(EcRequest::Send), 10u);
        EXPECT_EQ(count_of(log_, Level::Warn, kLost), c.warns);
        EXPECT_EQ(count_of(log_, Level::Info, kBack), c.infos);
        EXPECT_EQ(dc_->load(), c.initialised);
        EXPECT_EQ(sim_->unmatched_replies(), 0u);
        clock_.on_sleep = nullptr;
    }
}

TEST_F(Loop, TheStateLineOnlyOnAChange) {
    // Six cycles in OP change the state only once, at the start, so only one state line is logged.
    // It shows link up, AL 0x08 and one responding slave.
    ASSERT_TRUE(run(6).ok());
    EXPECT_EQ(count_starting(log_, Level::Info, "主站状态变化"), 1u);
    EXPECT_TRUE(
        log_.contains(Level::Info, "主站状态变化: 链路状态=true, AL状态=0x08 (OP), 从站响应=1"));
    EXPECT_EQ(sim_->count(EcRequest::Send), 6u);
}

TEST_F(Loop, ServesAPostedRequestInTheNextOpCycle) {
    clock_.on_sleep = [&](unsigned n) {
        // A motor-status read posted during the second sleep is served by a later OP cycle. Its
        // reply is 48 bytes.
        if (n == 2) ec::request_motor_stat_read(0);
    };
    ASSERT_TRUE(run(4).ok());
    std::optional<Result<std::vector<uint8_t>>> r = ec::poll_operation_result(0);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().message();
    EXPECT_EQ((*r)->size(), 48u);
}

TEST_F(Loop, WithoutOpOrLinkNothingIsServedButFramesStillGo) {
    struct Case {
        const char* name;
        std::function<void(sim::EcSimMaster&)> knob;
        const char* state_line;
    };
    const Case cases[] = {
        {"stays PREOP", [](sim::EcSimMaster& m) { m.set_stay_preop(true); },
         "主站状态变化: 链路状态=true, AL状态=0x02 (PREOP), 从站响应=1"},
        {"another identity",
         [](sim::EcSimMaster& m) { m.with_slave(0, [](sim::EcSimSlave& s) { s.vendor_id = 7; }); },
         "主站状态变化: 链路状态=true, AL状态=0x02 (PREOP), 从站响应=1"},
        {"link down", [](sim::EcSimMaster& m) { m.set_link_up(false); },
         "主站状态变化: 链路状态=false, AL状态=0x08 (OP), 从站响应=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_master();
        c.knob(*sim_);
        log_.clear();
        // Reset per case, so the request posted next is the only one pending for slave 0.
        ec::slave_state_map().reset();
        ec::request_motor_stat_read(0);
        ASSERT_TRUE(run(4).ok());
        // Without OP or link, the request stays unanswered, but each of the four cycles still
        // sends.
        EXPECT_FALSE(ec::poll_operation_result(0).has_value());  // still pending
        EXPECT_EQ(sim_->count(EcRequest::Send), 4u);
        EXPECT_TRUE(log_.contains(Level::Info, c.state_line));
    }
}

TEST_F(Loop, SteadilySlowCyclesKeepServingWithoutAWarnLine) {
    // Each send overruns the period: the cycles it overran are dropped (the late
    // count restarts with every served cycle), the next one is served.
    for (uint64_t send_ns : {400'000ull, 1'600'000ull, 3'000'000ull}) {
        SCOPED_TRACE(send_ns);
        log_.clear();
        sim_->clear_requests();
        // The sim advances the virtual clock by the send time. At 0.4 ms the sends fit inside the
        // period. At 1.6 ms and 3 ms, each send overruns it by one or two cycles, far below the
        // 101 that warn.
        sim_->set_slow_cycles(std::chrono::nanoseconds(send_ns),
                              [&](std::chrono::nanoseconds d) { clock_.now += d.count(); });
        const uint64_t start = clock_.now;
        clock_.on_sleep = [&](unsigned n) {
            if (n == 150) ec::request_motor_stat_read(0);
        };
        ASSERT_TRUE(run(300).ok());
        EXPECT_EQ(sim_->count(EcRequest::Send), 300u);
        // For example, at 3 ms per send, 300 cycles take at least 900 ms of virtual time.
        EXPECT_GE(clock_.now - start, 300 * std::max<uint64_t>(send_ns, kCycle));
        EXPECT_TRUE(log_.messages(Level::Warn).empty());
        std::optional<Result<std::vector<uint8_t>>> r = ec::poll_operation_result(0);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok());
        clock_.on_sleep = nullptr;
        deactivate();
    }
}

TEST_F(Loop, OneStalledSendOfMoreThanAHundredCyclesWarnsOnce) {
    // A single send at sleep 3 stalls for 150 periods, and sends are fast again from sleep 4. 150
    // late cycles pass the limit once but stay under 202, so one line is logged.
    clock_.on_sleep = [&](unsigned n) {
        if (n == 3)
            sim_->set_slow_cycles(150 * std::chrono::nanoseconds(kCycle),
                                  [&](std::chrono::nanoseconds d) { clock_.now += d.count(); });
        if (n == 4) sim_->set_slow_cycles(std::chrono::nanoseconds(0));
    };
    ASSERT_TRUE(run(8).ok());
    EXPECT_EQ(count_of(log_, Level::Warn, "cycle timeout_count > 100"), 1u);
    EXPECT_EQ(sim_->count(EcRequest::Send), 8u);
}

TEST_F(Loop, AStopThatCameFirstLeavesTheMasterAlone) {
    // With the flag already clear, the loop returns success before creating a domain or
    // activating.
    running_->store(false);  // stopped while the thread was starting
    ec::LoopParams p{handle_, running_, dc_, {0}, ec::LoopTiming{0, kCycle, 0, 0, 0}, &clock_};
    ASSERT_TRUE(ec::run_pdo_loop(p).ok());
    EXPECT_EQ(sim_->count(EcRequest::CreateDomain), 0u);
    EXPECT_EQ(sim_->count(EcRequest::Activate), 0u);
    EXPECT_FALSE(sim_->active());
}

// The base fixture's type-11 hand is at position 0. These three type-10 hands take positions 1–3.
class ThreeSlaves : public Loop {
  protected:
    ThreeSlaves() {
        for (int i = 0; i < 3; ++i)
            sim_->add_slave(sim::hand_slave(sim::HandProfile::for_hardware_type(10)));
    }
};

TEST_F(ThreeSlaves, ConfiguredInTheGivenOrderDumpedInPositionOrder) {
    // Slave configs are requested in the order the positions are given, while the log dumps the
    // slaves by ascending position. The count line reflects the three positions given, not the
    // four slaves on the bus.
    ASSERT_TRUE(run(1, {3, 1, 2}).ok());
    std::vector<uint16_t> configured;
    for (const auto& r : sim_->requests(EcRequest::SlaveConfig)) configured.push_back(r.position);
    EXPECT_EQ(configured, (std::vector<uint16_t>{3, 1, 2}));
    std::vector<std::string> dumped;
    for (const auto& m : log_.messages(Level::Info))
        if (m.rfind("  从站 ", 0) == 0) dumped.push_back(m);
    EXPECT_EQ(dumped, (std::vector<std::string>{"  从站 1:", "  从站 2:", "  从站 3:"}));
    EXPECT_TRUE(log_.contains(Level::Info, "从站数量: 3"));
}

TEST_F(Loop, AnEmptyListEndsAtActivation) {
    // With no positions, the loop still creates its set-up and activates once. The run then fails
    // before any cycle sends.
    Status s = run(1, {});
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(log_.contains(Level::Info, "从站数量: 0"));
    EXPECT_EQ(sim_->count(EcRequest::Activate), 1u);
    EXPECT_EQ(sim_->count(EcRequest::Send), 0u);
}

// --- The master's own thread ---

class MasterLoop : public ::testing::Test {
  protected:
    // `factory_` is declared before `ctx_`, so it is constructed before the EtherCAT context is
    // created here and destroyed after it. The master pointer is taken from the context.
    void SetUp() override {
        ec::slave_state_map().reset();
        auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::EtherCAT), 0);
        ASSERT_TRUE(ctx.ok());
        ctx_ = std::move(*ctx);
        master_ = ethercat_master_of(ctx_).value();
    }
    sim::SimMasterFactory factory_;
    DeviceContext ctx_;
    ECMaster* master_ = nullptr;
    testing::LogCapture log_;
};

// A zero cycle time and positions above 247 are refused before any thread starts, so no domain is
// ever created.
TEST_F(MasterLoop, RefusesWhatWouldSpinOrShareAKey) {
    struct Case {
        std::vector<uint16_t> positions;
        uint32_t cycle;
        const char* error;
    };
    const Case cases[] = {
        {{0}, 0, "EtherCAT cycle time must be above 0"},
        {{0, 248}, kCycle, "EtherCAT slave position 248 above 247"},
    };
    for (const Case& c : cases) {
        Status s = master_->start_loop(c.positions, ec::LoopTiming{0, c.cycle, 0, 0, 0});
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.error);
        EXPECT_FALSE(master_->loop_alive());
    }
    EXPECT_EQ(factory_.master().count(EcRequest::CreateDomain), 0u);
}

// Two rounds show that a stopped loop can be started again. While one runs, a second start is
// refused. After a stop, the thread has been joined, the running flag is clear, and new requests
// fail at once with kLoopNotRunning.
TEST_F(MasterLoop, StartStopStartServesRequestsAndJoins) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(master_->start_loop({0}, ec::LoopTiming{0, kCycle, 0, 0, 0}).ok());
        EXPECT_FALSE(master_->start_loop({0}, ec::LoopTiming{0, kCycle, 0, 0, 0}).ok());
        Result<std::vector<uint8_t>> status = Error("not served");
        // The first cycles may not have reached OP yet, so the read is retried up to 50 times, 2
        // ms apart.
        for (int attempt = 0; attempt < 50 && !status.ok(); ++attempt) {
            status = ec::await_operation_result(0, ec::request_motor_stat_read(0));
            if (!status.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(status.ok()) << status.error().message();
        EXPECT_EQ(status->size(), 48u);
        ASSERT_TRUE(master_->stop_loop().ok());
        EXPECT_FALSE(master_->loop_alive());
        EXPECT_FALSE(master_->loop_running->load());
        EXPECT_EQ(ec::await_operation_result(0, ec::request_motor_stat_read(0)).error().message(),
                  ec::kLoopNotRunning);
    }
    EXPECT_TRUE(log_.contains(Level::Info, "PDO loop stopped."));
}

// An empty position list ends the loop at activation, as in AnEmptyListEndsAtActivation. On its
// own thread, that logs one error line, clears the running flag and leaves the thread dead.
TEST_F(MasterLoop, ALoopEndingOnAnErrorSaysSoAndIsDead) {
    ASSERT_TRUE(master_->start_loop({}, ec::LoopTiming{0, kCycle, 0, 0, 0}).ok());
    for (int i = 0; i < 500 && master_->loop_alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(master_->loop_alive());
    EXPECT_EQ(count_starting(log_, Level::Error, "EtherCAT process-data loop ended: "), 1u);
    EXPECT_FALSE(master_->loop_running->load());
}

TEST_F(MasterLoop, AShortImageFailsTheReadsAndWritesOfWhatItCutsOff) {
    // A capacitive hand's image: commands 0..31, status 32..79, touch 80..139.
    ctx_.slave(0).value()->hardware_type = static_cast<uint8_t>(HardwareType::Tavo2Touch);
    ASSERT_TRUE(master_->start_loop({0}, ec::LoopTiming{0, kCycle, 0, 0, 0}).ok());
    struct Case {
        size_t shortfall;
        const char* status_error;  // null: the read succeeds
        const char* touch_error;
        const char* write_error;
    };
    // Cutting N bytes off the 140-byte image leaves 140 − N. At 12 or 60, touch (80–139) is cut
    // but status (32–79) is whole. At 61, status loses byte 79. Only 140 also cuts the commands
    // (0–31), so only then do writes fail.
    const Case cases[] = {
        {0, nullptr, nullptr, nullptr},
        {12, nullptr, "Failed to read Touch PDO data", nullptr},
        {60, nullptr, "Failed to read Touch PDO data", nullptr},
        {61, "Failed to read PDO data", "Failed to read Touch PDO data", nullptr},
        {140, "Failed to read PDO data", "Failed to read Touch PDO data",
         "Failed to write PDO data"},
        {0, nullptr, nullptr, nullptr},  // the loop served on throughout
    };
    const std::array<int16_t, 6> speeds{1, 2, 3, 4, 5, 6};
    auto error_of = [](const auto& r) { return r.ok() ? std::string() : r.error().message(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortfall);
        factory_.master().set_image_shortfall(c.shortfall);
        EXPECT_EQ(error_of(hand::get_motor_status(ctx_, 0)), c.status_error ? c.status_error : "");
        EXPECT_EQ(error_of(touch::get_touch_sensor_status(ctx_, 0)),
                  c.touch_error ? c.touch_error : "");
        EXPECT_EQ(error_of(hand::set_finger_speeds(ctx_, 0, speeds)),
                  c.write_error ? c.write_error : "");
    }
    // The failed reads and writes leave the loop running.
    EXPECT_TRUE(master_->loop_alive());
    ASSERT_TRUE(master_->stop_loop().ok());
}

TEST_F(MasterLoop, SlowCyclesStillServeAndStopPromptly) {
    // Each send takes 3 ms, three times the period, yet requests are still served and the stop
    // still returns.
    factory_.master().set_slow_cycles(std::chrono::milliseconds(3));
    ASSERT_TRUE(master_->start_loop({0}, ec::LoopTiming{0, kCycle, 0, 0, 0}).ok());
    Result<std::vector<uint8_t>> status = Error("not served");
    for (int attempt = 0; attempt < 50 && !status.ok(); ++attempt)
        status = ec::await_operation_result(0, ec::request_motor_stat_read(0));
    ASSERT_TRUE(status.ok()) << status.error().message();
    ASSERT_TRUE(master_->stop_loop().ok());
    EXPECT_FALSE(master_->loop_alive());
}

TEST(MasterLoopData, TouchAndPressureDataReachTheOperations) {
    ec::slave_state_map().reset();
    // Each kind gets its own simulated hand profile. Type 11's touch items and type 12's summary
    // and data carry values from the profile, so both are checked against those values.
    for (uint8_t kind : {11, 12}) {
        SCOPED_TRACE(int(kind));
        sim::SimMasterFactory factory(sim::HandProfile::for_hardware_type(kind));
        auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::EtherCAT), 0);
        ASSERT_TRUE(ctx.ok());
        ctx->slave(0).value()->hardware_type = kind;
        ECMaster* master = ethercat_master_of(*ctx).value();
        ASSERT_TRUE(master->start_loop({0}, ec::LoopTiming{0, kCycle, 0, 0, 0}).ok());
        if (kind == 11) {
            auto items = touch::get_touch_sensor_status(*ctx, 0);
            ASSERT_TRUE(items.ok()) << items.error().message();
            ASSERT_EQ(items->size(), 5u);
            for (uint16_t f = 0; f < 5; ++f) {
                EXPECT_EQ((*items)[f].normal1, 100 + f);
                EXPECT_EQ((*items)[f].tangential1, 200 + f);
                EXPECT_EQ((*items)[f].dir1, 10 + f);
                EXPECT_EQ((*items)[f].self_proximity1, 70000u + f);
                EXPECT_EQ((*items)[f].status, 2);
            }
        } else {
            auto summary = touch::get_modulus_touch_summary(*ctx, 0);
            ASSERT_TRUE(summary.ok()) << summary.error().message();
            EXPECT_EQ(*summary, (std::vector<uint16_t>{500, 501, 502, 503, 504, 505}));
            auto data = touch::get_modulus_touch_data(*ctx, 0);
            ASSERT_TRUE(data.ok()) << data.error().message();
            // Type 12's data holds 91 values, running from 1000 to 1090.
            ASSERT_EQ(data->size(), 91u);
            EXPECT_EQ(data->front(), 1000);
            EXPECT_EQ(data->back(), 1090);
        }
        ASSERT_TRUE(master->stop_loop().ok());
    }
}

}  // namespace
}  // namespace velmo
