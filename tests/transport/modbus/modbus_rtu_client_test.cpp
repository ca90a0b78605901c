// The Modbus RTU client against simulated hands on a pseudo-terminal: round
// trips, deadlines, late and broken replies, refused requests.
#include "transport/modbus/modbus_rtu_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "sim/serial_sim.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using sim::HandBehaviour;
using sim::HandProfile;
using sim::RegisterKind;

// Generous for replies that come (sanitizer builds are slow); the silent cases
// use the library's own 100 ms.
constexpr auto kAnswered = 2s;
// Used where no reply should come, so a timeout costs only 100 ms.
constexpr auto kRequestDeadline = 100ms;

// The client takes absolute deadlines, so durations are turned into time points here.
Clock::time_point in(Clock::duration d) {
    return Clock::now() + d;
}

// False for a successful result and for faults of any other kind.
bool is_fault(const RegistersOutcome& o, ModbusFault::Kind kind) {
    auto* f = std::get_if<ModbusFault>(&o);
    return f != nullptr && f->kind == kind;
}

// Records a non-fatal failure and returns an empty list, so the comparison that follows fails too
// and the test goes on.
std::vector<uint16_t> values_of(const RegistersOutcome& o) {
    if (auto* f = std::get_if<ModbusFault>(&o)) {
        ADD_FAILURE() << "fault: " << f->describe();
        return {};
    }
    return std::get<std::vector<uint16_t>>(o);
}

// Waits (bounded) until the link has written `n` chunks to the library side.
void wait_for_writes(sim::PtyLink& link, size_t n) {
    // Polls up to 400 times every 5 ms, about 2 s in all. The ASSERT ends only this helper, not
    // the calling test.
    for (int i = 0; i < 400 && link.writes_sent() < n; ++i) usleep(5000);
    ASSERT_GE(link.writes_sent(), n);
}

// One simulated hand at slave 1, with the profile for hardware type 10, shares the pseudo-terminal
// with a client opened at 115200 baud that addresses slave 1.
class RtuClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hand_ = &sim_.add_hand(1, HandProfile::for_hardware_type(10));
        client_ = connect(false);
    }

    // Returns null after recording a failure if the port cannot be opened. The third argument
    // turns on draining at flush.
    std::unique_ptr<RtuClient> connect(bool drain_on_flush) {
        auto port = open_serial_port(sim_.slave_path(), 115200);
        if (!port.ok()) {
            ADD_FAILURE() << port.error().message();
            return nullptr;
        }
        return std::make_unique<RtuClient>(std::move(port).value(), 1, drain_on_flush);
    }

    sim::SerialSim sim_;
    sim::SimHand* hand_ = nullptr;
    std::unique_ptr<RtuClient> client_;
};

TEST_F(RtuClientTest, ReadsRoundTrip) {
    auto motor = hand_->profile().motor_status_registers();
    // Register 124 is the last one the 125-register read from 0 returns, so a wrong length or
    // offset would miss 0xABCD.
    hand_->bank().set(RegisterKind::Holding, 124, 0xABCD);
    struct Case {
        const char* name;
        bool input;
        uint16_t address, count;
        std::vector<uint16_t> want;
    };
    std::vector<uint16_t> last_of_125(125, 0);
    last_of_125.back() = 0xABCD;
    // SKU at 901 reads 1 from the profile. Register 65535 checks the top of the address range and
    // reads 0 because nothing set it. 125 is the largest read count: RefusedCountsSendNothing
    // shows 126 is refused.
    const Case cases[] = {
        {"SKU", false, 901, 1, {1}},
        {"motor status", true, 2000, 24, {motor.begin(), motor.end()}},
        {"largest read", false, 0, 125, last_of_125},
        {"last register", true, 65535, 1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears earlier requests so each case must send exactly one.
        hand_->clear_requests();
        auto got = c.input ? client_->read_input_registers(c.address, c.count, in(kAnswered))
                           : client_->read_holding_registers(c.address, c.count, in(kAnswered));
        EXPECT_EQ(values_of(got), c.want);
        auto seen = hand_->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].slave_id, 1);
        EXPECT_EQ(seen[0].function, c.input ? 0x04 : 0x03);
        EXPECT_EQ(seen[0].address, c.address);
        EXPECT_EQ(seen[0].count, c.count);
    }
}

TEST_F(RtuClientTest, WritesRoundTrip) {
    EXPECT_EQ(client_->write_single_register(904, 1, in(kAnswered)), std::nullopt);
    EXPECT_EQ(hand_->bank().get(RegisterKind::Holding, 904), 1);

    const uint16_t six[] = {10, 20, 30, 40, 50, 60};
    EXPECT_EQ(client_->write_multiple_registers(1010, six, in(kAnswered)), std::nullopt);
    EXPECT_EQ(hand_->bank().read(RegisterKind::Holding, 1010, 6).value(),
              std::vector<uint16_t>(std::begin(six), std::end(six)));

    // 123 is the largest write count; RefusedCountsSendNothing shows 124 is refused. The values
    // are i*7 so that every register differs.
    std::vector<uint16_t> largest(123);
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint16_t>(i * 7);
    EXPECT_EQ(client_->write_multiple_registers(2000, largest, in(kAnswered)), std::nullopt);
    EXPECT_EQ(hand_->bank().read(RegisterKind::Holding, 2000, 123).value(), largest);

    auto seen = hand_->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].function, 0x06);
    EXPECT_EQ(seen[0].values, std::vector<uint16_t>{1});
    EXPECT_EQ(seen[1].function, 0x10);
    EXPECT_EQ(seen[1].count, 6);
    EXPECT_EQ(seen[2].count, 123);
}

// The silent hand still records requests. Both the read and the write must end at their own
// deadline with a Timeout fault.
TEST_F(RtuClientTest, SilentHandTimesOut) {
    hand_->set_behaviour({.silent = true});
    auto got = client_->read_input_registers(2000, 24, in(kRequestDeadline));
    EXPECT_TRUE(is_fault(got, ModbusFault::Kind::Timeout));
    auto write = client_->write_single_register(904, 1, in(kRequestDeadline));
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->kind, ModbusFault::Kind::Timeout) << "writes time out the same way";
    EXPECT_EQ(hand_->requests().size(), 2u) << "both requests went out";
}

TEST_F(RtuClientTest, LateReplyIsNotTakenByTheNextRequest) {
    // Two reads of the same shape: a client that took the late reply to the
    // first as the answer to the second would return the first register's value.
    hand_->bank().set(RegisterKind::Holding, 10, 1111);
    hand_->bank().set(RegisterKind::Holding, 11, 2222);
    // A 150 ms delay outlasts the 100 ms deadline, so the first read times out and its answer
    // comes later.
    hand_->set_behaviour({.delay = 150ms});
    EXPECT_TRUE(is_fault(client_->read_holding_registers(10, 1, in(kRequestDeadline)),
                         ModbusFault::Kind::Timeout));
    // Waits until the late reply has been written, so it is sitting unread when the next request
    // goes out.
    wait_for_writes(sim_.link(), 1);  // the late reply now waits in the terminal

    hand_->set_behaviour({});
    EXPECT_EQ(values_of(client_->read_holding_registers(11, 1, in(kAnswered))),
              std::vector<uint16_t>{2222});
}

TEST_F(RtuClientTest, ALateReplyStillOnItsWayIsNotTakenByTheNextRequest) {
    // The next read goes out at once, while the first one's answer is still on
    // the line: it must wait that answer out, not return it as its own.
    hand_->bank().set(RegisterKind::Holding, 1000, 1111);
    hand_->bank().set(RegisterKind::Holding, 2000, 2222);
    hand_->set_behaviour({.delay = 150ms});
    EXPECT_TRUE(is_fault(client_->read_holding_registers(1000, 1, in(kRequestDeadline)),
                         ModbusFault::Kind::Timeout));
    EXPECT_EQ(values_of(client_->read_holding_registers(2000, 1, in(kAnswered))),
              std::vector<uint16_t>{2222});
}

// The hand is silenced after the first attempt, so 1111 can only come from the late reply to the
// first read, taken as the answer to the identical retry.
TEST_F(RtuClientTest, ARetryOfTheSameRequestTakesItsLateReply) {
    // No pause before a retry: the late answer to the first attempt is the
    // right answer to the second.
    hand_->bank().set(RegisterKind::Holding, 1000, 1111);
    hand_->set_behaviour({.delay = 150ms});
    EXPECT_TRUE(is_fault(client_->read_holding_registers(1000, 1, in(kRequestDeadline)),
                         ModbusFault::Kind::Timeout));
    hand_->set_behaviour({.silent = true});
    EXPECT_EQ(values_of(client_->read_holding_registers(1000, 1, in(kAnswered))),
              std::vector<uint16_t>{1111});
}

TEST_F(RtuClientTest, ExceptionRepliesAreExceptions) {
    hand_->set_behaviour({.exception_code = 0x02});
    auto read = client_->read_holding_registers(901, 1, in(kAnswered));
    ASSERT_TRUE(is_fault(read, ModbusFault::Kind::Exception));
    EXPECT_EQ(std::get<ModbusFault>(read).exception_code, 0x02);

    hand_->set_behaviour({.exception_code = 0x0C});
    auto write = client_->write_single_register(904, 1, in(kAnswered));
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->kind, ModbusFault::Kind::Exception);
    EXPECT_EQ(write->exception_code, 0x0C);
    EXPECT_EQ(hand_->bank().get(RegisterKind::Holding, 904), 1) << "the hand did write";
}

// Each broken reply must end as the listed fault. A good read right after it must still return {1,
// 0}, which shows that no bytes of the broken reply are left in the port.
TEST_F(RtuClientTest, BrokenRepliesAreDropped) {
    struct Case {
        const char* name;
        HandBehaviour behaviour;
        ModbusFault::Kind kind;
    };
    const Case cases[] = {
        {"bad CRC", {.corrupt_crc = true}, ModbusFault::Kind::Protocol},
        {"another slave id", {.reply_as_slave = 2}, ModbusFault::Kind::Protocol},
        {"another function",
         {.rewrite = [](std::vector<uint8_t>& r) { r[1] = 0x04; }},
         ModbusFault::Kind::Protocol},
        {"wrong byte count",
         {.rewrite =
              [](std::vector<uint8_t>& r) {
                  // Sets the byte count to 2, strips the CRC and then the second register, and
                  // appends a fresh CRC. The result is a valid one-register reply to a
                  // two-register request.
                  r[2] = 2;
                  r.resize(r.size() - 2);
                  r.resize(r.size() - 2);
                  append_modbus_crc(r);
              }},
         ModbusFault::Kind::Protocol},
        {"extra garbage after a bad frame",
         {.corrupt_crc = true,
          .rewrite = [](std::vector<uint8_t>& r) { r.insert(r.end(), 40, 0x55); }},
         ModbusFault::Kind::Protocol},
        {"truncated", {.truncate_to = 6}, ModbusFault::Kind::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hand_->set_behaviour(c.behaviour);
        // A truncated frame never completes, so it only ends at the deadline; the short deadline
        // keeps that wait brief.
        auto deadline = c.kind == ModbusFault::Kind::Timeout ? in(kRequestDeadline) : in(kAnswered);
        auto got = client_->read_holding_registers(901, 2, deadline);
        ASSERT_TRUE(std::holds_alternative<ModbusFault>(got));
        EXPECT_EQ(std::get<ModbusFault>(got).kind, c.kind) << std::get<ModbusFault>(got).describe();

        // Nothing of the broken reply is left to confuse the next request.
        hand_->set_behaviour({});
        EXPECT_EQ(values_of(client_->read_holding_registers(901, 2, in(kAnswered))),
                  (std::vector<uint16_t>{1, 0}));
    }
}

// The hand stays silent and the test feeds the reply itself in two pieces: the first 2 bytes, then
// the rest 20 ms later. The client has to keep reading until the frame is whole.
TEST_F(RtuClientTest, ReplyInPiecesIsAssembled) {
    hand_->set_behaviour({.silent = true});
    auto pending = std::async(std::launch::async,
                              [&] { return client_->read_holding_registers(0, 2, in(kAnswered)); });
    // Waits for the request first so the injected reply cannot arrive before it.
    ASSERT_TRUE(hand_->wait_for_requests(1, 2s));
    std::vector<uint8_t> reply = build_modbus_rtu_read_reply(1, 0x03, std::vector<uint16_t>{7, 8});
    sim_.link().inject({reply.begin(), reply.begin() + 2});
    wait_for_writes(sim_.link(), 1);
    usleep(20000);
    sim_.link().inject({reply.begin() + 2, reply.end()});
    EXPECT_EQ(values_of(pending.get()), (std::vector<uint16_t>{7, 8}));
}

TEST_F(RtuClientTest, RefusedCountsSendNothing) {
    const std::vector<uint16_t> none;
    // 124 registers is one more than the largest write. Together with counts of 0 and 126 for
    // reads, every one must be refused without going on the wire.
    const std::vector<uint16_t> too_many(124, 1);
    std::vector<RegistersOutcome> refused;
    refused.push_back(client_->read_holding_registers(0, 0, in(kAnswered)));
    refused.push_back(client_->read_holding_registers(0, 126, in(kAnswered)));
    refused.push_back(client_->read_input_registers(0, 0, in(kAnswered)));
    refused.push_back(client_->read_input_registers(0, 126, in(kAnswered)));
    for (const auto* values : {&none, &too_many}) {
        auto w = client_->write_multiple_registers(0, *values, in(kAnswered));
        ASSERT_TRUE(w.has_value());
        refused.push_back(*w);
    }
    for (const auto& r : refused) {
        ASSERT_TRUE(is_fault(r, ModbusFault::Kind::Protocol));
        EXPECT_NE(std::get<ModbusFault>(r).detail.find("refused"), std::string::npos);
    }

    // One request that is sent: the hand sees it alone, and nothing before it.
    EXPECT_EQ(values_of(client_->read_holding_registers(901, 1, in(kAnswered))),
              std::vector<uint16_t>{1});
    EXPECT_EQ(hand_->requests().size(), 1u);
    // 8 bytes is one read request: slave, function, 2 address bytes, 2 count bytes and 2 CRC
    // bytes. None of the refused requests wrote anything.
    EXPECT_EQ(sim_.link().bytes_received(), 8u);
}

TEST_F(RtuClientTest, DeadlineAlreadyPassedSendsNothing) {
    // A deadline already in the past yields a Timeout without sending; the byte count below
    // confirms that only the later read went out.
    auto got = client_->read_holding_registers(901, 1, Clock::now() - 1ms);
    EXPECT_TRUE(is_fault(got, ModbusFault::Kind::Timeout));
    EXPECT_EQ(values_of(client_->read_holding_registers(901, 1, in(kAnswered))),
              std::vector<uint16_t>{1});
    EXPECT_EQ(sim_.link().bytes_received(), 8u);
}

TEST_F(RtuClientTest, SetSlaveAddressesAnotherHandOnTheBus) {
    // A second hand at 0x7E with type 13 shares the bus. Each hand answers only its own slave id,
    // so each sees exactly one request.
    sim::SimHand& other = sim_.add_hand(0x7E, HandProfile::for_hardware_type(13));
    client_->set_slave(0x7E);
    EXPECT_EQ(client_->slave(), 0x7E);
    EXPECT_EQ(values_of(client_->read_holding_registers(901, 1, in(kAnswered))),
              std::vector<uint16_t>{other.profile().sku_code});
    client_->set_slave(1);
    EXPECT_EQ(values_of(client_->read_holding_registers(901, 1, in(kAnswered))),
              std::vector<uint16_t>{hand_->profile().sku_code});
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(hand_->requests().size(), 1u);
}

// After disconnect, reads and writes fail at once with Transport(disconnected) instead of waiting
// out their deadline. Reconnecting works because the port has been released.
TEST_F(RtuClientTest, DisconnectEndsRequestsAndFreesThePort) {
    ASSERT_TRUE(client_->disconnect().ok());
    EXPECT_FALSE(client_->connected());
    auto got = client_->read_holding_registers(901, 1, in(kAnswered));
    ASSERT_TRUE(is_fault(got, ModbusFault::Kind::Transport));
    EXPECT_EQ(std::get<ModbusFault>(got).describe(), "Transport(disconnected)");
    auto write = client_->write_single_register(904, 1, in(kAnswered));
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->describe(), "Transport(disconnected)");
    EXPECT_TRUE(client_->disconnect().ok()) << "a second disconnect succeeds at once";

    auto again = connect(false);
    ASSERT_NE(again, nullptr) << "the port is free again";
    EXPECT_EQ(values_of(again->read_holding_registers(901, 1, in(kAnswered))),
              std::vector<uint16_t>{1});
}

TEST_F(RtuClientTest, DrainOnFlushStillRoundTrips) {
    // Frees the fixture's port before opening the same path again with draining at flush.
    client_.reset();
    auto draining = connect(true);
    ASSERT_NE(draining, nullptr);
    EXPECT_TRUE(draining->drain_on_flush());
    EXPECT_EQ(values_of(draining->read_input_registers(2000, 24, in(kAnswered))).size(), 24u);
    EXPECT_EQ(draining->write_single_register(905, 0, in(kAnswered)), std::nullopt);
    EXPECT_TRUE(draining->disconnect().ok());
}

}  // namespace
}  // namespace velmo
