// Modbus over CAN FD: identifiers and padding on the wire, how each reply is
// judged, the drain of stale replies, the order of the CAN FD turn, and the
// simulated hand answering through the host's CAN callbacks.
#include "transport/can/canfd_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <variant>

#include "sim/canfd_sim.h"
#include "sim/scripted_can_bus.h"
#include "support/log_capture.h"
#include "transport/can/can_deadline.h"
#include "transport/can/can_registry.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using Registers = std::vector<uint16_t>;

// Slave and master identifiers for every exchange here; reply() defaults to them, so a frame built
// without arguments carries the identifier of the exchange under test.
constexpr uint8_t kSlave = 1;
constexpr uint8_t kMaster = 1;

// Unwraps with value(), so each request built here must be one the RTU builder accepts.
Bytes frame_of(const ModbusRequest& r, uint8_t slave = kSlave) {
    return build_modbus_rtu_frame(r, slave).value();
}

// Appends a valid Modbus CRC, so a reply built with it fails on some other field (slave, function
// or length) and never on the checksum.
Bytes with_crc(Bytes b) {
    append_modbus_crc(b);
    return b;
}

// Zero-fills up to the given length, like the bytes a CAN FD frame carries past its payload; for
// example padded(good, 65) turns a 9-byte reply into 65 bytes.
Bytes padded(Bytes b, size_t to) {
    b.resize(to, 0x00);
    return b;
}

// A reply frame under the exchange's identifier (its length byte as a hand sets it).
CanFrame reply(Bytes data, uint8_t slave = kSlave, uint8_t master = kMaster) {
    // The low byte of the identifier is the payload length before padding; a 65-byte payload still
    // fits in the uint8_t, as 0x41.
    return CanFrame{canfd_identifier(slave, master, static_cast<uint8_t>(data.size())),
                    std::move(data)};
}

// Each test gets a scripted bus of its own as the route; registering it moves
// the generation, so nothing a previous test left pending is drained.
class CanFdTest : public ::testing::Test {
  protected:
    void SetUp() override { bus.register_backend(std::string(kCanOwnerSocketCan)); }
    sim::ScriptedCanBus bus;
    // One context as master kMaster, shared by the fixture's tests.
    CanFdContext canfd{kMaster};
};

TEST(CanFdFraming, IdentifierAndPaddedLengths) {
    // Slave in bits 16–23, master in bits 8–15, length in bits 0–7: 0x7E, 0x01 and 8 give
    // 0x007E0108.
    EXPECT_EQ(canfd_identifier(0x7E, 0x01, 8), 0x007E0108u);
    EXPECT_EQ(canfd_identifier(0xFF, 0xFF, 64), 0x00FFFF40u);
    struct Case {
        size_t from, to, sent;
    };
    // A zero in `sent` means lengths 1 to 8 go out as they are; longer payloads round up to the
    // next CAN FD size, so 13 becomes 16 and 33 becomes 48.
    const Case table[] = {{1, 8, 0},    {9, 12, 12},  {13, 16, 16}, {17, 20, 20},
                          {21, 24, 24}, {25, 32, 32}, {33, 48, 48}, {49, 64, 64}};
    for (const Case& c : table)
        for (size_t n = c.from; n <= c.to; ++n) {
            SCOPED_TRACE(n);
            // The ternary reads the zero in `sent` as "the length itself", so n = 5 expects 5
            // while n = 30 expects 32.
            EXPECT_EQ(canfd_padded_length(n), c.sent ? c.sent : n);
        }
    // Neither an empty payload nor one past 64 bytes has a frame size, so both yield 0.
    EXPECT_EQ(canfd_padded_length(0), 0u);
    EXPECT_EQ(canfd_padded_length(65), 0u);
    // Byte pairs are read high byte first: 0x12, 0x34 become 0x1234.
    EXPECT_EQ(canfd_bytes_to_registers(Bytes{0x12, 0x34, 0x00, 0xFF}), (Registers{0x1234, 0x00FF}));
}

TEST_F(CanFdTest, EveryRequestLengthGoesOutWithItsIdentifierAndPadding) {
    // Raw requests of every length; nothing answers, so each ends with no response.
    for (size_t n = 1; n <= 64; ++n) {
        SCOPED_TRACE(n);
        Bytes request(n, 0xA5);
        auto r = run_canfd_transaction(kMaster, true, 0x22, request, current_can_generation());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "No response from slave");
        const auto sent = bus.sent().back();
        // The identifier keeps the unpadded length while the data is padded: n = 9 goes out as
        // 0x00220109 with 12 bytes, the last three zero.
        EXPECT_EQ(sent.can_id, 0x00220100u | n);
        // Lengths 1 to 8 leave the request as it is, because canfd_padded_length returns n itself
        // for them.
        EXPECT_EQ(sent.data, padded(request, canfd_padded_length(n)));
        EXPECT_EQ(sent.slave_id, 0x22);
    }
}

TEST_F(CanFdTest, RegisterRequestsOnTheWire) {
    const Registers one{7};
    const Registers many(27, 0x0102);
    struct Case {
        const char* name;
        std::function<void()> call;
        Bytes modbus;
        // The padded size on the wire: an 8-byte read stays 8; a one-register write of 11 bytes
        // rounds to 12; 27 registers make 9 + 54 = 63 bytes, rounded to 64.
        size_t dlc;
    };
    const Case cases[] = {
        {"read 29 holding", [&] { (void)canfd.read_holding_registers(kSlave, 1000, 29); },
         frame_of(ModbusRequest::read_holding_registers(1000, 29)), 8},
        {"read input", [&] { (void)canfd.read_input_registers(kSlave, 2000, 24); },
         frame_of(ModbusRequest::read_input_registers(2000, 24)), 8},
        {"write one register through 0x10",
         [&] { (void)canfd.write_multiple_registers(kSlave, 1010, one); },
         frame_of(ModbusRequest::write_multiple_registers(1010, one)), 12},
        {"write 27 registers", [&] { (void)canfd.write_multiple_registers(kSlave, 1010, many); },
         frame_of(ModbusRequest::write_multiple_registers(1010, many)), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        const auto sent = bus.sent().back();
        // The identifier's length byte is the Modbus length (8, 11 or 63) and not the padded one.
        EXPECT_EQ(sent.can_id,
                  canfd_identifier(kSlave, kMaster, static_cast<uint8_t>(c.modbus.size())));
        EXPECT_EQ(sent.data, padded(c.modbus, c.dlc));
    }
}

TEST_F(CanFdTest, RequestsThatNoFrameCarriesAreRefusedBeforeAnythingIsSent) {
    // 28 registers need 9 + 56 = 65 bytes, one more than a frame holds.
    const Registers too_many(28, 1);
    struct Case {
        const char* name;
        std::function<Status()> call;
        const char* error;
    };
    const Case cases[] = {
        {"write of 28 registers (65 bytes)",
         [&] { return canfd.write_multiple_registers(kSlave, 0, too_many); },
         "Data length exceeds 64 bytes"},
        {"write of 200 registers (byte count would wrap)",
         [&] { return canfd.write_multiple_registers(kSlave, 0, Registers(200, 1)); },
         "Data length exceeds 64 bytes"},
        {"raw request of 65 bytes",
         [&] {
             auto r = run_canfd_transaction(kMaster, true, kSlave, Bytes(65, 1),
                                            current_can_generation());
             // Turns the Result into a Status, so every case shares one signature.
             return r.ok() ? Status{} : Status{r.error()};
         },
         "Data length exceeds 64 bytes"},
        {"empty raw request",
         [&] {
             auto r =
                 run_canfd_transaction(kMaster, true, kSlave, Bytes{}, current_can_generation());
             return r.ok() ? Status{} : Status{r.error()};
         },
         "Invalid can_dlc length, expected 0~64 bytes, got 0"},
        {"Modbus request of 7 bytes",
         [&] {
             // Seven bytes are refused before any transaction starts, as the table expects.
             auto r = canfd.transact(Bytes{1, 3, 0, 0, 0, 1, 0x84}, kSlave);
             return r.ok() ? Status{} : Status{r.error()};
         },
         "Invalid Modbus request length: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = c.call();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.error);
    }
    // Checked once after all cases: no refused request reached the bus.
    EXPECT_TRUE(bus.sent().empty());
    // A refusal leaves no transaction counted as in flight.
    EXPECT_EQ(can_transactions_in_flight(), 0u);
}

// One request, the frames the bus brings after it, and how the exchange ends.
TEST_F(CanFdTest, EachReplyCaseEndsAsItShould) {
    const Bytes read2 = frame_of(ModbusRequest::read_holding_registers(10, 2));
    const Registers two{5, 6};
    const Bytes write2 = frame_of(ModbusRequest::write_multiple_registers(10, two));
    // Slave, function, byte count 4, four data bytes and two CRC bytes.
    const Bytes good = build_modbus_rtu_read_reply(kSlave, 0x03, two);  // 9 bytes
    const Bytes ack =
        build_modbus_rtu_write_reply(kSlave, ModbusRequest::write_multiple_registers(10, two));
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b.at(at) = v;
        return b;
    };
    // Declared but not used in any case.
    const CanFrame nothing{};
    enum class Op { Transact, Write };
    struct Case {
        const char* name;
        Op op;
        Bytes request;
        std::vector<CanFrame> frames;
        std::variant<Registers, std::string> outcome;  // registers, or the error text
    };
    const Case cases[] = {
        {"a read reply padded to 12", Op::Transact, read2, {reply(padded(good, 12))}, two},
        {"the reply after a frame of another master",
         Op::Transact,
         read2,
         {reply(good, kSlave, 2), reply(good)},
         two},
        {"the reply after a frame of another slave",
         Op::Transact,
         read2,
         {reply(good, 9), reply(good)},
         two},
        {"the reply after another Modbus slave in the data",
         Op::Transact,
         read2,
         {reply(with_crc({9, 3, 4, 0, 5, 0, 6})), reply(good)},
         two},
        {"the reply after another function",
         Op::Transact,
         read2,
         {reply(with_crc({1, 4, 4, 0, 5, 0, 6})), reply(good)},
         two},
        {"the reply after an answer of another length",
         Op::Transact,
         read2,
         {reply(with_crc({1, 3, 2, 0, 5})), reply(good)},
         two},
        {"an answer of another length, then nothing",
         Op::Transact,
         read2,
         {reply(with_crc({1, 3, 2, 0, 5}))},
         "No matching CAN FD response for the current request"},
        {"nothing at all", Op::Transact, read2, {}, "No response from slave"},
        {"four frames of others",
         Op::Transact,
         read2,
         {reply(good, 2), reply(good, 3), reply(good, 4), reply(good, 5)},
         "No matching CAN FD response for function 0x03"},
        {"an exception",
         Op::Transact,
         read2,
         {reply(build_modbus_rtu_exception_reply(kSlave, 0x03, 0x02))},
         "CAN FD Modbus exception response: function=0x03, code=0x02"},
        {"an exception padded",
         Op::Transact,
         read2,
         {reply(padded(build_modbus_rtu_exception_reply(kSlave, 0x03, 0x0B), 8))},
         "CAN FD Modbus exception response: function=0x03, code=0x0B"},
        {"an exception with a bad CRC",
         Op::Transact,
         read2,
         {reply(with(build_modbus_rtu_exception_reply(kSlave, 0x03, 0x02), 3, 0))},
         "Invalid Modbus exception CRC"},
        {"four bytes",
         Op::Transact,
         read2,
         {reply({1, 3, 4, 0})},
         "Invalid Modbus response length"},
        {"an empty-looking frame of one byte",
         Op::Transact,
         read2,
         {reply({1})},
         "Invalid Modbus response length"},
        {"more than 64 bytes",
         Op::Transact,
         read2,
         {reply(padded(good, 65))},
         "Invalid Modbus response length"},
        {"an odd byte count",
         Op::Transact,
         read2,
         {reply(with_crc({1, 3, 3, 0, 5, 0}))},
         "Invalid byte count, expected even number, got 3"},
        {"a byte count beyond the frame",
         Op::Transact,
         read2,
         {reply({1, 3, 4, 0, 5, 0, 6})},
         "Invalid response: requires 9 bytes, but data.len=7"},
        {"a bad CRC",
         Op::Transact,
         read2,
         {reply(with(good, 7, 0x00))},
         fmt::format("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", good[8] << 8,
                     crc16_modbus(std::span(good).first(7)))},
        {"a write acknowledged", Op::Transact, write2, {reply(ack)}, Registers{}},
        {"a write acknowledged with a bad CRC",
         Op::Transact,
         write2,
         {reply(with(ack, 6, 0))},
         Registers{}},
        {"a write acknowledged in 5 bytes",
         Op::Transact,
         write2,
         {reply(Bytes(ack.begin(), ack.begin() + 5))},
         "Truncated write acknowledgement"},
        {"a write echo of another address, then nothing",
         Op::Transact,
         write2,
         {reply(with_crc({1, 0x10, 0, 11, 0, 2}))},
         "No matching CAN FD response for the current request"},
        {"a write with no answer at all", Op::Write, write2, {}, Registers{}},
        {"a write answered by an exception",
         Op::Write,
         write2,
         {reply(build_modbus_rtu_exception_reply(kSlave, 0x10, 0x04))},
         "CAN FD Modbus exception response: function=0x10, code=0x04"},
        {"a write with a foreign frame, then nothing",
         Op::Write,
         write2,
         {reply(good, 2)},
         "No matching CAN FD response for the current request"},
        {"an unsupported function",
         Op::Transact,
         with_crc({1, 0x17, 0, 0, 0, 1}),
         {reply(with_crc({1, 0x17, 0, 0, 0}))},
         "Unsupported function code: 0x17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shadows the fixture's bus; registering it moves the generation, so no case drains frames
        // left by the one before.
        sim::ScriptedCanBus bus;  // a fresh route: nothing left to drain
        bus.register_backend(std::string(kCanOwnerSocketCan));
        // Queues the frames the bus hands back after the request is sent.
        bus.script(c.frames);
        std::variant<Registers, std::string> got;
        if (c.op == Op::Write) {
            Status s = canfd.write_request(c.request, kSlave);
            got = s.ok() ? std::variant<Registers, std::string>(Registers{})
                         : std::variant<Registers, std::string>(s.error().message());
        } else {
            auto r = canfd.transact(c.request, kSlave);
            got = r.ok() ? std::variant<Registers, std::string>(*r)
                         : std::variant<Registers, std::string>(r.error().message());
        }
        EXPECT_EQ(got, c.outcome);
        // The request goes out padded whatever the reply; read2 and write2 fit their frames
        // without extra bytes, so padding leaves them unchanged.
        EXPECT_EQ(bus.sent().back().data, padded(c.request, canfd_padded_length(c.request.size())));
        // Every outcome, success or error, ends the transaction.
        EXPECT_EQ(can_transactions_in_flight(), 0u);
    }
}

TEST_F(CanFdTest, BackEndFailuresPassUnchanged) {
    // The back end's error text must reach the caller unchanged.
    bus.fail_sends(Error("ZQWL CANFD send error: gone"));
    auto sent = canfd.read_holding_registers(kSlave, 0, 1);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "ZQWL CANFD send error: gone");
    // Clears the send failure so the write is sent and fails only while it receives.
    bus.fail_sends(std::nullopt);
    bus.fail_receives(Error("receive broke"));
    auto write = canfd.write_multiple_registers(kSlave, 0, Registers{1});
    // A write with no answer counts as success, so a receive error must not be taken for silence.
    ASSERT_FALSE(write.ok()) << "a receive error is no silent hand";
    EXPECT_EQ(write.error().message(), "receive broke");
}

TEST_F(CanFdTest, AnExchangeAfterAFailureDrainsStaleRepliesBeforeItSends) {
    const Bytes good = build_modbus_rtu_read_reply(kSlave, 0x03, Registers{1});
    // The reply comes too late for the first read ...
    auto first = canfd.read_holding_registers(kSlave, 0, 1);
    ASSERT_FALSE(first.ok());
    // Queues the late reply, so it is already waiting when the second read starts.
    bus.inject(reply(good));
    // ... and is drained by the next, which then gets its own.
    bus.script({reply(build_modbus_rtu_read_reply(kSlave, 0x03, Registers{2}))});
    size_t receives = bus.receives();
    auto second = canfd.read_holding_registers(kSlave, 0, 1);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(*second, Registers{2});
    // The drain reads the stale frame, then a receive that finds the queue idle, then the
    // exchange's own reply.
    EXPECT_EQ(bus.receives() - receives, 3u) << "stale frame, idle queue, reply";

    // A taken reply leaves nothing to drain.
    bus.script({reply(good)});
    receives = bus.receives();
    ASSERT_TRUE(canfd.read_holding_registers(kSlave, 0, 1).ok());
    // After a reply is taken, the next exchange skips the drain and does a single receive.
    EXPECT_EQ(bus.receives() - receives, 1u);
}

TEST_F(CanFdTest, AQueueThatStaysBusyIsNotSentInto) {
    (void)canfd.read_holding_registers(kSlave, 0, 1);  // no answer: a reply may still come
    size_t sent = bus.sent().size();
    // Four stale frames queued after a failed read keep the drain from ever reaching an idle
    // queue.
    for (int i = 0; i < 4; ++i) bus.inject(reply(Bytes{1, 3, 0, 0, 0}));
    auto r = canfd.read_holding_registers(kSlave, 0, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "CAN FD receive queue did not become idle after draining stale responses");
    // The exchange gives up before sending, so the sent count does not move.
    EXPECT_EQ(bus.sent().size(), sent);
}

TEST_F(CanFdTest, ANewRouteStartsWithoutADrain) {
    (void)canfd.read_holding_registers(kSlave, 0, 1);  // leaves a reply pending
    // Registering again moves the generation, so the reply still pending from the failed read is
    // not drained.
    bus.register_backend(std::string(kCanOwnerSocketCan));
    bus.script({reply(build_modbus_rtu_read_reply(kSlave, 0x03, Registers{3}))});
    size_t receives = bus.receives();
    auto r = canfd.read_holding_registers(kSlave, 0, 1);
    ASSERT_TRUE(r.ok());
    // One receive only: no drain came first.
    EXPECT_EQ(bus.receives() - receives, 1u);
}

TEST_F(CanFdTest, WaitersForTheTurnAreServedInArrivalOrder) {
    // A closed gate holds sends inside the bus, so the first exchange keeps the turn until
    // open_gate.
    bus.close_gate();
    // The first exchange holds the turn inside its send.
    std::vector<std::future<Result<Registers>>> calls;
    calls.push_back(std::async(std::launch::async,
                               [&] { return canfd.read_holding_registers(kSlave, 100, 1); }));
    // Waits until the first read is held inside its send and so owns the turn.
    bus.wait_for_parked_sends(1);
    for (uint16_t address = 101; address <= 104; ++address) {
        // Captures `address` by value, since the loop variable changes before the task runs.
        calls.push_back(std::async(std::launch::async, [&, address] {
            return canfd.read_holding_registers(kSlave, address, 1);
        }));
        while (canfd_turn_waiters() < size_t{address} - 100u) std::this_thread::yield();
    }
    bus.open_gate();
    for (auto& c : calls) (void)c.get();
    auto sent = bus.sent();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        // Sent frames follow arrival order: address 100 first, then 101 to 104.
        EXPECT_EQ(sent[i].data, frame_of(ModbusRequest::read_holding_registers(
                                    static_cast<uint16_t>(100 + i), 1)));
    }
}

TEST_F(CanFdTest, ARouteChangeWhileWaitingForTheTurnFailsWithoutSending) {
    bus.close_gate();
    auto holder =
        std::async(std::launch::async, [&] { return canfd.read_holding_registers(kSlave, 1, 1); });
    bus.wait_for_parked_sends(1);
    auto waiter =
        std::async(std::launch::async, [&] { return canfd.read_holding_registers(kSlave, 2, 1); });
    while (canfd_turn_waiters() < 1) std::this_thread::yield();
    // The new handler still forwards to the same bus, but installing it counts as a route change
    // for the exchange waiting for the turn.
    set_can_send_handler([this](uint8_t s, uint32_t id, std::vector<uint8_t> d) {
        return bus.send(s, id, std::move(d));
    });
    bus.open_gate();
    (void)holder.get();
    auto r = waiter.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CAN connection changed while the transaction was pending");
    // Only the holder's request was sent; the waiter never reached the bus.
    EXPECT_EQ(bus.sent().size(), 1u);
}

// A raw exchange of the upgrade holds the bus without taking the turn. A
// register exchange whose turn comes meanwhile and whose deadline then passes
// must hand the turn on: the next register exchange would otherwise wait for
// ever once the raw exchange ends.
TEST_F(CanFdTest, ARegisterExchangeGivingUpBehindARawExchangeHandsTheTurnOn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline_in;
    };
    const Case cases[] = {{"deadline already passed", std::chrono::milliseconds(0)},
                          {"deadline passes while waiting", std::chrono::milliseconds(30)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering in each case moves the generation, and clear_sent resets the count checked
        // at the end.
        bus.register_backend(std::string(kCanOwnerSocketCan));
        bus.clear_sent();
        bus.close_gate();
        // The reply the raw exchange receives once its send is released.
        bus.script({reply(Bytes{0xF0, 0x01})});
        auto raw = std::async(std::launch::async, [] {
            return run_canfd_transaction(kMaster, true, kSlave, Bytes{0xF0},
                                         current_can_generation());
        });
        bus.wait_for_parked_sends(1);
        {
            // The deadline covers only calls made inside this block, so the `next` read started
            // afterwards has none.
            ScopedCanDeadline bound(CanClock::now() + c.deadline_in);
            auto given_up = canfd.read_holding_registers(kSlave, 5, 1);
            ASSERT_FALSE(given_up.ok());
            EXPECT_EQ(given_up.error().message(), kCanFdDeadlineText);
        }
        // Queued for `next`, after the raw reply is already taken.
        bus.script({reply(build_modbus_rtu_read_reply(kSlave, 0x03, Registers{6}))});
        auto next = std::async(std::launch::async,
                               [&] { return canfd.read_holding_registers(kSlave, 6, 1); });
        // Released only after `next` has started, so it is waiting for the turn while the raw
        // exchange ends.
        bus.open_gate();
        auto raw_reply = raw.get();
        ASSERT_TRUE(raw_reply.ok()) << raw_reply.error().message();
        EXPECT_EQ(*raw_reply, (Bytes{0xF0, 0x01}));
        auto r = next.get();  // a turn never handed on hangs here
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, Registers{6});
        // No waiter and no transaction is left once both exchanges end.
        EXPECT_EQ(canfd_turn_waiters(), 0u);
        EXPECT_EQ(can_transactions_in_flight(), 0u);
        auto sent = bus.sent();
        ASSERT_EQ(sent.size(), 2u) << "the exchange that gave up sent nothing";
        EXPECT_EQ(sent[1].data, frame_of(ModbusRequest::read_holding_registers(6, 1)));
    }
}

TEST_F(CanFdTest, AFaultInsideTheExchangeBecomesItsErrorAndFreesTheTurn) {
    // A handler that throws instead of returning a Status.
    set_can_send_handler([](uint8_t, uint32_t, std::vector<uint8_t>) -> Status {
        throw std::runtime_error("adapter exploded");
    });
    auto r = canfd.read_holding_registers(kSlave, 0, 1);
    ASSERT_FALSE(r.ok());
    // The exception becomes the exchange's error, with its message after a fixed prefix.
    EXPECT_EQ(r.error().message(), "CAN FD transaction task failed: adapter exploded");
    EXPECT_EQ(canfd_turn_waiters(), 0u);
    EXPECT_EQ(can_transactions_in_flight(), 0u);
    // Registering the bus again replaces the throwing handler, so the next read has a working
    // route.
    bus.register_backend(std::string(kCanOwnerSocketCan));
    bus.script({reply(build_modbus_rtu_read_reply(kSlave, 0x03, Registers{4}))});
    auto next = canfd.read_holding_registers(kSlave, 0, 1);
    // Succeeds only if the failed exchange released the turn.
    ASSERT_TRUE(next.ok()) << next.error().message();
}

TEST_F(CanFdTest, TheSendIsLoggedBeforePadding) {
    testing::LogCapture logs;
    (void)canfd.write_multiple_registers(kSlave, 1, Registers{0x0203});
    const Bytes modbus = frame_of(ModbusRequest::write_multiple_registers(1, Registers{0x0203}));
    EXPECT_TRUE(logs.contains(
        log::Level::Debug,
        fmt::format("canfd send, can_id: 0x1010B, data: [01, 10, 00, 01, 00, 01, 02, 02, 03, "
                    "{:02X}, {:02X}], len: 11, dlc: 12",
                    modbus[9], modbus[10])));
}

// The simulated hand, reached through the host's CAN callbacks.
class CanFdSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Releases every back-end tag, so no route registered by an earlier test remains.
        for (auto tag : {kCanOwnerSocketCan, kCanOwnerZqwl, kCanOwnerMorvane})
            release_can_backend(tag);
        // A simulated hand answering as slave 1.
        sim.add_hand(kSlave);
        sim.install_host_callbacks();  // moves the generation: no drain left from before
    }
    sim::CanFdSim sim;
    CanFdContext canfd{kMaster};
};

TEST_F(CanFdSimTest, TheHandAnswersFromItsRegisters) {
    sim.hand(kSlave)->bank().set(sim::RegisterKind::Holding, 901, 3);
    auto sku = canfd.read_holding_registers(kSlave, 901, 1);
    ASSERT_TRUE(sku.ok()) << sku.error().message();
    EXPECT_EQ(*sku, Registers{3});

    Registers values(27);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(0x100 + i);
    ASSERT_TRUE(canfd.write_multiple_registers(kSlave, 1000, values).ok());
    // 29 registers make a 63-byte reply; only the first 27 were written, so only they are
    // compared.
    auto back = canfd.read_holding_registers(kSlave, 1000, 29);  // 63-byte reply in 64
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(Registers(back->begin(), back->begin() + 27), values);

    // A single-register write sent through write_request, which takes a ready Modbus frame.
    auto single = build_modbus_rtu_frame(ModbusRequest::write_single_register(904, 1), kSlave);
    ASSERT_TRUE(canfd.write_request(*single, kSlave).ok());
    EXPECT_EQ(sim.hand(kSlave)->bank().get(sim::RegisterKind::Holding, 904), 1);

    auto status =
        canfd.read_input_registers(kSlave, sim::kMotorStatusInput, sim::kMotorStatusRegisters);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->size(), sim::kMotorStatusRegisters);
    // Five requests reached the hand: two reads, two writes and the status read.
    EXPECT_EQ(sim.hand(kSlave)->requests().size(), 5u);
}

TEST_F(CanFdSimTest, MisbehavingBusesAndHands) {
    struct Case {
        const char* name;
        sim::CanFdBusKnobs knobs;
        sim::HandBehaviour behaviour;
        // Only the start of the message is compared, because the CRC error goes on to print
        // checksum values.
        std::string read_error;   // empty: the read succeeds
        std::string write_error;  // empty: the write succeeds
    };
    sim::CanFdBusKnobs silent;
    silent.silent = true;
    sim::CanFdBusKnobs other_master;
    other_master.reply_master_id = 2;
    sim::CanFdBusKnobs other_slave;
    other_slave.reply_slave_id = 2;
    sim::CanFdBusKnobs bad_crc;
    bad_crc.bad_crc = true;
    sim::CanFdBusKnobs stale;
    // Two foreign frames come ahead of each reply; the exchange skips them and still succeeds.
    stale.stale_frames = 2;
    sim::CanFdBusKnobs late;
    // The reply comes after the exchange has stopped waiting, so the read sees no response.
    late.late_by = 1;
    sim::HandBehaviour mute;
    mute.silent = true;
    sim::HandBehaviour busy;
    busy.exception_code = 0x06;
    const std::string no_match = "No matching CAN FD response for the current request";
    const Case cases[] = {
        {"a silent bus", silent, {}, "No response from slave", ""},
        {"a mute hand", {}, mute, "No response from slave", ""},
        {"replies under another master", other_master, {}, no_match, no_match},
        {"replies under another slave", other_slave, {}, no_match, no_match},
        {"replies with a bad CRC", bad_crc, {}, "crc check failed", ""},
        {"stale frames ahead of each reply", stale, {}, "", ""},
        {"replies that come late", late, {}, "No response from slave", ""},
        {"a busy hand",
         {},
         busy,
         "CAN FD Modbus exception response: function=0x03, code=0x06",
         "CAN FD Modbus exception response: function=0x10, code=0x06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case, shadowing the fixture's; installing its callbacks moves
        // the generation.
        sim::CanFdSim bus;  // a fresh bus and route for each case
        bus.add_hand(kSlave).set_behaviour(c.behaviour);
        bus.set_knobs(c.knobs);
        bus.install_host_callbacks();
        auto read = canfd.read_holding_registers(kSlave, 0, 2);
        if (c.read_error.empty()) {
            EXPECT_TRUE(read.ok()) << read.error().message();
        } else {
            ASSERT_FALSE(read.ok());
            // Compares only the prefix of read_error; the write error below is compared in full.
            EXPECT_EQ(read.error().message().substr(0, c.read_error.size()), c.read_error);
        }
        // After a failed read the write first drains what may still arrive.
        Status write = canfd.write_multiple_registers(kSlave, 0, Registers{1, 2});
        if (c.write_error.empty()) {
            EXPECT_TRUE(write.ok()) << write.error().message();
        } else {
            ASSERT_FALSE(write.ok());
            EXPECT_EQ(write.error().message(), c.write_error);
        }
    }
}

TEST_F(CanFdSimTest, ALateReplyIsDrainedAndTheNextReadGetsItsOwn) {
    sim::CanFdBusKnobs late;
    late.late_by = 1;
    sim.set_knobs(late);
    sim.hand(kSlave)->bank().set(sim::RegisterKind::Holding, 10, 0xAAAA);
    // The first read fails because its reply comes late and is left pending.
    ASSERT_FALSE(canfd.read_holding_registers(kSlave, 10, 1).ok());
    sim.set_knobs({});
    sim.hand(kSlave)->bank().set(sim::RegisterKind::Holding, 10, 0xBBBB);
    // Its drain removes the 0xAAAA reply before sending, so the read returns the value just set.
    auto r = canfd.read_holding_registers(kSlave, 10, 1);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Registers{0xBBBB}) << "the late reply of the first read was drained";
    // Nothing is left queued: the late frame was drained and the new reply taken.
    EXPECT_EQ(sim.queued(), 0u);
}

}  // namespace
}  // namespace velmo
