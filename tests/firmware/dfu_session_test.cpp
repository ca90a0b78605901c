// The upgrade session of one slave: its transitions, the start gate, the
// guard, the registry and the count of running upgrades.
#include "firmware/dfu_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "firmware/device_registry.h"
#include "firmware/dfu_entry.h"
#include "transport/can/dfu_active.h"

namespace velmo {
namespace {

// Collects what a session reports through its observers. The lambdas capture `this`, so a Recorder
// must outlive every session that still holds its callbacks.
struct Recorder {
    std::vector<uint8_t> states;
    std::vector<float> progress;
    DfuStateObserver state_fn() {
        return [this](uint8_t s) { states.push_back(s); };
    }
    DfuProgressObserver progress_fn() {
        return [this](float p) { progress.push_back(p); };
    }
};

// The byte a state observer receives for a state.
constexpr uint8_t S(DfuState s) {
    return static_cast<uint8_t>(s);
}

// DFU_ACTIVE is a process-wide counter, so it is reset before and after each test to keep one
// test's held shares out of the next. Every helper takes session.mu first, as the session's calls
// are made under that lock throughout these tests.
class DfuSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { DFU_ACTIVE.store(0); }
    void TearDown() override { DFU_ACTIVE.store(0); }
    // Starts an upgrade for slave 1 with rec's observers; a successful gate reports Starting (1)
    // at once.
    Status gate() {
        std::lock_guard lk(session.mu);
        return session.start_gate(1, rec.state_fn(), rec.progress_fn());
    }
    void set(DfuState s) {
        std::lock_guard lk(session.mu);
        session.set_state(s);
    }
    // Returns whether the session accepted the step; an already-current state is accepted without
    // a second report.
    bool enter(DfuState s) {
        std::lock_guard lk(session.mu);
        return session.enter(s);
    }
    DfuSession session;
    Recorder rec;
};

// Starting is reported by the gate, so enter(Starting) adds nothing, and repeats of Transfer and
// Completed add nothing either: 1, 2, 3, 4, once each.
TEST_F(DfuSessionTest, AWholeUpgradeReportsEachStateOnce) {
    ASSERT_TRUE(gate().ok());
    EXPECT_TRUE(enter(DfuState::Starting));
    EXPECT_TRUE(enter(DfuState::Started));
    EXPECT_TRUE(enter(DfuState::Transfer));
    EXPECT_TRUE(enter(DfuState::Transfer));
    set(DfuState::Completed);
    set(DfuState::Completed);
    EXPECT_EQ(rec.states, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// The same session runs twice, so the second gate also shows that a new upgrade may start after
// Completed.
TEST_F(DfuSessionTest, FinalStatesRefuseExchangeSteps) {
    for (DfuState final_state : {DfuState::Completed, DfuState::Aborted}) {
        ASSERT_TRUE(gate().ok());
        set(final_state);
        rec.states.clear();
        EXPECT_FALSE(enter(DfuState::Started));
        EXPECT_FALSE(enter(DfuState::Transfer));
        EXPECT_EQ(session.state(), final_state);
        EXPECT_TRUE(rec.states.empty());
    }
}

// Each refused gate keeps the first upgrade's observers, so every report_progress call reaches
// rec: one per active state, three in all.
TEST_F(DfuSessionTest, StartGate) {
    ASSERT_TRUE(gate().ok());
    for (DfuState active : {DfuState::Starting, DfuState::Started, DfuState::Transfer}) {
        enter(active);
        Recorder other;
        std::lock_guard lk(session.mu);
        auto second = session.start_gate(1, other.state_fn(), other.progress_fn());
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message(), "dfu is not available");
        EXPECT_EQ(session.state(), active) << "the running upgrade is untouched";
        session.report_progress(0.5f);
        EXPECT_TRUE(other.progress.empty()) << "its observers stay";
    }
    EXPECT_EQ(rec.progress.size(), 3u);
    // After an end a new start is allowed and reports Starting again.
    set(DfuState::Aborted);
    Recorder again;
    {
        std::lock_guard lk(session.mu);
        ASSERT_TRUE(session.start_gate(1, again.state_fn(), again.progress_fn()).ok());
    }
    EXPECT_EQ(again.states, std::vector<uint8_t>{1});
}

// A nonzero status is an error carrying the status in hex (10 gives 0x0A) and aborts; status 0
// completes. The gate is allowed between the two because Aborted is final.
TEST_F(DfuSessionTest, FinishTransfer) {
    ASSERT_TRUE(gate().ok());
    {
        std::lock_guard lk(session.mu);
        auto r = session.finish_transfer(10);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Device rejected firmware completion: status 0x0A");
    }
    EXPECT_EQ(session.state(), DfuState::Aborted);
    ASSERT_TRUE(gate().ok());
    {
        std::lock_guard lk(session.mu);
        EXPECT_TRUE(session.finish_transfer(0).ok());
    }
    EXPECT_EQ(session.state(), DfuState::Completed);
}

// The host's stop: Aborted from every state but Aborted, reported once; a second stop changes
// and reports nothing. A late answer after the end still keeps the outcome.
TEST_F(DfuSessionTest, AStopAbortsFromEveryStateOnce) {
    // One case per starting state: the state that is set up before the stop and what the first
    // stop should report.
    struct Case {
        const char* name;
        std::optional<DfuState> before;  // nullopt: Idle, no upgrade ever started
        std::vector<uint8_t> reported;   // by the first stop
    };
    const Case cases[] = {
        {"idle", std::nullopt, {5}},
        {"starting", DfuState::Starting, {5}},
        {"started", DfuState::Started, {5}},
        {"in transfer", DfuState::Transfer, {5}},
        {"completed", DfuState::Completed, {5}},
        {"aborted", DfuState::Aborted, {}},
    };
    // Each case uses a fresh session, so no earlier case's state or observers carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DfuSession s;
        Recorder r;
        {
            std::lock_guard lk(s.mu);
            // Installed directly, so even an idle session that never passed the gate has an
            // observer for the stop's report.
            s.set_state_callback(r.state_fn());
            if (c.before) {
                ASSERT_TRUE(s.start_gate(1, r.state_fn(), nullptr).ok());
                // Active states are reached through enter, final ones through set_state, the same
                // calls the exchange itself uses.
                if (dfu_state_is_active(*c.before))
                    s.enter(*c.before);
                else
                    s.set_state(*c.before);
            }
            // Cleared so that only what the stops report is compared, not the gate's Starting.
            r.states.clear();
            s.stop();
            EXPECT_EQ(r.states, c.reported);
            EXPECT_EQ(s.state(), DfuState::Aborted);
            s.stop();
            EXPECT_EQ(r.states, c.reported) << "a second stop reports nothing";
            // Aborted is final: a later Completed leaves the state unchanged.
            s.set_state(DfuState::Completed);
            EXPECT_EQ(s.state(), DfuState::Aborted) << "a late answer changes nothing";
        }
    }
}

// Reaching a final state cancels the tokens of both listeners, so neither keeps running after the
// upgrade.
TEST_F(DfuSessionTest, FinalStatesCancelBothTokens) {
    auto first = std::make_shared<CancelToken>();
    auto second = std::make_shared<CancelToken>();
    ASSERT_TRUE(gate().ok());
    {
        std::lock_guard lk(session.mu);
        session.set_first_token(first);
        session.set_second_token(second);
    }
    set(DfuState::Aborted);
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(second->cancelled());
}

// A guard destroyed while armed aborts the active session (Starting, then Aborted: 1, 5); a
// disarmed one leaves it running, so the states read 1, 5, 1.
TEST_F(DfuSessionTest, GuardAbortsOnlyAnActiveSessionWhileArmed) {
    auto shared = std::make_shared<DfuSession>();
    Recorder r;
    {
        std::lock_guard lk(shared->mu);
        ASSERT_TRUE(shared->start_gate(1, r.state_fn(), r.progress_fn()).ok());
    }
    { DfuSessionGuard guard(shared); }
    EXPECT_EQ(shared->state(), DfuState::Aborted);
    {
        std::lock_guard lk(shared->mu);
        ASSERT_TRUE(shared->start_gate(1, r.state_fn(), r.progress_fn()).ok());
    }
    {
        DfuSessionGuard guard(shared);
        guard.disarm();
    }
    EXPECT_EQ(shared->state(), DfuState::Starting);
    EXPECT_EQ(r.states, (std::vector<uint8_t>{1, 5, 1}));
}

// Each session holds at most one share of DFU_ACTIVE however often it asks, and CAN-FD uses the
// upgrade's receive attempts while any share is held.
TEST_F(DfuSessionTest, EachUpgradeTakesAwayOnlyItsOwnActiveCount) {
    DfuSession a, b;
    for (DfuSession* s : {&a, &b}) {
        std::lock_guard lk(s->mu);
        ASSERT_TRUE(s->start_gate(1, nullptr, nullptr).ok());
        s->hold_dfu_active();
        s->hold_dfu_active();  // once per upgrade
    }
    EXPECT_EQ(DFU_ACTIVE.load(), 2u);
    EXPECT_EQ(canfd_receive_attempts(), kCanFdReceiveAttemptsDuringUpgrade);
    {
        std::lock_guard lk(a.mu);
        a.set_state(DfuState::Completed);
        // The stop still moves Completed to Aborted, but the share already went back at Completed,
        // so the count drops by one only.
        a.stop();  // a stop after the end: Aborted, and no second share taken away
    }
    EXPECT_EQ(DFU_ACTIVE.load(), 1u);
    EXPECT_EQ(canfd_receive_attempts(), kCanFdReceiveAttemptsDuringUpgrade);
    {
        std::lock_guard lk(b.mu);
        b.set_state(DfuState::Aborted);
    }
    EXPECT_EQ(DFU_ACTIVE.load(), 0u);
    EXPECT_EQ(canfd_receive_attempts(), kCanFdReceiveAttempts);
    // Lowering at zero leaves the count at zero.
    dfu_active_lower();
    EXPECT_EQ(DFU_ACTIVE.load(), 0u) << "never below zero";
}

// Eight threads race for slave 251 and must all get one shared record; another slave id gets a
// record of its own.
TEST(DeviceRegistry, OneRecordPerSlaveIdEvenFromManyThreads) {
    std::vector<std::shared_ptr<SlaveDevice>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = get_or_create_device(251); });
    for (auto& t : threads) t.join();
    for (auto& d : got) EXPECT_EQ(d.get(), got[0].get());
    EXPECT_EQ(got[0]->slave_id, 251);
    EXPECT_NE(get_or_create_device(250).get(), got[0].get());
}

// A stop for a slave that never started leaves its session Aborted with no observer installed, and
// a repeated stop keeps it Aborted.
TEST(StopDfu, FreshSlaveBecomesAbortedWithoutACallback) {
    stop_dfu_body(249);
    auto device = get_or_create_device(249);
    EXPECT_EQ(device->session->state(), DfuState::Aborted);
    stop_dfu_body(249);  // twice: nothing changes
    EXPECT_EQ(device->session->state(), DfuState::Aborted);
}

}  // namespace
}  // namespace velmo
