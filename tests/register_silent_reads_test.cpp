// Quiet register reads and the raw register exports built on them: Modbus RTU
// client only, one attempt, no log line, one error for every failure, and the
// host's buffer written only with exactly the registers asked for.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "exports/export_frame.h"
#include "log_capture.h"
#include "qz_velmo_sdk.h"
#include "register_test_support.h"
#include "sim/serial_sim.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using Op = ClientCall::Op;

// The one message every failed silent read carries, whether the cause is a timeout, an exception
// reply, a transport or protocol error or a short reply; the cases below also check that no cause
// is chained under it.
constexpr const char* kSilentError = "Read failed (silent mode for scanning)";

// Each outcome is tried on holding and on input reads. Only a full three-register answer succeeds,
// and a read two registers short fails like silence rather than returning a partial result.
TEST(SilentReads, OutcomeTable) {
    struct Case {
        const char* name;
        RegistersOutcome outcome;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"answered", values({4, 5, 6}), true},
        {"timeout", timeout(), false},
        {"exception", exception(0x02), false},
        {"transport", transport("broken pipe"), false},
        {"protocol", protocol("CRC mismatch"), false},
        {"fewer registers", values({4, 5}), false},
    };
    for (const auto& c : cases) {
        for (bool holding : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (holding ? " holding" : " input"));
            HostCallbackScope scope;
            // The second outcome is what a second attempt would find.
            auto script = client_script({c.outcome, values({4, 5, 6})});
            DeviceContext ctx = scripted_context(script);
            LogCapture log;

            // Taken before the read so the deadline check at the end can measure the single
            // attempt from the moment the call began.
            auto before = Clock::now();
            auto got = holding ? ctx.read_holding_registers_silent(1, 700, 3)
                               : ctx.read_input_registers_silent(1, 700, 3);

            if (c.ok) {
                ASSERT_TRUE(got.ok()) << got.error().message();
                EXPECT_EQ(*got, (Registers{4, 5, 6}));
            } else {
                ASSERT_FALSE(got.ok());
                EXPECT_EQ(got.error().message(), kSilentError);
                EXPECT_EQ(got.error().cause(), nullptr);
            }
            // Silent reads write no log record at any level, on success or on failure.
            EXPECT_TRUE(log.records().empty());
            auto calls = script->requests();
            // Exactly one request: the second scripted outcome would succeed, so a retry would
            // show up here as a second call.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].op, holding ? Op::ReadHolding : Op::ReadInput);
            EXPECT_EQ(calls[0].address, 700);
            EXPECT_EQ(calls[0].count, 3);
            expect_attempt_deadlines(calls, before);
        }
    }
}

// A silent read is served only by the Modbus RTU client. A context with only a CAN FD master id
// fails with the "not initialized" error, even though host callbacks are set.
TEST(SilentReads, OnlyTheModbusClientServes) {
    // Host callbacks set and a CAN FD context: still no back end for a silent read.
    HostCallbackScope scope({true, true, true});
    DeviceContext ctx;
    ctx.canfd_master_id = 1;
    LogCapture log;
    auto got = ctx.read_holding_registers_silent(1, 0, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Modbus RTU context is not initialized");
    // The host callbacks saw no traffic, so the refusal happens before any back end is asked.
    EXPECT_TRUE(scope.host().snapshot().empty());
    EXPECT_TRUE(log.records().empty());
}

// One Modbus read request holds 1 to 125 registers. Counts of 0 and 126 are refused with the count
// in the message, before any request or slave switch is made.
TEST(SilentReads, CountsOneFrameCannotCarryAreRefused) {
    HostCallbackScope scope;
    auto script = client_script();
    DeviceContext ctx = scripted_context(script);
    for (uint16_t count : {uint16_t{0}, uint16_t{126}}) {
        auto got = ctx.read_input_registers_silent(7, 0, count);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(),
                  fmt::format("Read refused (silent mode for scanning): one Modbus request carries "
                              "1 to 125 registers, not {}",
                              count));
    }
    EXPECT_TRUE(script->requests().empty());
    EXPECT_TRUE(script->slave_switches().empty());
}

// The client's slave address is set only when it differs from the last one used. Reading slave 8,
// then slave 9 twice, records two switches, 8 and 9. The failed read on 8 still leaves 8 as the
// current slave.
TEST(SilentReads, ClientIsReaddressedOnlyWhenTheSlaveChanges) {
    HostCallbackScope scope;
    auto script = client_script({timeout(), values({1}), values({1})});
    DeviceContext ctx = scripted_context(script);
    EXPECT_FALSE(ctx.read_holding_registers_silent(8, 0, 1).ok());
    EXPECT_TRUE(ctx.read_holding_registers_silent(9, 0, 1).ok());
    EXPECT_TRUE(ctx.read_input_registers_silent(9, 0, 1).ok());
    EXPECT_EQ(script->slave_switches(), (std::vector<uint8_t>{8, 9}));
}

// --- The exports ---

class RegisterExports : public ::testing::Test {
  protected:
    // The script starts empty; each test pushes the outcomes it needs, and the handle wraps a
    // context built on that script.
    void SetUp() override {
        script_ = client_script();
        handle_ = cexp::make_handle(scripted_context(script_));
    }
    void TearDown() override { cexp::release_handle(handle_); }

    HostCallbackScope scope_;
    std::shared_ptr<ClientScript> script_;
    DeviceHandler* handle_ = nullptr;
};

// Slot 3 holds the 0xEEEE sentinel, so a three-register read must fill slots 0 to 2 and leave slot
// 3 alone.
TEST_F(RegisterExports, CopiesExactlyTheRegistersAskedFor) {
    script_->push(values({10, 20, 30}));
    script_->push(values({11, 21, 31}));
    std::array<uint16_t, 4> out{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    EXPECT_EQ(velmo_read_holding_registers(handle_, 1, 901, 3, out.data()), 0);
    EXPECT_EQ(out, (std::array<uint16_t, 4>{10, 20, 30, 0xEEEE}));
    EXPECT_EQ(velmo_read_input_registers(handle_, 1, 3000, 3, out.data()), 0);
    EXPECT_EQ(out, (std::array<uint16_t, 4>{11, 21, 31, 0xEEEE}));
    // Both exports reach the scripted client in call order, and each passes its start address on
    // unchanged.
    auto calls = script_->requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::ReadHolding);
    EXPECT_EQ(calls[1].op, Op::ReadInput);
    EXPECT_EQ(calls[1].address, 3000);
}

// Every failure returns -1 with all four slots still holding the sentinel. This includes a reply
// carrying more registers than asked for, so the buffer is written only after the whole reply
// checks out.
TEST_F(RegisterExports, FailuresLeaveTheBufferUntouched) {
    struct Case {
        const char* name;
        RegistersOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"timeout", timeout()},
        {"exception", exception(1)},
        {"fewer registers", values({1, 2})},
        {"more registers", values({1, 2, 3, 4})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_->push(c.outcome);
        std::array<uint16_t, 4> out{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
        EXPECT_EQ(velmo_read_input_registers(handle_, 1, 0, 3, out.data()), -1);
        EXPECT_EQ(out, (std::array<uint16_t, 4>{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}));
    }
}

// A null handle or a null buffer returns -1 before any request reaches the client.
TEST_F(RegisterExports, NullArgumentsSendNothing) {
    uint16_t out[1];
    EXPECT_EQ(velmo_read_holding_registers(nullptr, 1, 0, 1, out), -1);
    EXPECT_EQ(velmo_read_input_registers(nullptr, 1, 0, 1, out), -1);
    EXPECT_EQ(velmo_read_holding_registers(handle_, 1, 0, 1, nullptr), -1);
    EXPECT_EQ(velmo_read_input_registers(handle_, 1, 0, 1, nullptr), -1);
    EXPECT_TRUE(script_->requests().empty());
}

// The register exports need the Modbus client, so on a CAN FD context they return -1 and leave the
// buffer as it was.
TEST(RegisterExportsOnCanFd, FailWithoutAModbusClient) {
    auto ctx = DeviceContext::create(3, 1);  // CAN FD
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    DeviceHandler* handle = cexp::make_handle(std::move(ctx).value());
    uint16_t out[3] = {7, 7, 7};
    EXPECT_EQ(velmo_read_holding_registers(handle, 1, 0, 3, out), -1);
    EXPECT_EQ(out[0], 7);
    cexp::release_handle(handle);
}

// --- A scan over a pseudo-terminal ---

TEST(SilentReadsOnSimulatedHand, ScanFindsTheHandQuietly) {
    HostCallbackScope scope;
    // A simulated serial line with one hand at slave 3, whose holding register 901 is preset to 2.
    sim::SerialSim sim;
    auto& hand = sim.add_hand(3);
    hand.bank().set(sim::RegisterKind::Holding, 901, 2);
    auto opened = rtu_context(sim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    DeviceHandler* handle = cexp::make_handle(std::move(opened).value());
    LogCapture log;
    uint16_t sku = 0;
    // Slave 2 does not answer within its 100 ms; slave 3 does.
    EXPECT_EQ(velmo_read_holding_registers(handle, 2, 901, 1, &sku), -1);
    EXPECT_EQ(velmo_read_holding_registers(handle, 3, 901, 1, &sku), 0);
    EXPECT_EQ(sku, 2);
    // An exception reply fails like silence.
    sim::HandBehaviour refuse;
    refuse.exception_code = 0x02;
    hand.set_behaviour(refuse);
    EXPECT_EQ(velmo_read_holding_registers(handle, 3, 901, 1, &sku), -1);
    // No record may come from a target containing "device_ctx". The reads behind the exports stay
    // silent, while records from other targets are allowed.
    for (const auto& r : log.records())
        EXPECT_EQ(r.target.find("device_ctx"), std::string::npos) << r.message;
    cexp::release_handle(handle);
}

// Over the serial client the exports decode the reply straight into the host's
// array: a good reply fills exactly the registers asked for, and a reply that
// fails any check leaves the array as it was.
TEST(SilentReadsOnSimulatedHand, RepliesReachTheArrayOnlyWhenTheyCheckOut) {
    // Distinct values, 0x100+i for the holding registers at 901 and 0x200+i for the input
    // registers at 3000, show in the output both the order of the registers and which kind was
    // read.
    HostCallbackScope scope;
    sim::SerialSim sim;
    auto& hand = sim.add_hand(3);
    for (uint16_t i = 0; i < 3; ++i) {
        hand.bank().set(sim::RegisterKind::Holding, 901 + i, uint16_t(0x100 + i));
        hand.bank().set(sim::RegisterKind::Input, 3000 + i, uint16_t(0x200 + i));
    }
    auto opened = rtu_context(sim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    DeviceHandler* handle = cexp::make_handle(std::move(opened).value());

    struct Case {
        const char* name;
        sim::HandBehaviour behaviour;
        bool ok = false;
    };
    // A default behaviour answers normally. Each of the other cases makes the reply fail one
    // check: exception, wrong slave, CRC, length or byte count.
    std::vector<Case> cases(6);
    cases[0].name = "answered";
    cases[0].ok = true;
    cases[1].name = "exception";
    cases[1].behaviour.exception_code = 0x02;
    cases[2].name = "another slave";
    // The reply claims slave 4 while the request went to slave 3.
    cases[2].behaviour.reply_as_slave = 4;
    cases[3].name = "bad CRC";
    cases[3].behaviour.corrupt_crc = true;
    cases[4].name = "cut short";
    cases[4].behaviour.truncate_to = 6;
    cases[5].name = "byte count of two registers";
    // A good three-register reply has 11 bytes: address, function, count 6, six data bytes and a
    // CRC. The rewrite sets the count to 4 and shrinks the reply to 9 bytes, then writes a fresh
    // CRC over the first 7. The result is a well-formed two-register reply whose only fault is
    // that it holds fewer registers than asked for.
    cases[5].behaviour.rewrite = [](std::vector<uint8_t>& reply) {
        reply[2] = 4;
        reply.resize(reply.size() - 2);
        auto crc = crc16_modbus(std::span<const uint8_t>(reply).first(reply.size() - 2));
        reply[reply.size() - 2] = uint8_t(crc & 0xFF);
        reply[reply.size() - 1] = uint8_t(crc >> 8);
    };
    for (const Case& c : cases) {
        for (bool holding : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (holding ? " holding" : " input"));
            // The behaviour set here applies to both the holding and the input read of this case.
            hand.set_behaviour(c.behaviour);
            std::array<uint16_t, 4> out{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
            int32_t got = holding ? velmo_read_holding_registers(handle, 3, 901, 3, out.data())
                                  : velmo_read_input_registers(handle, 3, 3000, 3, out.data());
            if (c.ok) {
                // The good case fills the first three slots: a holding read gives 0x100, 0x101,
                // 0x102, with the sentinel left in slot 3.
                const uint16_t base = holding ? 0x100 : 0x200;
                EXPECT_EQ(got, 0);
                EXPECT_EQ(out, (std::array<uint16_t, 4>{base, uint16_t(base + 1),
                                                        uint16_t(base + 2), 0xEEEE}));
            } else {
                EXPECT_EQ(got, -1);
                EXPECT_EQ(out, (std::array<uint16_t, 4>{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}));
            }
        }
    }
    cexp::release_handle(handle);
}

}  // namespace
}  // namespace velmo
