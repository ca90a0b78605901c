// The request bridge against a simulated master whose slaves are set up and
// activated: what each request kind reads from or writes into the process
// image, the mapping checks, the texts, and the bounded waits.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ethercat/ec_bridge.h"
#include "ethercat/ec_pdo_setup.h"
#include "log_capture.h"
#include "sim/ec_sim_port.h"

namespace velmo {
namespace {

using ec::ECFingerCtrl;
using ec::RegisteredPdoEntry;
using Bytes = std::vector<uint8_t>;

// Folds a result into one string, "ok" or its error text, so each case compares a single value.
std::string error_of(const Result<Bytes>& r) {
    return r.ok() ? "ok" : r.error().message();
}

// The bit length is eight per byte, narrowed to uint8_t as the simulator entry expects.
sim::EcSimPdoEntry entry(uint16_t index, uint8_t sub, size_t size) {
    return sim::EcSimPdoEntry{index, sub, static_cast<uint8_t>(size * 8), size, "entry"};
}

// A hand whose 0x6010 object has entries of the given sizes; the values count up.
sim::EcSimSlave touch_slave(std::vector<size_t> sizes) {
    // Starts from the hardware type 10 hand and appends 0x6010 entries at subindex 1 and up. The
    // fill value keeps counting across entries, so sizes {10, 10, 10, 20, 10} hold bytes 1 to 60
    // in order.
    sim::EcSimSlave s = sim::hand_slave(sim::HandProfile::for_hardware_type(10));
    uint8_t value = 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const auto sub = static_cast<uint8_t>(i + 1);
        s.tx_pdo.entries.push_back(entry(0x6010, sub, sizes[i]));
        Bytes bytes(sizes[i]);
        for (uint8_t& b : bytes) b = value++;
        s.pdo_values[{0x6010, sub}] = bytes;
    }
    return s;
}

// One slave at position 0, configured, activated and with one receive done.
class Bridge : public ::testing::Test {
  protected:
    // Order matters: the process-wide state map is reset so no request from an earlier test
    // lingers. The slave is added before the port exists, and PDOs are registered for position 0
    // before activation. One receive then fills the domain image before any serve.
    void start(sim::EcSimSlave slave) {
        ec::slave_state_map().reset();
        sim_->add_slave(std::move(slave));
        port_ = sim::make_sim_port(sim_, std::make_shared<std::atomic<int>>(0));
        domain_ = port_->create_domain().value();
        const std::vector<uint16_t> positions{0};
        pdos_ = ec::register_slave_pdos(*port_, positions, domain_, {}).value();
        ASSERT_TRUE(port_->activate().ok());
        ASSERT_TRUE(port_->receive().ok());
    }
    // One bridge pass over slave 0 with its registered entries: it serves whatever request is
    // pending against the current image.
    void serve() { ASSERT_TRUE(ec::process_slave_pdo(*port_, domain_, 0, entries()).ok()); }
    const std::vector<RegisteredPdoEntry>& entries() { return pdos_.at(0).entries; }
    // Searches by index and subindex and throws when the entry is absent, so a wrong key fails the
    // test instead of reading a stray offset.
    const RegisteredPdoEntry& registered(uint16_t index, uint8_t sub) {
        for (const auto& e : entries())
            if (e.index == index && e.subindex == sub) return e;
        throw std::out_of_range("entry");
    }
    std::span<uint8_t> image() { return port_->domain_image(domain_).value(); }
    // Copies size bytes from the entry's byte offset in the live domain image.
    Bytes image_bytes(uint16_t index, uint8_t sub, size_t size) {
        const auto& e = registered(index, sub);
        return Bytes(image().begin() + e.byte_offset, image().begin() + e.byte_offset + size);
    }
    // Polling hands the result over, so a second take sees "no result". Calling this while a
    // request is still pending takes value() of an empty result.
    Result<Bytes> take() { return ec::poll_operation_result(0).value(); }

    // Loop tests replace this before each start, so slaves from an earlier case are not added next
    // to the new one.
    std::shared_ptr<sim::EcSimMaster> sim_ = std::make_shared<sim::EcSimMaster>();
    std::unique_ptr<ec::EcMasterPort> port_;
    ec::DomainId domain_ = 0;
    ec::SlavePdoMap pdos_;
};

TEST_F(Bridge, ATouchStatusReadJoinsTheFirstFiveEntriesOf0x6010) {
    struct Case {
        std::vector<size_t> sizes;
        const char* why;
    };
    // The read is 10 + 10 + 10 + 20 + 10 = 60 bytes whether or not a sixth entry exists; its first
    // byte is 1 and its last is 60.
    for (const Case& c : {Case{{10, 10, 10, 20, 10}, "the capacitive layout"},
                          Case{{10, 10, 10, 20, 10, 8}, "an extra entry is not read"}}) {
        SCOPED_TRACE(c.why);
        sim_ = std::make_shared<sim::EcSimMaster>();
        start(touch_slave(c.sizes));
        ec::request_touch_stat_read(0);
        serve();
        Result<Bytes> r = take();
        ASSERT_TRUE(r.ok()) << error_of(r);
        ASSERT_EQ(r->size(), 60u);
        EXPECT_EQ((*r)[0], 1);
        EXPECT_EQ((*r)[59], 60);
    }
}

// Positions sit as 16-bit little-endian values from offset 0, so the sixth, 600, starts at byte 10
// and its low byte is checked.
TEST_F(Bridge, AMotorStatusReadGivesThe48ByteImage) {
    auto profile = sim::HandProfile::for_hardware_type(10);
    profile.positions = {100, 200, 300, 400, 500, 600};
    start(sim::hand_slave(profile));
    ec::request_motor_stat_read(0);
    serve();
    Result<Bytes> r = take();
    ASSERT_TRUE(r.ok()) << error_of(r);
    ASSERT_EQ(r->size(), 48u);
    EXPECT_EQ((*r)[0], 100);
    EXPECT_EQ((*r)[10], static_cast<uint8_t>(600 & 0xFF));
}

// Each text names the index, the request kind, what was found and what was expected. Modulus
// expects 7 entries and 194 bytes but finds 5 and 60. An empty 0x6010 gets its own text, and a
// last entry of 12 bytes makes 62 instead of 60.
TEST_F(Bridge, MappingMismatchesCompleteWithTheirTexts) {
    struct Case {
        std::vector<size_t> touch_sizes;
        uint64_t (*post)(uint8_t);
        std::string error;
    };
    const Case cases[] = {
        {{10, 10, 10, 20, 10},
         ec::request_touch_modulus_read,
         "PDO mapping mismatch for idx 0x6010 (touch_modulus): have 5 entries/60 bytes, expect 7 "
         "entries/194 bytes, slave 0"},
        {{},
         ec::request_touch_stat_read,
         "No PDO entries with idx 0x6010 (touch_status), expected 5 entries and 60 bytes, slave 0"},
        {{10, 10, 10, 20, 12},
         ec::request_touch_stat_read,
         "PDO mapping mismatch for idx 0x6010 (touch_status): have 5 entries/62 bytes, expect 5 "
         "entries/60 bytes, slave 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        sim_ = std::make_shared<sim::EcSimMaster>();
        start(touch_slave(c.touch_sizes));
        c.post(0);
        serve();
        EXPECT_EQ(error_of(take()), c.error);
    }
}

TEST_F(Bridge, AWriteWithoutItsObjectOrWithTooFewEntriesFails) {
    sim::EcSimSlave slave = sim::hand_slave(sim::HandProfile::for_hardware_type(10));
    // Cutting the receive mapping to five entries leaves 0x7010 with two subindices. A
    // single-finger write needs three, so the request completes with a mismatch instead of
    // writing.
    slave.rx_pdo.entries.resize(5);  // 0x7000:1..3, 0x7010:1..2
    start(slave);

    ECFingerCtrl current;
    current.single_finger_ctrl_mode = ec::kModeCurrent;
    ec::request_motor_ctrl_param(0, current, 3);
    serve();
    EXPECT_EQ(error_of(take()),
              "PDO mapping mismatch for write idx 0x7010 (write): have 2 entries/2 bytes, expect "
              "3 entries, slave 0");
}

TEST_F(Bridge, ASingleFingerSpeedWritesThreeEntriesAndLeavesTheFourth) {
    start(sim::hand_slave(sim::HandProfile::for_hardware_type(10)));
    // Subindex 4 is pre-filled with 0xEE so the test can show the speed write never touches it.
    std::fill_n(image().begin() + registered(0x7010, 4).byte_offset, 2, 0xEE);
    ECFingerCtrl speed;
    speed.single_finger_ctrl_mode = ec::kModeSpeed;
    speed.single_finger_id = 2;
    // -300 as a 16-bit value is 0xFED4, stored low byte first as {0xD4, 0xFE} at subindex 3.
    speed.single_finger_param1 = static_cast<uint16_t>(-300);
    ec::request_motor_ctrl_param(0, speed, 3);
    serve();
    Result<Bytes> r = take();
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(image_bytes(0x7010, 1, 1), Bytes{3});
    EXPECT_EQ(image_bytes(0x7010, 2, 1), Bytes{2});
    EXPECT_EQ(image_bytes(0x7010, 3, 2), (Bytes{0xD4, 0xFE}));
    EXPECT_EQ(image_bytes(0x7010, 4, 2), (Bytes{0xEE, 0xEE}));
}

TEST_F(Bridge, ASixFingerSpeedLeavesTheSecondSet) {
    start(sim::hand_slave(sim::HandProfile::for_hardware_type(10)));
    // The second parameter set is pre-filled with 0xEE. The six speeds go to 0x7000:2 as
    // little-endian 16-bit values, with 0x102 becoming {2, 1}, and subindex 3 must keep its fill.
    std::fill_n(image().begin() + registered(0x7000, 3).byte_offset, 12, 0xEE);
    ECFingerCtrl speeds;
    speeds.multi_finger_ctrl_mode = ec::kModeSpeed;
    speeds.multi_finger_param1 = {1, 2, 3, 4, 5, 0x102};
    ec::request_motor_ctrl_param(0, speeds, 2);
    serve();
    ASSERT_TRUE(take().ok());
    EXPECT_EQ(image_bytes(0x7000, 1, 2), (Bytes{3, 0}));
    EXPECT_EQ(image_bytes(0x7000, 2, 12), (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 2, 1}));
    EXPECT_EQ(image_bytes(0x7000, 3, 12), Bytes(12, 0xEE));
}

// With the map empty, polling reports no state for the slave. After start, an unserved request
// polls as empty (pending). After serve, the first take returns the result and the second reports
// "no result". A further serve does not produce the result again.
TEST_F(Bridge, ResultsAreTakenOnce) {
    ec::slave_state_map().reset();
    EXPECT_EQ(error_of(ec::poll_operation_result(0).value()), "no such slave state");
    start(sim::hand_slave(sim::HandProfile::for_hardware_type(10)));
    ec::request_motor_stat_read(0);
    EXPECT_FALSE(ec::poll_operation_result(0).has_value());  // pending
    serve();
    EXPECT_TRUE(take().ok());
    EXPECT_EQ(error_of(take()), "no result");
    // A completed request is not served again.
    serve();
    EXPECT_EQ(error_of(take()), "no result");
}

TEST_F(Bridge, AnEntryOutsideTheImageGivesTheKindsText) {
    start(touch_slave({10, 10, 10, 20, 10}));
    struct Case {
        uint64_t (*post)(uint8_t);
        uint16_t index;
        const char* text;
    };
    const Case cases[] = {
        {ec::request_motor_stat_read, 0x6000, "Failed to read PDO data"},
        {ec::request_touch_stat_read, 0x6010, "Failed to read Touch PDO data"},
        {ec::request_touch_modulus_read, 0x6010, "Failed to read Touch Modulus PDO data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Moves every entry of the request's index to an offset equal to the image size, so
        // reading it fails and each kind reports its own text.
        std::vector<RegisteredPdoEntry> moved = entries();
        for (auto& e : moved)
            if (e.index == c.index) e.byte_offset = static_cast<uint32_t>(image().size());
        c.post(0);
        ASSERT_TRUE(ec::process_slave_pdo(*port_, domain_, 0, moved).ok());
        EXPECT_EQ(error_of(take()), c.text);
    }
}

TEST(BridgeEntries, SliceAndWriteStayInsideTheirEntry) {
    std::vector<uint8_t> image(20, 0);
    // A 16-bit entry at offset 18 of a 20-byte image fits exactly.
    const RegisteredPdoEntry two_bytes{0x7010, 3, 16, 18, 0};
    // The palm slice comes out as 92 bytes even though its length field reads 224, so it fails on
    // the 20-byte image and fits in 100.
    const RegisteredPdoEntry palm{0x6010, 6, 224, 0, 0};  // reported cut to eight bits

    EXPECT_EQ(ec::slice_pdo_entry(image, two_bytes).value().size(), 2u);
    EXPECT_EQ(error_of(ec::slice_pdo_entry(image, palm)), "Invalid offset");  // 92 bytes
    std::vector<uint8_t> big(100);
    EXPECT_EQ(ec::slice_pdo_entry(big, palm).value().size(), 92u);

    const Bytes three{1, 2, 3};
    // Three bytes into a two-byte entry fail before anything is written, so byte 18 is still zero.
    // Offset 19 with two bytes runs one byte past the end. The exact two-byte write then lands at
    // 18 and 19.
    Status longer = ec::write_pdo_entry(image, two_bytes, three);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error().message(), "Failed to write PDO data");
    EXPECT_EQ(image[18], 0);
    const RegisteredPdoEntry past_end{0x7010, 3, 16, 19, 0};
    EXPECT_FALSE(ec::write_pdo_entry(image, past_end, Bytes{1, 2}).ok());
    EXPECT_TRUE(ec::write_pdo_entry(image, two_bytes, Bytes{7, 8}).ok());
    EXPECT_EQ(image[19], 8);
}

// Only the fields in use are printed. Multi-finger control shows its mode and both six-value
// arrays, and single-finger control shows its mode, id and two parameters. An operation state
// prints the command or the read flag that is set, then completed.
TEST(BridgeTexts, RequestsAndCommandsRenderTheirFields) {
    ECFingerCtrl six;
    six.multi_finger_ctrl_mode = 2;
    six.multi_finger_param1 = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ec::finger_ctrl_text(six),
              "ECFingerCtrl { multi_finger_ctrl_mode: 2, multi_finger_param1: [1, 2, 3, 4, 5, 6], "
              "multi_finger_param2: [0, 0, 0, 0, 0, 0] }");
    ECFingerCtrl one;
    one.single_finger_ctrl_mode = 4;
    one.single_finger_id = 5;
    one.single_finger_param1 = 7;
    ec::ECOperationState write;
    write.slave_pos = 3;
    write.motor_ctrl_param = one;
    EXPECT_EQ(ec::operation_state_text(write),
              "ECOperationState { slave_pos: 3, motor_ctrl_param: ECFingerCtrl { "
              "single_finger_ctrl_mode: 4, single_finger_id: 5, single_finger_param1: 7, "
              "single_finger_param2: 0 }, completed: false }");
    ec::ECOperationState read;
    read.slave_pos = 1;
    read.touch_modulus_read = true;
    read.completed = true;
    EXPECT_EQ(ec::operation_state_text(read),
              "ECOperationState { slave_pos: 1, touch_modulus_read: true, completed: true }");
}

TEST(BridgeWrites, WriteMapsFollowTheMode) {
    struct Case {
        uint16_t multi_mode;
        uint8_t single_mode;
        std::vector<ec::PdoKey> keys;
    };
    // Multi modes 1 and 2 write 0x7000:1 to 3, while modes 3 and 5 write only subindices 1 and 2.
    // Single mode 3 names all four 0x7010 subindices, in the map's key order.
    const Case cases[] = {
        {1, 0, {{0x7000, 1}, {0x7000, 2}, {0x7000, 3}}},
        {2, 0, {{0x7000, 1}, {0x7000, 2}, {0x7000, 3}}},
        {3, 0, {{0x7000, 1}, {0x7000, 2}}},
        {5, 0, {{0x7000, 1}, {0x7000, 2}}},
        {0, 3, {{0x7010, 1}, {0x7010, 2}, {0x7010, 3}, {0x7010, 4}}},
    };
    for (const Case& c : cases) {
        ECFingerCtrl ctrl;
        ctrl.multi_finger_ctrl_mode = c.multi_mode;
        ctrl.single_finger_ctrl_mode = c.single_mode;
        std::vector<ec::PdoKey> keys;
        for (const auto& [key, bytes] : ec::finger_ctrl_write_map(ctrl)) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.multi_mode << "/" << int(c.single_mode);
    }
}

// --- Waits ---

class BridgeWait : public ::testing::Test {
  protected:
    // The state map is shared by the whole process, so each test starts and ends with it empty.
    void SetUp() override { ec::slave_state_map().reset(); }
    // Ending the loop for position 9 before the reset releases the served mark and wakes any
    // waiter still blocked.
    void TearDown() override {
        ec::slave_state_map().loop_ended(served_);
        ec::slave_state_map().reset();
    }
    // Marks position 9 as served by a running loop. Without this, requests for it fail at once.
    void serve_position() { ec::slave_state_map().loop_started(served_); }
    std::vector<uint16_t> served_{9};
};

TEST_F(BridgeWait, WithNoLoopARequestFailsAtOnce) {
    const uint64_t ticket = ec::request_motor_stat_read(9);
    // No loop serves 9, so the wait returns kLoopNotRunning at once despite the one-hour limit.
    EXPECT_EQ(error_of(ec::slave_state_map().wait(9, ticket, std::chrono::hours(1))),
              ec::kLoopNotRunning);
}

TEST_F(BridgeWait, AnUnservedRequestTimesOut) {
    serve_position();
    const uint64_t ticket = ec::request_motor_stat_read(9);
    EXPECT_EQ(error_of(ec::slave_state_map().wait(9, ticket, std::chrono::milliseconds(20))),
              "EtherCAT request timed out after 20 ms, slave 9");
}

TEST_F(BridgeWait, WaitersLearnOfAReplacementOrALoopsEnd) {
    serve_position();
    const uint64_t first = ec::request_motor_stat_read(9);
    Result<Bytes> replaced = Bytes{};
    std::thread waiter(
        [&] { replaced = ec::slave_state_map().wait(9, first, std::chrono::hours(1)); });
    // The sleep lets the waiter enter wait before the second request for slave 9 replaces the
    // first and wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t second = ec::request_touch_stat_read(9);
    waiter.join();
    EXPECT_EQ(error_of(replaced), "EtherCAT request replaced by a newer one for slave 9");

    Result<Bytes> ended = Bytes{};
    std::thread second_waiter(
        [&] { ended = ec::slave_state_map().wait(9, second, std::chrono::hours(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Ending the loop wakes the second waiter with kLoopNotRunning. served_ is then cleared so
    // TearDown has no loop left to end.
    ec::slave_state_map().loop_ended(served_);
    second_waiter.join();
    EXPECT_EQ(error_of(ended), ec::kLoopNotRunning);
    served_.clear();
}

TEST_F(BridgeWait, ACompletionWakesTheWaiterWithItsBytes) {
    serve_position();
    const uint64_t ticket = ec::request_motor_stat_read(9);
    Result<Bytes> got = Error("none");
    std::thread waiter([&] { got = ec::slave_state_map().wait(9, ticket, std::chrono::hours(1)); });
    // Completing with the waited ticket hands its bytes straight to the waiter.
    ec::complete_operation(9, ticket, Bytes{1, 2});
    waiter.join();
    ASSERT_TRUE(got.ok()) << error_of(got);
    EXPECT_EQ(*got, (Bytes{1, 2}));
}

// A request that got no answer must never reach the hand afterwards: not in a
// later cycle, not after the next loop start (the map outlives handles and loops).
TEST_F(BridgeWait, ARequestLeftWithoutAnAnswerIsNeverServedLater) {
    struct Case {
        const char* name;
        bool loop_runs;  // a loop serves the position when the request is posted
        std::function<Result<Bytes>(uint64_t)> end_without_answer;  // given the ticket
        // What the poster learns.
        const char* error;
    };
    auto& map = ec::slave_state_map();
    // Five ways a posted command can be left without an answer: no loop, a timeout, the loop
    // ending mid-wait, the loop ending with no waiter, and a later loop start with no waiter. Each
    // must leave nothing pending or claimable once the next loop starts.
    const Case cases[] = {
        {"no loop serves the position", false,
         [&](uint64_t t) { return map.wait(9, t, std::chrono::hours(1)); }, ec::kLoopNotRunning},
        {"the wait times out", true,
         [&](uint64_t t) { return map.wait(9, t, std::chrono::milliseconds(5)); },
         "EtherCAT request timed out after 5 ms, slave 9"},
        {"the loop ends while it waits", true,
         [&](uint64_t t) {
             std::thread end([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 map.loop_ended(served_);
             });
             Result<Bytes> r = map.wait(9, t, std::chrono::hours(1));
             end.join();
             return r;
         },
         ec::kLoopNotRunning},
        {"nobody waits, the loop ends", true,
         [&](uint64_t) {
             map.loop_ended(served_);
             return map.poll(9).value();
         },
         ec::kLoopNotRunning},
        {"nobody waits, a loop starts", false, [&](uint64_t) { return Result<Bytes>(Bytes{}); },
         "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loop_runs) serve_position();
        ECFingerCtrl move;
        move.multi_finger_ctrl_mode = ec::kModePositionDuration;
        move.multi_finger_param1.fill(777);
        const uint64_t ticket = ec::request_motor_ctrl_param(9, move, 3);
        EXPECT_EQ(error_of(c.end_without_answer(ticket)), c.error);
        // The loop is ended if it is still serving, so the serve_position that follows is a fresh
        // loop start.
        if (map.served(9)) map.loop_ended(served_);
        serve_position();  // the next loop
        // After the new loop starts, the old command is neither pending nor claimable, so the hand
        // never receives the 777 positions.
        EXPECT_FALSE(map.pending(9).has_value());
        EXPECT_FALSE(map.claim(9).has_value());
        map.loop_ended(served_);
    }
}

TEST_F(BridgeWait, OnlyTheRequestServedIsCompleted) {
    serve_position();
    const uint64_t command = ec::request_motor_ctrl_param(9, ECFingerCtrl{}, 3);
    // The status read is posted after the command and replaces it as the pending request.
    // Completing the command's ticket must not complete the read, which stays pending and
    // claimable with its own ticket.
    const uint64_t status = ec::request_motor_stat_read(9);  // lands while the command is served
    ec::complete_operation(9, command, Bytes{});
    ASSERT_EQ(ec::slave_state_map().pending(9), status);
    EXPECT_FALSE(ec::poll_operation_result(9).has_value());  // the read still waits for its bytes
    auto claim = ec::slave_state_map().claim(9);
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(claim->state().motor_stat_read);
    EXPECT_EQ(claim->ticket(), status);
}

TEST(BridgeSettings, RequestTimeoutSetting) {
    using std::chrono::milliseconds;
    testing::LogCapture log;
    struct Case {
        const char* text;
        milliseconds timeout;
        bool warned;
    };
    // Unset or empty gives 1000 without a warning. Decimal with leading zeros and 0x hex are
    // accepted from 1 to 3600000, so "0x1F4" gives 500. Zero, a sign, a suffix, overflow, leading
    // space or a bare "0x" each fall back to 1000 with exactly one warning.
    const Case cases[] = {
        {nullptr, milliseconds(1000), false}, {"", milliseconds(1000), false},
        {"250", milliseconds(250), false},    {"0250", milliseconds(250), false},
        {"0x1F4", milliseconds(500), false},  {"3600000", milliseconds(3'600'000), false},
        {"0", milliseconds(1000), true},      {"-5", milliseconds(1000), true},
        {"12ms", milliseconds(1000), true},   {"99999999999", milliseconds(1000), true},
        {" 5", milliseconds(1000), true},     {"0x", milliseconds(1000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        log.clear();
        EXPECT_EQ(ec::request_timeout_from(c.text), c.timeout);
        EXPECT_EQ(log.messages(log::Level::Warn).size(), c.warned ? 1u : 0u);
    }
    log.clear();
    (void)ec::request_timeout_from("12ms");
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "VELMO_EC_REQUEST_TIMEOUT_MS \"12ms\" is not a whole number from 1 to "
                             "3600000 (decimal, or hexadecimal after 0x); using the default 1000"));
}

TEST(BridgeSettings, SlaveIdentitySetting) {
    testing::LogCapture log;
    struct Case {
        const char* vendor;
        const char* product;
        ec::SlaveIdentity identity;
        size_t warn_lines;
    };
    const ec::SlaveIdentity d = ec::kDefaultIdentity;
    // Vendor and product are parsed separately, in decimal or hex after 0x or 0X; "0123" is 123,
    // not octal. Each bad value falls back to its own default with one warning, so two bad values
    // give two lines. An empty product falls back without a warning.
    const Case cases[] = {
        {nullptr, nullptr, d, 0},
        {"0x00000A5F", "0X10003", {0xA5F, 0x10003}, 0},
        {"0123", "4294967295", {123, 0xFFFFFFFF}, 0},  // a leading 0 is not octal
        {"0x1G", "", {d.vendor_id, d.product_code}, 1},
        {"4294967296", "0x100000000", d, 2},
        {"+5", "5 ", d, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor ? c.vendor : "(unset)");
        log.clear();
        const ec::SlaveIdentity id = ec::slave_identity_from(c.vendor, c.product);
        EXPECT_EQ(id.vendor_id, c.identity.vendor_id);
        EXPECT_EQ(id.product_code, c.identity.product_code);
        EXPECT_EQ(log.messages(log::Level::Warn).size(), c.warn_lines);
    }
    log.clear();
    (void)ec::slave_identity_from("0x1G", nullptr);
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "VELMO_EC_VENDOR_ID \"0x1G\" is not a whole number from 0x00000000 "
                             "to 0xFFFFFFFF (decimal, or hexadecimal after 0x); using the default "
                             "0x00000A5E"));
}

}  // namespace
}  // namespace velmo
