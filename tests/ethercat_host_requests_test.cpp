// Requests through the process-data bridge as hosts make them, through the C
// exports on the simulated master: a finger command reported as failed never
// reaches the hand later, and two handles on one bus, used from two threads,
// each get the answers to their own requests. Run under ThreadSanitizer with
// the other concurrency tests.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ethercat/ec_bridge.h"
#include "log_capture.h"
#include "qz_velmo_sdk.h"
#include "sim/ec_sim_port.h"

namespace velmo {
namespace {

using Level = log::Level;
using Six = std::array<uint16_t, 6>;

constexpr uint32_t kCycleNs = 1'000'000;
constexpr uint16_t kPositions[] = {0};
constexpr Six kDurations{100, 100, 100, 100, 100, 100};
constexpr const char* kCommandFailed = "EtherCAT finger command to slave 0 failed: ";

Six all(uint16_t v) {
    Six six;
    six.fill(v);
    return six;
}

// A blocking call that stays off the bus: it returns once every setter the
// host queued on the handle before it has run.
void wait_for_setters(DeviceHandler* h) {
    (void)velmo_get_touch_vendor(h, 0);
}

// The warn lines that report a finger command the hand never received.
std::vector<std::string> failed_commands(const testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.messages(Level::Warn))
        if (line.rfind(kCommandFailed, 0) == 0) out.push_back(line);
    return out;
}

// What the hand's six-finger command entry (0x7000:2) received, value by value.
std::vector<Six> commanded(sim::EcSimMaster& master) {
    return master.with_slave(0, [](sim::EcSimSlave& s) {
        std::vector<Six> out;
        for (const auto& bytes : s.received[{0x7000, 2}]) {
            Six six{};
            for (size_t f = 0; f < six.size() && 2 * f + 1 < bytes.size(); ++f)
                six[f] = static_cast<uint16_t>(bytes[2 * f] | bytes[2 * f + 1] << 8);
            out.push_back(six);
        }
        return out;
    });
}

class HostRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        ec::slave_state_map().reset();
        handle_ = init_device_handler(4, 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { close_device_handler(handle_, 4); }

    sim::EcSimMaster& master() { return factory_.master(); }
    void start_loop() { ethercat_start_loop(handle_, kPositions, 1, 0, kCycleNs, 0, 0, 0); }
    // Waits until the loop has exchanged `cycles` more frames (bounded).
    void let_cycles_pass(size_t cycles) {
        const size_t target = master().count(sim::EcRequest::Send) + cycles;
        for (int i = 0; i < 5000 && master().count(sim::EcRequest::Send) < target; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(master().count(sim::EcRequest::Send), target);
    }

    sim::SimMasterFactory factory_;
    DeviceHandler* handle_ = nullptr;
};

// The command's wait ended without an answer; whatever made it fail then goes
// away, and the loop must not carry the command out after all.
TEST_F(HostRequests, ACommandReportedFailedNeverMovesTheHandLater) {
    struct Case {
        const char* name;
        std::function<void()> fail_then_command;  // ends once the command has failed
        std::function<void()> recover;
    };
    auto command_777 = [](DeviceHandler* h) {
        velmo_set_finger_positions_and_durations(h, 0, all(777).data(), kDurations.data(), 6);
        wait_for_setters(h);
    };
    const Case cases[] = {
        {"the loop was stopped",
         [&] {
             ethercat_stop_loop(handle_);
             command_777(handle_);
         },
         [&] { start_loop(); }},
        {"the handle that sent it is closed",
         [&] {
             ethercat_stop_loop(handle_);
             DeviceHandler* other = init_device_handler(4, 0);
             ASSERT_NE(other, nullptr);
             command_777(other);
             close_device_handler(other, 4);
         },
         [&] { start_loop(); }},
        {"the bus left OP for longer than the wait",
         [&] {
             master().set_stay_preop(true);
             command_777(handle_);
         },
         [&] { master().set_stay_preop(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_loop();
        let_cycles_pass(3);
        testing::LogCapture log(static_cast<uint8_t>(Level::Warn));
        c.fail_then_command();
        EXPECT_EQ(failed_commands(log).size(), 1u);  // the host's only trace of the failure
        c.recover();
        let_cycles_pass(20);  // nothing else is posted meanwhile
        for (const Six& six : commanded(master())) EXPECT_NE(six, all(777));
        CMotorStatusData* status = velmo_get_motor_status(handle_, 0);
        ASSERT_NE(status, nullptr);
        EXPECT_NE(status->positions[0], 777);
        free_motor_status_data(status);
        ethercat_stop_loop(handle_);
    }
}

// Both handles post for slave 0 of one bus as fast as they can: each request
// is answered by the loop serving that very request, or fails as replaced.
TEST_F(HostRequests, TwoHandlesOnOneBusEachGetTheirOwnAnswers) {
    start_loop();
    let_cycles_pass(3);
    DeviceHandler* other = init_device_handler(4, 0);
    ASSERT_NE(other, nullptr);
    testing::LogCapture log(static_cast<uint8_t>(Level::Warn));

    constexpr uint16_t kFirst = 1000;
    constexpr int kCommands = 300;
    std::atomic<bool> commanding{true};
    std::atomic<int> status_reads{0};
    std::thread reader([&] {
        while (commanding) {
            CMotorStatusData* s = velmo_get_motor_status(handle_, 0);
            if (s != nullptr) ++status_reads;
            free_motor_status_data(s);
        }
    });
    std::thread commander([&] {
        for (int i = 0; i < kCommands; ++i) {
            const Six target = all(static_cast<uint16_t>(kFirst + i));
            velmo_set_finger_positions_and_durations(other, 0, target.data(), kDurations.data(), 6);
            wait_for_setters(other);
        }
        commanding = false;
    });
    commander.join();
    reader.join();
    close_device_handler(other, 4);

    // A command counts as done only when the hand received it; every other one
    // was reported, and only as replaced.
    std::set<uint16_t> received;
    for (const Six& six : commanded(master())) received.insert(six[0]);
    std::set<uint16_t> reported;
    for (const std::string& line : failed_commands(log)) {
        EXPECT_NE(line.find("EtherCAT request replaced by a newer one for slave 0"),
                  std::string::npos)
            << line;
        const size_t at = line.find("multi_finger_param1: [");
        ASSERT_NE(at, std::string::npos) << line;
        reported.insert(static_cast<uint16_t>(std::stoi(line.substr(at + 22))));
    }
    for (int i = 0; i < kCommands; ++i) {
        const auto value = static_cast<uint16_t>(kFirst + i);
        EXPECT_NE(received.count(value) + reported.count(value), 0u)
            << "command " << value << " neither reached the hand nor was reported";
        EXPECT_FALSE(received.count(value) && reported.count(value))
            << "command " << value << " reached the hand but was reported failed";
    }
    EXPECT_GT(status_reads.load(), 0);
    ethercat_stop_loop(handle_);
}

}  // namespace
}  // namespace velmo
