// Register reads of the device context: which back end serves, the attempts on
// the Modbus RTU client with their deadlines, log lines and errors, the split
// requests, the single-register, boolean and text reads, and real reads of a
// simulated hand over a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/canfd_registers.h"
#include "device/device_context.h"
#include "device/register_chunks.h"
#include "device/register_test_support.h"
#include "device/register_text.h"
#include "sim/canfd_sim.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using Level = log::Level;
using Op = ClientCall::Op;
using Via = HostCall::Via;

// Wraps the label in double quotes, the form the trace log line is expected to have.
std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// --- Which back end serves a read ---

enum class Served { CanFd, ReadCallback, Operation, Client, None };

// Checks back-end priority: CAN FD first, then the host read callback, then the operation
// callback, then the Modbus RTU client, and otherwise an error. As the case names show, each host
// triple turns on the read, write and operation callbacks in that order. client and canfd say
// whether the context gets the scripted client and a CAN FD master.
TEST(RegisterReadBackEnds, FirstAvailableBackEndServes) {
    using Case = BackEndCase<Served>;
    const std::vector<Case> cases = {
        {"CAN FD before everything", {true, true, true}, true, true, Served::CanFd},
        {"CAN FD alone", {}, false, true, Served::CanFd},
        {"read callback before operation and client",
         {true, true, true},
         true,
         false,
         Served::ReadCallback},
        {"read callback without client", {true, false, false}, false, false, Served::ReadCallback},
        {"operation callback before client", {false, true, true}, true, false, Served::Operation},
        {"operation callback alone", {false, false, true}, false, false, Served::Operation},
        {"write callback does not serve reads", {false, true, false}, true, false, Served::Client},
        {"client alone", {}, true, false, Served::Client},
        {"nothing", {}, false, false, Served::None},
    };
    // Address 100 and count 3 also appear in the expected label and in host_value(100..102), so
    // they must change together.
    const uint16_t address = 100, count = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool holding : {true, false}) {
            SCOPED_TRACE(holding ? "holding" : "input");
            HostCallbackScope scope(c.host);
            // The client always holds 7, 8, 9, so a read served by the client can be told apart
            // from one served by a host callback.
            auto script = client_script({values({7, 8, 9})});
            DeviceContext ctx = context_with(c.client, c.canfd, script);
            LogCapture log;

            auto got = holding ? ctx.read_holding_registers(1, address, count)
                               : ctx.read_input_registers(1, address, count, false);

            const std::string label =
                holding ? "slave[1] read_holding_registers(address: 100, count: 3)"
                        : "slave[1] read_input_registers(address: 100, count: 3)";
            auto host_calls = scope.host().snapshot();
            auto client_calls = script->requests();
            switch (c.served) {
                case Served::CanFd:
                    // The CAN FD transport answers (or fails) alone; nothing else is
                    // asked and not even the label is written.
                    EXPECT_TRUE(host_calls.empty());
                    EXPECT_TRUE(client_calls.empty());
                    EXPECT_TRUE(lines(log, Level::Trace).empty());
                    break;
                case Served::ReadCallback:
                case Served::Operation: {
                    ASSERT_TRUE(got.ok()) << got.error().message();
                    // The host-served values are host_value of addresses 100 to 102, which shows
                    // the callback was asked from the right address.
                    EXPECT_EQ(*got, (Registers{host_value(100), host_value(101), host_value(102)}));
                    ASSERT_EQ(host_calls.size(), 1u);
                    // An operation-callback call is tagged Operation for both register kinds. Only
                    // the plain read callback tells holding from input.
                    Via want = c.served == Served::Operation ? Via::Operation
                               : holding                     ? Via::ReadHolding
                                                             : Via::ReadInput;
                    EXPECT_EQ(host_calls[0].via, want);
                    EXPECT_EQ(host_calls[0].address, address);
                    EXPECT_EQ(host_calls[0].count, count);
                    if (c.served == Served::Operation) {
                        // frame[1] is the Modbus function code of the frame passed to the
                        // operation callback: 0x03 for holding, 0x04 for input.
                        EXPECT_EQ(host_calls[0].frame[1], holding ? 0x03 : 0x04);
                    }
                    EXPECT_TRUE(client_calls.empty());
                    EXPECT_EQ(lines(log, Level::Trace), std::vector{quoted(label)});
                    break;
                }
                case Served::Client:
                    ASSERT_TRUE(got.ok()) << got.error().message();
                    EXPECT_EQ(*got, (Registers{7, 8, 9}));
                    EXPECT_TRUE(host_calls.empty());
                    ASSERT_EQ(client_calls.size(), 1u);
                    EXPECT_EQ(client_calls[0].op, holding ? Op::ReadHolding : Op::ReadInput);
                    EXPECT_EQ(lines(log, Level::Trace), std::vector{quoted(label)});
                    break;
                case Served::None:
                    ASSERT_FALSE(got.ok());
                    // With no back end the error comes from the RTU path, after the label has
                    // already been traced.
                    EXPECT_EQ(got.error().message(), "Modbus RTU context is not initialized");
                    EXPECT_EQ(lines(log, Level::Trace), std::vector{quoted(label)});
                    break;
            }
        }
    }
}

// Read and operation callbacks are on. A nonzero code from the read callback (3 here) ends the
// read with that error, and the operation callback is never tried as a fallback.
TEST(RegisterReadBackEnds, ReadCallbackErrorEndsTheRead) {
    HostCallbackScope scope({true, false, true});
    scope.host().set_read_rc(3);
    DeviceContext ctx;
    auto holding = ctx.read_holding_registers(1, 10, 2);
    auto input = ctx.read_input_registers(1, 10, 2, true);
    ASSERT_FALSE(holding.ok());
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(holding.error().message(), "Modbus read holding callback error: 3");
    EXPECT_EQ(input.error().message(), "Modbus read input callback error: 3");
    for (const auto& call : scope.host().snapshot()) EXPECT_NE(call.via, Via::Operation);
}

// --- Attempts on the Modbus RTU client ---

TEST(RegisterReadAttempts, RetryTable) {
    // Every log line and error message in this table starts with L.
    const std::string L = "slave[1] read_input_registers(address: 2000, count: 24)";
    const std::vector<uint16_t> ok(24, 5);
    struct Case {
        const char* name;
        bool retry;
        std::vector<RegistersOutcome> script;
        std::vector<std::string> warns, debugs;
        std::string error;  // empty: the values come back
        size_t requests;
    };
    // Without retry a read gets one attempt. A lone timeout logs at debug, other failures at warn,
    // and the error is just "failed". With retry there are two attempts, each failure warns with
    // "retry i/2", and the error says "failed after 2 attempts". An early answer stops the
    // attempts: the last case leaves its second value unused. An unknown exception code such as
    // 0x42 prints as Custom(66), its decimal value.
    const std::vector<Case> cases = {
        {"answered", false, {values(ok)}, {}, {}, "", 1},
        {"lone timeout", false, {timeout()}, {}, {L + " timeout"}, L + " failed", 1},
        {"lone exception",
         false,
         {exception(0x02)},
         {L + " failed with exception: IllegalDataAddress"},
         {},
         L + " failed",
         1},
        {"lone transport error",
         false,
         {transport("broken pipe")},
         {L + " failed: Transport(broken pipe)"},
         {},
         L + " failed",
         1},
        {"lone protocol error",
         false,
         {protocol("CRC mismatch")},
         {L + " failed: Protocol(CRC mismatch)"},
         {},
         L + " failed",
         1},
        {"two timeouts",
         true,
         {timeout(), timeout()},
         {L + " timeout, retry 0/2", L + " timeout, retry 1/2"},
         {},
         L + " failed after 2 attempts",
         2},
        {"timeout then answer",
         true,
         {timeout(), values(ok)},
         {L + " timeout, retry 0/2"},
         {},
         "",
         2},
        {"exception then answer",
         true,
         {exception(0x0B), values(ok)},
         {L + " failed with exception: GatewayTargetDevice, retry 0/2"},
         {},
         "",
         2},
        {"transport then unknown exception",
         true,
         {transport("gone"), exception(0x42)},
         {L + " failed: Transport(gone), retry 0/2",
          L + " failed with exception: Custom(66), retry 1/2"},
         {},
         L + " failed after 2 attempts",
         2},
        {"answered at once with retry", true, {values(ok), values(ok)}, {}, {}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostCallbackScope scope;
        auto script = client_script(c.script);
        DeviceContext ctx = scripted_context(script);
        LogCapture log;

        // Taken before the read so expect_attempt_deadlines can check each request's deadline
        // against it.
        auto before = Clock::now();
        auto got = ctx.read_input_registers(1, 2000, 24, c.retry);

        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(*got, ok);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.error);
            EXPECT_EQ(got.error().cause(), nullptr);  // the causes are only logged
        }
        expect_attempt_log(log, c.warns, c.debugs);
        EXPECT_EQ(lines(log, Level::Trace), std::vector{quoted(L)});

        auto calls = script->requests();
        ASSERT_EQ(calls.size(), c.requests);
        for (const auto& call : calls) {
            EXPECT_EQ(call.op, Op::ReadInput);
            EXPECT_EQ(call.address, 2000);
            EXPECT_EQ(call.count, 24);
        }
        expect_attempt_deadlines(calls, before);
    }
}

// read_holding_registers has no retry flag. The "retry 0/2" warning and the value after the
// timeout show that it retries anyway.
TEST(RegisterReadAttempts, HoldingReadsAlwaysRetry) {
    HostCallbackScope scope;
    auto script = client_script({timeout(), values({42})});
    DeviceContext ctx = scripted_context(script);
    LogCapture log;
    auto got = ctx.read_holding_registers(1, 901, 1);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, Registers{42});
    EXPECT_EQ(lines(log, Level::Warn),
              std::vector<std::string>{
                  "slave[1] read_holding_registers(address: 901, count: 1) timeout, retry 0/2"});
}

// The with_retry variant makes two requests on two timeouts. The no_retry variant stops after one
// timeout and leaves the queued value unread, so the count goes from 2 to 3.
TEST(RegisterReadAttempts, WithAndWithoutRetryVariants) {
    HostCallbackScope scope;
    auto script = client_script();
    DeviceContext ctx = scripted_context(script);
    script->push(timeout());
    script->push(timeout());
    EXPECT_FALSE(ctx.read_input_registers_with_retry(1, 0, 1).ok());
    EXPECT_EQ(script->requests().size(), 2u);
    script->push(timeout());
    script->push(values({1}));  // never asked for
    EXPECT_FALSE(ctx.read_input_registers_no_retry(1, 0, 1).ok());
    EXPECT_EQ(script->requests().size(), 3u);
}

// slave_switches records each time the client is pointed at another slave. The context starts on
// slave 1, so reads on 1, then 5, then 5 give one switch, to 5. rtu_slave_id follows the current
// slave.
TEST(RegisterReadAttempts, ClientIsReaddressedOnlyWhenTheSlaveChanges) {
    HostCallbackScope scope;
    auto script = client_script();
    for (int i = 0; i < 3; ++i) script->push(values({1}));
    DeviceContext ctx = scripted_context(script);  // addresses slave 1
    ASSERT_TRUE(ctx.read_holding_registers(1, 0, 1).ok());
    ASSERT_TRUE(ctx.read_holding_registers(5, 0, 1).ok());
    ASSERT_TRUE(ctx.read_input_registers(5, 0, 1, false).ok());
    EXPECT_EQ(script->slave_switches(), std::vector<uint8_t>{5});
    EXPECT_EQ(ctx.rtu_slave_id, 5);
    // A failed read leaves the client on its new slave.
    script->push(timeout());
    EXPECT_FALSE(ctx.read_input_registers(9, 0, 1, false).ok());
    EXPECT_EQ(script->slave_switches(), (std::vector<uint8_t>{5, 9}));
    EXPECT_EQ(ctx.rtu_slave_id, 9);
}

// One Modbus request carries 1 to 125 registers: anything else never reaches the wire.
TEST(RegisterReadAttempts, RequestsOneFrameCannotCarryAreRefused) {
    struct Case {
        uint16_t count;
        bool refused;
    };
    // 0, 126 and 2000 lie outside 1 to 125 and must be refused. 125, the upper bound, goes
    // through.
    for (const auto& c : {Case{0, true}, Case{126, true}, Case{2000, true}, Case{125, false}}) {
        SCOPED_TRACE(c.count);
        HostCallbackScope scope;
        auto script = client_script({values(std::vector<uint16_t>(c.count, 1))});
        DeviceContext ctx = scripted_context(script);
        auto got = ctx.read_holding_registers(3, 10, c.count);
        if (c.refused) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(),
                      fmt::format("slave[3] read_holding_registers(address: 10, count: {}) "
                                  "refused: one Modbus request carries 1 to 125 registers, not {}",
                                  c.count, c.count));
            // The refusal comes before the client is re-addressed to slave 3, so no request and no
            // switch is recorded.
            EXPECT_TRUE(script->requests().empty());
            EXPECT_TRUE(script->slave_switches().empty());
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->size(), c.count);
        }
    }
}

// A reply with another number of registers than asked is never handed on.
TEST(RegisterReadReplies, WrongNumberOfRegistersIsAnError) {
    {
        HostCallbackScope scope;
        // The first read asks for 3 registers and gets 2, so it fails. The second read, without
        // retry, takes the 4-value reply, one too many, and also fails.
        auto script = client_script({values({1, 2}), values({1, 2, 3, 4})});
        DeviceContext ctx = scripted_context(script);
        auto fewer = ctx.read_input_registers(1, 50, 3, false);
        ASSERT_FALSE(fewer.ok());
        EXPECT_EQ(fewer.error().message(),
                  "slave[1] reply to a read of 3 registers at address 50 carries 2 registers");
        EXPECT_FALSE(ctx.read_input_registers(1, 50, 3, false).ok());
    }
    {
        HostCallbackScope scope({false, false, true});
        // Each read asks for 4 registers and the operation callback comes back one short. The host
        // sees two calls in all, one per read.
        scope.host().set_short_by(1);
        DeviceContext ctx;
        // Whichever layer notices first, the three registers are not handed on.
        EXPECT_FALSE(ctx.read_holding_registers(2, 7, 4).ok());
        EXPECT_FALSE(ctx.read_input_registers(2, 7, 4, false).ok());
        EXPECT_EQ(scope.host().snapshot().size(), 2u);
    }
}

// --- Split requests ---

TEST(RegisterReadChunks, PlanTable) {
    // Each case lists the (address, count) chunks that plan_chunks must yield. Offsets must run on
    // from 0 without gaps.
    struct Case {
        uint16_t address;
        size_t count;
        uint16_t max;
        std::vector<std::pair<uint16_t, uint16_t>> want;  // (address, count)
    };
    // 59 registers at 100 with a maximum of 29 give 29 at 100, 29 at 129 and 1 at 158. Addresses
    // wrap modulo 65536: 65000 + 1024 = 66024, which becomes 488. A count of 0 gives one empty
    // chunk, not none.
    const std::vector<Case> cases = {
        {100, 29, 29, {{100, 29}}},
        {100, 30, 29, {{100, 29}, {129, 1}}},
        {100, 58, 29, {{100, 29}, {129, 29}}},
        {100, 59, 29, {{100, 29}, {129, 29}, {158, 1}}},
        {1000, 60, 27, {{1000, 27}, {1027, 27}, {1054, 6}}},
        {500, 2000, 1024, {{500, 1024}, {1524, 976}}},
        {65000, 2000, 1024, {{65000, 1024}, {488, 976}}},  // addresses wrap
        {7, 0, 1024, {{7, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {} by {}", c.count, c.address, c.max));
        std::vector<std::pair<uint16_t, uint16_t>> got;
        size_t offset = 0;
        for (const auto& chunk : regs::plan_chunks(c.address, c.count, c.max)) {
            // A chunk's offset is its position in the joined result: the sum of the counts before
            // it.
            EXPECT_EQ(chunk.offset, offset);
            offset += chunk.count;
            got.emplace_back(chunk.address, chunk.count);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(RegisterReadChunks, ChunkedReadJoinsInOrderAndStopsAtTheFirstFault) {
    std::vector<std::pair<uint16_t, uint16_t>> asked;
    // Returns n registers whose values equal their addresses, so the order of the joined result
    // can be checked value by value.
    auto answer = [](uint16_t a, uint16_t n) -> Result<Registers> {
        Registers r;
        for (uint16_t i = 0; i < n; ++i) r.push_back(static_cast<uint16_t>(a + i));
        return r;
    };
    auto whole = regs::read_in_chunks(1, 500, 2000, 1024, [&](uint16_t a, uint16_t n) {
        asked.emplace_back(a, n);
        return answer(a, n);
    });
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(whole->size(), 2000u);
    // The 2000 registers from 500 must come back as 500 through 2499 in order. The split at 1524
    // must not show in the values.
    for (size_t i = 0; i < whole->size(); ++i) ASSERT_EQ((*whole)[i], 500 + i);
    EXPECT_EQ(asked, (std::vector<std::pair<uint16_t, uint16_t>>{{500, 1024}, {1524, 976}}));

    asked.clear();
    auto second_fails = regs::read_in_chunks(1, 0, 40, 29, [&](uint16_t a, uint16_t n) {
        asked.emplace_back(a, n);
        // 40 registers with a maximum of 29 give chunks at 0 and 29. The second fails, and its
        // message comes back unchanged.
        return a == 0 ? answer(a, n) : Result<Registers>(Error("No response from slave"));
    });
    ASSERT_FALSE(second_fails.ok());
    EXPECT_EQ(second_fails.error().message(), "No response from slave");
    asked.clear();
    // 59 registers make three chunks. The second fails, so only two requests are made and the
    // third chunk is never asked for.
    auto third_never_sent = regs::read_in_chunks(1, 0, 59, 29, [&](uint16_t a, uint16_t n) {
        asked.emplace_back(a, n);
        return a == 0 ? answer(a, n) : Result<Registers>(Error("No response from slave"));
    });
    EXPECT_FALSE(third_never_sent.ok());
    EXPECT_EQ(asked.size(), 2u);

    // A short part of a split read would shift every later value: an error.
    auto short_part = regs::read_in_chunks(
        4, 0, 30, 29, [&](uint16_t a, uint16_t n) { return answer(a, a == 0 ? n - 1 : n); });
    ASSERT_FALSE(short_part.ok());
    // The first chunk returns 28 of its 29 registers. The message names slave 4, the first
    // argument of read_in_chunks.
    EXPECT_EQ(short_part.error().message(),
              "slave[4] reply to a read of 29 registers at address 0 carries 28 registers");
}

// Only the operation callback is on. Input reads through it are planned in chunks of at most 1024,
// the first at address 500. A holding read goes out as one call for all 2000.
TEST(RegisterReadChunks, OperationCallbackSplitsInputReadsOnly) {
    HostCallbackScope scope({false, false, true});
    DeviceContext ctx;
    // No Modbus reply can carry 1024 registers (its byte count is one byte), so
    // the first frame already fails and the second is never sent.
    auto input = ctx.read_input_registers(1, 500, 2000, true);
    EXPECT_FALSE(input.ok());
    auto calls = scope.host().snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, 500);
    EXPECT_EQ(calls[0].count, 1024);
    // frame[0] is the slave address (1) and frame[1] is the function code.
    EXPECT_EQ(calls[0].frame[0], 1);
    EXPECT_EQ(calls[0].frame[1], 0x04);

    // reset clears the recorded calls, so the holding read's calls are counted on their own.
    scope.host().reset();
    EXPECT_FALSE(ctx.read_holding_registers(1, 500, 2000).ok());
    calls = scope.host().snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 2000);
    EXPECT_EQ(calls[0].frame[1], 0x03);
}

// With a CAN FD master set, count and range are checked before any transport. A zero count is
// refused, and so is 65535 + 2, which would run past the last address.
TEST(RegisterReadCanFd, CountAndRangeAreCheckedBeforeSending) {
    HostCallbackScope scope;
    DeviceContext ctx;
    ctx.canfd_master_id = 1;
    auto none = ctx.read_holding_registers(1, 10, 0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "register count must be positive");
    auto past_end = ctx.read_input_registers(1, 65535, 2, false);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().message(),
              "register range exceeds address space: address=65535, count=2");
    // The last register alone is in range and goes to the transport.
    auto last = ctx.read_input_registers(1, 65535, 1, false);
    // The read may still fail in the transport. The test only requires that the failure is not one
    // of the two checks.
    if (!last.ok()) {
        EXPECT_NE(last.error().message(), "register count must be positive");
        EXPECT_EQ(last.error().message().find("register range"), std::string::npos);
    }
}

// Through the CAN FD transport to a simulated hand reached by the host's CAN callbacks.
TEST(RegisterReadCanFd, LongReadsGoOutInRequestsOf29) {
    HostCallbackScope scope({true, false, true});  // CAN FD still comes first
    sim::CanFdSim bus;
    auto& hand = bus.add_hand(1);
    for (uint16_t i = 0; i < 59; ++i)
        hand.bank().set(sim::RegisterKind::Input, static_cast<uint16_t>(1000 + i), 3 * i);
    hand.bank().set(sim::RegisterKind::Holding, 65535, 0xBEEF);
    bus.install_host_callbacks();
    DeviceContext ctx;
    ctx.canfd_master_id = 1;

    struct Case {
        uint16_t count;
        std::vector<std::pair<uint16_t, uint16_t>> requests;
    };
    // Counts over 29 split into requests of 29 plus the rest. For example, 59 gives 29 at 1000, 29
    // at 1029 and 1 at 1058.
    const std::vector<Case> cases = {
        {29, {{1000, 29}}},
        {30, {{1000, 29}, {1029, 1}}},
        {58, {{1000, 29}, {1029, 29}}},
        {59, {{1000, 29}, {1029, 29}, {1058, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        hand.clear_requests();
        LogCapture log;
        auto got = ctx.read_input_registers(1, 1000, c.count, false);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_EQ(got->size(), c.count);
        for (uint16_t i = 0; i < c.count; ++i) EXPECT_EQ((*got)[i], 3 * i);
        std::vector<std::pair<uint16_t, uint16_t>> seen;
        for (const auto& r : hand.requests()) {
            EXPECT_EQ(r.function, 0x04);
            seen.emplace_back(r.address, r.count);
        }
        EXPECT_EQ(seen, c.requests);
        // CAN FD reads write no trace label, the same as in the back-end table.
        EXPECT_TRUE(lines(log, Level::Trace).empty());
    }
    // The host read and operation callbacks are on, yet CAN FD serves every read, so neither is
    // ever called.
    EXPECT_TRUE(scope.host().snapshot().empty());

    hand.clear_requests();
    auto last = ctx.read_holding_register(1, 65535);
    ASSERT_TRUE(last.ok()) << last.error().message();
    EXPECT_EQ(*last, 0xBEEF);
    EXPECT_EQ(hand.requests().size(), 1u);

    // Nothing leaves for a refused range.
    bus.clear_sent();
    EXPECT_FALSE(ctx.read_holding_registers(1, 65535, 2).ok());
    EXPECT_FALSE(ctx.read_holding_registers(1, 0, 0).ok());
    // sent() records the frames the bus saw. Both refused ranges must leave it empty.
    EXPECT_TRUE(bus.sent().empty());
}

// --- Single-register, boolean and text reads ---

TEST(RegisterSingleReads, FailuresTable) {
    struct Case {
        const char* name;
        bool holding;
        uint16_t address;
        std::vector<RegistersOutcome> script;
        std::string error;
    };
    // When no value comes back, a holding address prints in decimal (901). An input address prints
    // in hex with at least two digits: 2024 as 0x7e8, 5 as 0x05. Attempt failures get the "Failed,
    // " prefix, and single reads retry, so both scripted failures are used up.
    const std::vector<Case> cases = {
        {"holding, no value",
         true,
         901,
         {values({})},
         "No values returned when reading register at address 901 from slave 1"},
        {"input, no value, address in hex",
         false,
         2024,
         {values({})},
         "No values returned when reading register at address 0x7e8 from slave 1"},
        {"input, no value, small address padded",
         false,
         5,
         {values({})},
         "No values returned when reading register at address 0x05 from slave 1"},
        {"holding, both attempts fail",
         true,
         901,
         {timeout(), exception(4)},
         "Failed, slave[1] read_holding_registers(address: 901, count: 1) failed after 2 "
         "attempts"},
        {"input, both attempts fail",
         false,
         2024,
         {timeout(), timeout()},
         "Failed, slave[1] read_input_registers(address: 2024, count: 1) failed after 2 "
         "attempts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostCallbackScope scope;
        auto script = client_script(c.script);
        DeviceContext ctx = scripted_context(script);
        auto got = c.holding ? ctx.read_holding_register(1, c.address)
                             : ctx.read_input_register(1, c.address);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST(RegisterSingleReads, FailedWrapsOnlyTheOwnMessage) {
    // The operation callback's error is a plain one; "Failed, " puts it as it is.
    HostCallbackScope scope({true, false, false});
    scope.host().set_read_rc(-7);
    DeviceContext ctx;
    auto got = ctx.read_input_register(1, 3);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Failed, Modbus read input callback error: -7");
}

TEST(RegisterSingleReads, ValuesAndBooleans) {
    HostCallbackScope scope;
    auto script = client_script();
    DeviceContext ctx = scripted_context(script);
    script->push(values({0x1234}));
    EXPECT_EQ(ctx.read_holding_register(1, 10).value_or(0), 0x1234);
    script->push(values({77}));
    EXPECT_EQ(ctx.read_input_register(1, 10).value_or(0), 77);
    // Any nonzero raw value reads as true and zero as false. The value 2 catches a comparison
    // against 1.
    for (auto [raw, want] : {std::pair<uint16_t, bool>{2, true}, {0, false}, {1, true}}) {
        script->push(values({raw}));
        auto b = ctx.read_holding_register_bool(1, 904);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(*b, want) << raw;
    }
    // Two timeouts use up both attempts of the bool read, whose error gets the "Failed, " prefix.
    script->push(timeout());
    script->push(timeout());
    auto failed = ctx.read_holding_register_bool(1, 904);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "Failed, slave[1] read_holding_registers(address: 904, count: 1) failed after 2 "
              "attempts");
}

// Packs two bytes high byte first, the order in which text reads take a register's characters. For
// example, word('O', 'K') is 0x4F4B.
uint16_t word(uint8_t hi, uint8_t lo) {
    return static_cast<uint16_t>(hi << 8 | lo);
}

TEST(RegisterTextReads, ReadInputStringTable) {
    struct Case {
        const char* name;
        std::vector<uint16_t> regs;
        std::string want;
    };
    // Characters are taken high byte first and stop at the first NUL. Bytes are Latin-1 and come
    // out as UTF-8 (0xE9 becomes C3 A9). Controls, including DEL 0x7F and C1 bytes 0x80 to 0x9F,
    // are trimmed from both ends but kept inside. Spaces are not trimmed, and 0xA0 is not a
    // control.
    const std::vector<Case> cases = {
        {"ends at NUL", {word('A', 'B'), word('C', 0), word('D', 'E')}, "ABC"},
        {"NUL first", {word(0, 'A'), word('B', 'B')}, ""},
        {"leading space kept", {word(' ', 'A'), word('B', 0)}, " AB"},
        {"control characters at the ends removed", {word('\n', 'A'), word('B', '\r')}, "AB"},
        {"Latin-1 becomes UTF-8", {word('A', 0xE9)}, "A\xC3\xA9"},
        {"C1 controls at the ends removed, inside kept",
         {word(0x85, 'A'), word(0x9F, 'B'), word(0x80, 0)},
         "A\xC2\x9F"
         "B"},
        {"inside control kept", {word('A', '\t'), word('B', ' ')}, "A\tB "},
        {"only controls", {word('\x01', 0x7F)}, ""},
        {"NBSP is no control", {word(0xA0, 'x')}, "\xC2\xA0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostCallbackScope scope;
        auto script = client_script({values(c.regs)});
        DeviceContext ctx = scripted_context(script);
        auto got = ctx.read_input_string(1, 3010, static_cast<uint16_t>(c.regs.size()));
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, c.want);
        // Text reads retry like every single read.
        ASSERT_EQ(script->requests().size(), 1u);
        EXPECT_EQ(script->requests()[0].op, Op::ReadInput);
    }
}

// Two timeouts fail both attempts. The error comes back unchanged, without the "Failed, " prefix
// of the single-register reads.
TEST(RegisterTextReads, ErrorsPassUnchanged) {
    HostCallbackScope scope;
    auto script = client_script({timeout(), timeout()});
    DeviceContext ctx = scripted_context(script);
    auto got = ctx.read_input_string(1, 3010, 10);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "slave[1] read_input_registers(address: 3010, count: 10) failed after 2 attempts");
}

TEST(RegisterText, Helpers) {
    EXPECT_EQ(register_to_chars(word('O', 'K')), "OK");
    // register_to_chars keeps a zero low byte as a NUL character and does not stop there. 0xFF
    // becomes the two UTF-8 bytes C3 BF.
    EXPECT_EQ(register_to_chars(word(0xFF, 0x00)), std::string("\xC3\xBF\0", 3));
    std::string text = "x";
    const std::vector<uint16_t> regs = {word('a', 'b'), word('c', 'd')};
    // Appends to the text already there, so "x" stays in front.
    append_register_chars(regs, text);
    EXPECT_EQ(text, "xabcd");
    EXPECT_EQ(registers_to_string({}), "");
}

// --- Real reads of a simulated hand on a pseudo-terminal ---

class RegisterReadsOnSimulatedHand : public ::testing::Test {
  protected:
    // Adds hand 1 to the serial simulation before opening the RTU context on it. A failed open
    // stops the test in SetUp.
    void SetUp() override {
        hand_ = &sim_.add_hand(1);
        auto opened = rtu_context(sim_);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        ctx_ = std::move(opened).value();
    }
    // Members are built in declaration order, so scope_ and sim_ exist before SetUp runs. They are
    // destroyed in reverse order, so ctx_ goes before sim_ and scope_.
    HostCallbackScope scope_;
    sim::SerialSim sim_;
    sim::SimHand* hand_ = nullptr;
    DeviceContext ctx_;
};

TEST_F(RegisterReadsOnSimulatedHand, ReadsRoundTripAndTimeOut) {
    hand_->bank().set(sim::RegisterKind::Holding, 901, 3);
    // The text is stored across 10 input registers from 3010. Reading the same 10 registers must
    // give back just the text.
    hand_->bank().set_text(sim::RegisterKind::Input, 3010, 10, "VLM-0042");
    auto sku = ctx_.read_holding_register(1, 901);
    ASSERT_TRUE(sku.ok()) << sku.error().message();
    EXPECT_EQ(*sku, 3);
    auto serial = ctx_.read_input_string(1, 3010, 10);
    ASSERT_TRUE(serial.ok()) << serial.error().message();
    EXPECT_EQ(*serial, "VLM-0042");

    // Slave 2 is not on the bus: one real 100 ms deadline, then the error.
    LogCapture log;
    // No retry, so the timeout is logged only at debug, never at warn, and the error ends in plain
    // "failed".
    auto missing = ctx_.read_input_registers_no_retry(2, 2000, 24);
    ASSERT_FALSE(missing.ok());
    const std::string label = "slave[2] read_input_registers(address: 2000, count: 24)";
    EXPECT_EQ(missing.error().message(), label + " failed");
    EXPECT_EQ(lines(log, Level::Debug), std::vector{label + " timeout"});
    EXPECT_TRUE(lines(log, Level::Warn).empty());

    // Back to slave 1: the client is re-addressed and the hand answers.
    auto status =
        ctx_.read_input_registers_no_retry(1, sim::kMotorStatusInput, sim::kMotorStatusRegisters);
    ASSERT_TRUE(status.ok()) << status.error().message();
    auto want = hand_->profile().motor_status_registers();
    EXPECT_EQ(*status, Registers(want.begin(), want.end()));
}

// The hand answers with exception 0x02. Holding reads retry, so the hand sees two requests and two
// warnings are logged.
TEST_F(RegisterReadsOnSimulatedHand, ExceptionReplyIsTriedAgain) {
    sim::HandBehaviour b;
    b.exception_code = 0x02;
    hand_->set_behaviour(b);
    LogCapture log;
    auto got = ctx_.read_holding_registers(1, 60000, 2);
    ASSERT_FALSE(got.ok());
    const std::string label = "slave[1] read_holding_registers(address: 60000, count: 2)";
    EXPECT_EQ(got.error().message(), label + " failed after 2 attempts");
    EXPECT_EQ(lines(log, Level::Warn),
              (std::vector<std::string>{
                  label + " failed with exception: IllegalDataAddress, retry 0/2",
                  label + " failed with exception: IllegalDataAddress, retry 1/2"}));
    EXPECT_EQ(hand_->requests().size(), 2u);
}

}  // namespace
}  // namespace velmo
