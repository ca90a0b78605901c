// Register writes of the device context: which back end serves, the attempts on
// the Modbus RTU client with their deadlines, log lines and errors, the CAN FD
// checks and chunks, the refused sizes, and real writes to a simulated hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/canfd_registers.h"
#include "device/device_context.h"
#include "device/register_chunks.h"
#include "device/register_test_support.h"
#include "sim/canfd_sim.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using Level = log::Level;
using Op = ClientCall::Op;
using Via = HostCall::Via;

// --- Which back end serves a write ---

enum class Served { WriteCallback, Operation, CanFd, Client, None };

// Runs each row twice, once as a single write and once as a multiple write, and tells which back
// end served from what was recorded: host calls from the callback slots, and requests on the
// scripted client. The rows expect this order: the write callback, then the operation callback,
// then CAN FD, then the client. The read callbacks never take part in it.
TEST(RegisterWriteBackEnds, FirstAvailableBackEndServes) {
    using Case = BackEndCase<Served>;
    // Each row reads as name, {read, write, operation} callbacks, client, CAN FD master, expected
    // server. For example, {true, false, true} with client and CAN FD expects the operation
    // callback, because the write slot is empty and the operation slot comes before CAN FD.
    const std::vector<Case> cases = {
        {"write callback before everything, CAN FD too",
         {true, true, true},
         true,
         true,
         Served::WriteCallback},
        {"write callback alone", {false, true, false}, false, false, Served::WriteCallback},
        {"operation callback before CAN FD and client",
         {true, false, true},
         true,
         true,
         Served::Operation},
        {"operation callback alone", {false, false, true}, false, false, Served::Operation},
        {"CAN FD before client", {true, false, false}, true, true, Served::CanFd},
        {"CAN FD alone", {}, false, true, Served::CanFd},
        {"read callbacks do not serve writes", {true, false, false}, true, false, Served::Client},
        {"client alone", {}, true, false, Served::Client},
        {"nothing", {}, false, false, Served::None},
    };
    // Three values, so the multiple write's label and the host's values can both be checked
    // against one list.
    const std::vector<uint16_t> many = {100, 200, 300};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool single : {true, false}) {
            SCOPED_TRACE(single ? "single" : "multiple");
            // Built inside the inner loop, so every pass starts with the four slots set only as
            // the row says and the host's record cleared. It empties them again when the pass
            // ends.
            HostCallbackScope scope(c.host);
            // One acknowledgement is enough, since a client write that succeeds on its first
            // attempt makes exactly one request.
            auto script = client_script({written()});
            DeviceContext ctx = context_with(c.client, c.canfd, script);
            LogCapture log;

            Status st = single ? ctx.write_single_register(1, 1010, 7, true)
                               : ctx.write_multiple_registers(1, 1010, many, true);

            // The label names the slave, the address and the data. Every back end traces it, so
            // the trace check below holds in all five cases.
            const std::string label =
                single ? "slave[1] write_single_register(address: 1010, value: 7)"
                       : "slave[1] write_multiple_registers(address: 1010, data: [100, 200, 300])";
            // Every back end: the label first, quoted for single writes only.
            EXPECT_EQ(lines(log, Level::Trace), std::vector{single ? "\"" + label + "\"" : label});
            // What a write callback or the client should receive: the one value 7, or the whole
            // run.
            const std::vector<uint16_t> want = single ? std::vector<uint16_t>{7} : many;
            auto host_calls = scope.host().snapshot();
            auto client_calls = script->requests();
            switch (c.served) {
                case Served::WriteCallback:
                case Served::Operation:
                    ASSERT_TRUE(st.ok()) << st.error().message();
                    ASSERT_EQ(host_calls.size(), 1u);
                    EXPECT_EQ(host_calls[0].via,
                              c.served == Served::Operation ? Via::Operation : Via::Write);
                    EXPECT_EQ(host_calls[0].slave_id, 1);
                    EXPECT_EQ(host_calls[0].address, 1010);
                    if (c.served == Served::Operation) {
                        // Byte 1 of an RTU request frame is the function code, 0x06 for a single
                        // register and 0x10 for several. In a 0x06 frame, bytes 4 and 5 hold the
                        // value high byte first, so the value 7 shows up as byte 5.
                        EXPECT_EQ(host_calls[0].frame[1], single ? 0x06 : 0x10);
                        if (single) {
                            EXPECT_EQ(host_calls[0].frame[5], 7);
                        }
                    } else {
                        // The write callback receives the values themselves, not a frame.
                        EXPECT_EQ(host_calls[0].values, want);
                    }
                    EXPECT_TRUE(client_calls.empty());
                    break;
                // No CAN simulation is installed here, so the status is not checked. The test only
                // checks that neither the host callbacks nor the client was touched.
                case Served::CanFd:
                    EXPECT_TRUE(host_calls.empty());
                    EXPECT_TRUE(client_calls.empty());
                    break;
                case Served::Client:
                    ASSERT_TRUE(st.ok()) << st.error().message();
                    EXPECT_TRUE(host_calls.empty());
                    ASSERT_EQ(client_calls.size(), 1u);
                    EXPECT_EQ(client_calls[0].op, single ? Op::WriteSingle : Op::WriteMultiple);
                    EXPECT_EQ(client_calls[0].address, 1010);
                    EXPECT_EQ(client_calls[0].values, want);
                    break;
                // With no callback, no client and no CAN FD master, the write fails with this
                // fixed message.
                case Served::None:
                    ASSERT_FALSE(st.ok());
                    EXPECT_EQ(st.error().message(), "Modbus RTU context is not initialized");
                    break;
            }
        }
    }
}

// Both the write and the operation callbacks are set. A non-zero return code from the write
// callback becomes this error, and the single recorded host call shows that the operation callback
// was not tried afterwards.
TEST(RegisterWriteBackEnds, HostErrorsPassUnchanged) {
    HostCallbackScope scope({false, true, true});
    scope.host().set_write_rc(9);
    DeviceContext ctx;
    Status st = ctx.write_single_register(1, 904, 1, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Modbus write callback error");
    EXPECT_EQ(scope.host().snapshot().size(), 1u);  // nothing else was tried
}

// Through either host callback, an empty run is passed on and succeeds, and the host sees a count
// of 0. The client and CAN FD paths refuse an empty run (see the tests further down).
TEST(RegisterWriteBackEnds, EmptyListReachesTheHostUnchanged) {
    for (HostCallbacks host :
         {HostCallbacks{false, true, false}, HostCallbacks{false, false, true}}) {
        HostCallbackScope scope(host);
        DeviceContext ctx;
        Status st = ctx.write_multiple_registers(2, 50, {}, false);
        EXPECT_TRUE(st.ok()) << st.error().message();
        auto calls = scope.host().snapshot();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].count, 0);
    }
}

// The operation callback needs one Modbus frame to carry the whole run. With 124 registers the
// write is refused before the host sees anything, while 123 fits and reaches the host as one call.
TEST(RegisterWriteBackEnds, OperationCallbackRefusesRunsOneFrameCannotCarry) {
    HostCallbackScope scope({false, false, true});
    DeviceContext ctx;
    std::vector<uint16_t> many(124, 1);
    Status st = ctx.write_multiple_registers(1, 0, many, true);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("refused: one Modbus request carries 1 to 123 registers"),
              std::string::npos);
    EXPECT_TRUE(scope.host().snapshot().empty());
    many.resize(123);
    EXPECT_TRUE(ctx.write_multiple_registers(1, 0, many, true).ok());
    ASSERT_EQ(scope.host().snapshot().size(), 1u);
    EXPECT_EQ(scope.host().snapshot()[0].count, 123);
}

// --- Attempts on the Modbus RTU client ---

TEST(RegisterWriteAttempts, RetryTable) {
    // These labels prefix every log line and error below. E is the bare exception error that a
    // multiple write returns in place of the label's "failed".
    const std::string S = "slave[1] write_single_register(address: 904, value: 1)";
    const std::string M = "slave[1] write_multiple_registers(address: 1010, data: [100, 200])";
    const std::string E = "Modbus exception: IllegalDataValue";
    // An empty error means the write is expected to succeed. The requests field is how many client
    // requests the attempts must make.
    struct Case {
        const char* name;
        bool single, retry;
        std::vector<RegistersOutcome> script;
        std::vector<std::string> warns, debugs;
        std::string error;  // empty: written
        size_t requests;
    };
    // The rows encode these rules. A one-shot single write logs a timeout at debug level and other
    // faults as warnings. A one-shot multiple write logs every fault as a warning. With retry
    // there are at most two attempts, logged as "retry k/2". An exception ends a multiple write at
    // once, but a single write goes on to its second attempt.
    const std::vector<Case> cases = {
        // One register.
        {"single, once, acknowledged", true, false, {written()}, {}, {}, "", 1},
        {"single, once, timeout", true, false, {timeout()}, {}, {S + " timeout"}, S + " failed", 1},
        {"single, once, exception",
         true,
         false,
         {exception(3)},
         {S + " failed with exception: IllegalDataValue"},
         {},
         S + " failed",
         1},
        {"single, once, transport",
         true,
         false,
         {transport("write failed")},
         {S + " failed: Transport(write failed)"},
         {},
         S + " failed",
         1},
        {"single, retry, two timeouts",
         true,
         true,
         {timeout(), timeout()},
         {S + " timeout, retry 0/2", S + " timeout, retry 1/2"},
         {},
         S + " failed after 2 attempts",
         2},
        {"single, retry, exception then acknowledged",
         true,
         true,
         {exception(3), written()},
         {S + " failed with exception: IllegalDataValue, retry 0/2"},
         {},
         "",
         2},
        {"single, retry, protocol then exception",
         true,
         true,
         {protocol("echo differs"), exception(6)},
         {S + " failed: Protocol(echo differs), retry 0/2",
          S + " failed with exception: ServerDeviceBusy, retry 1/2"},
         {},
         S + " failed after 2 attempts",
         2},
        // A run of registers.
        {"multiple, once, acknowledged", false, false, {written()}, {}, {}, "", 1},
        {"multiple, once, timeout is an error",
         false,
         false,
         {timeout()},
         {M + " timeout"},
         {},
         M + " failed",
         1},
        {"multiple, once, transport error is an error",
         false,
         false,
         {transport("broken pipe")},
         {M + " failed: Transport(broken pipe)"},
         {},
         M + " failed",
         1},
        {"multiple, once, exception",
         false,
         false,
         {exception(3)},
         {M + " failed with exception: IllegalDataValue"},
         {},
         E,
         1},
        {"multiple, retry, exception ends at once",
         false,
         true,
         {exception(3), written()},
         {M + " failed with exception: IllegalDataValue, retry 0/2"},
         {},
         E,
         1},
        {"multiple, retry, timeout then exception",
         false,
         true,
         {timeout(), exception(3)},
         {M + " timeout, retry 0/2", M + " failed with exception: IllegalDataValue, retry 1/2"},
         {},
         E,
         2},
        {"multiple, retry, timeout then transport",
         false,
         true,
         {timeout(), transport("gone")},
         {M + " timeout, retry 0/2", M + " failed: Transport(gone), retry 1/2"},
         {},
         M + " failed after 2 attempts",
         2},
        {"multiple, retry, timeout then acknowledged",
         false,
         true,
         {timeout(), written()},
         {M + " timeout, retry 0/2"},
         {},
         "",
         2},
    };
    const std::vector<uint16_t> pair = {100, 200};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No callbacks are set, so the scripted client serves every write.
        HostCallbackScope scope;
        auto script = client_script(c.script);
        DeviceContext ctx = scripted_context(script);
        LogCapture log;

        // Taken before the call, so that the first attempt's deadline can be bounded from below.
        auto before = Clock::now();
        Status st = c.single ? ctx.write_single_register(1, 904, 1, c.retry)
                             : ctx.write_multiple_registers(1, 1010, pair, c.retry);

        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().message();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message(), c.error);
        }
        // Checks the exact warning and debug lines, and that no error line was logged.
        expect_attempt_log(log, c.warns, c.debugs);
        auto calls = script->requests();
        ASSERT_EQ(calls.size(), c.requests);
        for (const auto& call : calls) {
            EXPECT_EQ(call.op, c.single ? Op::WriteSingle : Op::WriteMultiple);
            EXPECT_EQ(call.values, c.single ? std::vector<uint16_t>{1} : pair);
        }
        // Each attempt gets a fresh deadline 100 ms after its own start, not one deadline shared
        // across retries.
        expect_attempt_deadlines(calls, before);
    }
}

// The fixed variants: write_single_register_once makes one attempt, and
// write_multiple_registers_with_retry retries after a timeout.
TEST(RegisterWriteAttempts, FixedRetryVariants) {
    HostCallbackScope scope;
    auto script = client_script();
    DeviceContext ctx = scripted_context(script);
    script->push(timeout());
    // It stays queued after the one-shot write, so the next call below consumes it.
    script->push(written());  // never asked for: one attempt only
    Status once = ctx.write_single_register_once(1, 1009, 1);
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error().message(),
              "slave[1] write_single_register(address: 1009, value: 1) failed");
    ASSERT_EQ(script->requests().size(), 1u);

    const std::vector<uint16_t> v = {5, 6};
    // Consumes the leftover acknowledgement, which brings the request total to 2.
    EXPECT_TRUE(ctx.write_multiple_registers_with_retry(1, 20, v).ok());  // the queued one
    script->push(timeout());
    script->push(written());
    // A timeout followed by an acknowledgement adds two more requests, for 4 in all.
    EXPECT_TRUE(ctx.write_multiple_registers_with_retry(1, 20, v).ok());
    EXPECT_EQ(script->requests().size(), 4u);
}

// Four writes go to slaves 3, 3, 4 and 4. The client is expected to be switched once to 3 and once
// to 4, and repeated writes to the same slave record no switch.
TEST(RegisterWriteAttempts, ClientIsReaddressedOnlyWhenTheSlaveChanges) {
    HostCallbackScope scope;
    auto script = client_script();
    for (int i = 0; i < 4; ++i) script->push(written());
    DeviceContext ctx = scripted_context(script);
    const std::vector<uint16_t> v = {1};
    ASSERT_TRUE(ctx.write_single_register(3, 0, 1, false).ok());
    ASSERT_TRUE(ctx.write_multiple_registers(3, 0, v, false).ok());
    ASSERT_TRUE(ctx.write_single_register(4, 0, 1, false).ok());
    ASSERT_TRUE(ctx.write_single_register(4, 0, 1, false).ok());
    EXPECT_EQ(script->slave_switches(), (std::vector<uint8_t>{3, 4}));
}

// A client write must carry 1 to 123 registers. 0 and 124 are refused, while 123 and 1 are written
// with the single scripted acknowledgement.
TEST(RegisterWriteAttempts, RunsOneFrameCannotCarryAreRefused) {
    struct Case {
        size_t n;
        bool refused;
    };
    for (const auto& c : {Case{0, true}, Case{124, true}, Case{123, false}, Case{1, false}}) {
        SCOPED_TRACE(c.n);
        HostCallbackScope scope;
        auto script = client_script({written()});
        DeviceContext ctx = scripted_context(script);
        std::vector<uint16_t> v(c.n, 9);
        Status st = ctx.write_multiple_registers(2, 300, v, true);
        if (c.refused) {
            ASSERT_FALSE(st.ok());
            // The refusal message ends by naming the rejected count, for example "not 124".
            EXPECT_NE(st.error().message().find(fmt::format(
                          ") refused: one Modbus request carries 1 to 123 registers, not {}", c.n)),
                      std::string::npos);
            // rfind from position 0 returning 0 means the message starts with the write's label.
            EXPECT_EQ(
                st.error().message().rfind("slave[2] write_multiple_registers(address: 300, ", 0),
                0u);
            EXPECT_TRUE(script->requests().empty());
            // The size check comes before the client is readdressed, so a refused write leaves no
            // trace on the client at all.
            EXPECT_TRUE(script->slave_switches().empty());
        } else {
            EXPECT_TRUE(st.ok()) << st.error().message();
        }
    }
}

// --- CAN FD ---

TEST(RegisterWriteCanFd, CountAndRangeAreCheckedBeforeSending) {
    // With only a CAN FD master, the count and the address range are checked before anything is
    // sent.
    HostCallbackScope scope;
    DeviceContext ctx;
    ctx.canfd_master_id = 1;
    Status empty = ctx.write_multiple_registers(1, 10, {}, true);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "register count must be positive");
    const std::vector<uint16_t> two = {1, 2}, one = {1};
    // Address 65535 plus 2 registers runs past the end of the 65536-register address space.
    Status past_end = ctx.write_multiple_registers(1, 65535, two, true);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().message(),
              "register range exceeds address space: address=65535, count=2");
    // 65535 plus 1 still fits. No CAN simulation is installed, so the write may fail, but not
    // because of the register checks.
    Status last = ctx.write_multiple_registers(1, 65535, one, true);
    if (!last.ok()) {
        EXPECT_EQ(last.error().message().find("register"), std::string::npos);
    }
}

// With a limit of 27 registers per request, 60 registers starting at 1000 split into 27 at 1000,
// 27 at 1027 (1000 + 27), and the remaining 6 at 1054.
TEST(RegisterWriteCanFd, SixtyValuesGoOutAsThreeFrames) {
    std::vector<std::pair<uint16_t, uint16_t>> got;
    for (const auto& c : regs::plan_chunks(1000, 60, kCanFdMaxWriteRegisters))
        got.emplace_back(c.address, c.count);
    EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint16_t>>{{1000, 27}, {1027, 27}, {1054, 6}}));
}

// Through the CAN FD transport to a simulated hand reached by the host's CAN callbacks.
TEST(RegisterWriteCanFd, LongWritesGoOutInRequestsOf27) {
    // The read callbacks are set to show that they do not take the write away from CAN FD.
    HostCallbackScope scope({true, false, false});  // read callbacks do not serve writes
    sim::CanFdSim bus;
    auto& hand = bus.add_hand(1);
    // The simulated bus answers through the host's CAN callbacks, so the context's CAN FD
    // transport reaches the hand.
    bus.install_host_callbacks();
    DeviceContext ctx;
    ctx.canfd_master_id = 1;

    std::vector<uint16_t> run(60);
    for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint16_t>(500 + i);
    // The hand should see three 0x10 requests that match the planned chunks, and hold all 60
    // values afterwards.
    ASSERT_TRUE(ctx.write_multiple_registers(1, 1000, run, true).ok());
    std::vector<std::pair<uint16_t, uint16_t>> seen;
    for (const auto& r : hand.requests()) {
        EXPECT_EQ(r.function, 0x10);
        seen.emplace_back(r.address, r.count);
    }
    EXPECT_EQ(seen,
              (std::vector<std::pair<uint16_t, uint16_t>>{{1000, 27}, {1027, 27}, {1054, 6}}));
    EXPECT_EQ(hand.bank().read(sim::RegisterKind::Holding, 1000, 60), run);

    hand.clear_requests();
    // A single write goes out as one 0x06 request.
    ASSERT_TRUE(ctx.write_single_register(1, 904, 1, true).ok());
    ASSERT_EQ(hand.requests().size(), 1u);
    EXPECT_EQ(hand.requests()[0].function, 0x06);
    EXPECT_EQ(hand.bank().get(sim::RegisterKind::Holding, 904), 1);

    const std::vector<uint16_t> one = {9};
    hand.clear_requests();
    // The last address accepts one register, and the value lands there.
    ASSERT_TRUE(ctx.write_multiple_registers(1, 65535, one, true).ok());
    EXPECT_EQ(hand.bank().get(sim::RegisterKind::Holding, 65535), 9);

    // With the host's write callback set, nothing goes out on CAN.
    bus.clear_sent();
    // Set directly on the slot. The scope's destructor still empties it when the test ends.
    store_modbus_write_callback(&host_write);
    // The write callback now comes first: nothing is sent on CAN, and the host gets the whole run
    // of 60 in one call, without chunks.
    ASSERT_TRUE(ctx.write_multiple_registers(1, 1000, run, true).ok());
    EXPECT_TRUE(bus.sent().empty());
    ASSERT_EQ(scope.host().snapshot().size(), 1u);
    EXPECT_EQ(scope.host().snapshot()[0].count, 60);
}

// --- Real writes to a simulated hand on a pseudo-terminal ---

TEST(RegisterWritesOnSimulatedHand, WritesLandAndSilenceFails) {
    HostCallbackScope scope;
    sim::SerialSim sim;
    auto& hand = sim.add_hand(1);
    // Opens the simulator's pseudo-terminal and builds a real RTU client on it, addressing slave
    // 1.
    auto opened = rtu_context(sim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    DeviceContext ctx = std::move(opened).value();

    // Both writes must land in the hand's holding registers.
    ASSERT_TRUE(ctx.write_single_register(1, 904, 1, true).ok());
    const std::vector<uint16_t> run = {100, 200, 300};
    ASSERT_TRUE(ctx.write_multiple_registers(1, 1010, run, false).ok());
    EXPECT_EQ(hand.bank().get(sim::RegisterKind::Holding, 904), 1);
    EXPECT_EQ(hand.bank().read(sim::RegisterKind::Holding, 1010, 3), run);

    // A silent hand: the multiple write without retry reports its failure.
    sim::HandBehaviour silent;
    silent.silent = true;
    hand.set_behaviour(silent);
    LogCapture log;
    // One attempt without retry: the timeout is logged as a warning and the write fails with the
    // label plus "failed".
    Status st = ctx.write_multiple_registers(1, 1010, run, false);
    const std::string label =
        "slave[1] write_multiple_registers(address: 1010, data: [100, 200, 300])";
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), label + " failed");
    EXPECT_EQ(lines(log, Level::Warn), std::vector{label + " timeout"});
}

}  // namespace
}  // namespace velmo
