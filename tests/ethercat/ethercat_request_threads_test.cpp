// Slave requests over the master's character device while the process-data
// loop runs: the master serves them only inside the loop's cycles, so each
// runs on a thread of its own while the loop keeps cycling; a stop, a close or
// the request's bound ends a waiting request, and the next one waits until the
// master has answered the one given up on. Run under ThreadSanitizer with the
// other concurrency tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "device/device_handle.h"
#include "ethercat/ec_bridge.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_sdo.h"
#include "qz_velmo_sdk.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

using sim::EcRequest;
using Level = log::Level;
constexpr uint32_t kCycleNs = 1'000'000;

template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message();
}

// Waits for `condition` on a loaded machine: generous, and failing rather than hanging.
template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RequestThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        ec::slave_state_map().reset();
        reset_process_state();
        sim_.serve_slave_requests_through_device();
        h_ = init_device_handler(4, 0);
        ASSERT_NE(h_, nullptr);
        ethercat_setup_sdo(h_, 0);  // before the loop: the master's own thread serves it
        ASSERT_TRUE(sdo_entry_map().initialized());
    }
    void TearDown() override {
        bus_.hold_device_requests(false);
        if (h_ != nullptr) close_device_handler(h_, 4);
        ec::set_request_timings_for_tests(std::nullopt);
        reset_process_state();
    }
    static void reset_process_state() {
        sdo_entry_map().reset();
        set_sdo_upload_callback(nullptr);
        set_sdo_download_callback(nullptr);
    }

    void start_loop(uint16_t assign_activate = 0) {
        const uint16_t positions[] = {0};
        ethercat_start_loop(h_, positions, 1, assign_activate, kCycleNs, 0, 0, 0);
        ASSERT_TRUE(eventually([&] { return bus_.active() && bus_.sends() > 3; }));
    }

    // With the loop running and the device holding its requests: `ask` on a
    // thread of its own, given back once its request waits inside the master.
    std::thread held_request(std::function<void()> ask) {
        start_loop();
        bus_.hold_device_requests(true);
        std::thread asker(std::move(ask));
        EXPECT_TRUE(eventually([&] { return bus_.device_requests_waiting() == 1; }));
        return asker;
    }

    sim::SimMasterFactory sim_;
    sim::EcSimMaster& bus_ = sim_.master(0);
    DeviceHandler* h_ = nullptr;
};

TEST_F(RequestThreads, RequestsWhileTheLoopRunsCompleteWhileCyclesGoOn) {
    start_loop();
    const uint64_t before = bus_.sends();
    auto sku = sdo_upload(0, 0x8000, 1);
    ASSERT_TRUE(sku.ok()) << error_of(sku);
    EXPECT_EQ(*sku, std::vector<uint8_t>{2});
    // The device answers only after two of the loop's sends.
    EXPECT_GE(bus_.sends(), before + 2);
    set_led_enabled(h_, 0, false);
    EXPECT_FALSE(get_led_enabled(h_, 0));

    // A second set-up leaves the running slave in OP and scans again.
    bus_.clear_requests();
    testing::LogCapture logs;
    ethercat_setup_sdo(h_, 0);
    EXPECT_TRUE(logs.contains(
        Level::Info, "PREOP request for slave 0 skipped: the process-data loop is running"));
    EXPECT_EQ(bus_.count(EcRequest::RequestState), 0u);
    EXPECT_GT(bus_.count(EcRequest::SdoEntryInfo), 0u);
    EXPECT_TRUE(logs.contains(Level::Info,
                              "EtherCAT SDO setup success for slave 0, "
                              "touch_vendor: Capacitive"));
    ethercat_stop_loop(h_);
}

TEST_F(RequestThreads, AStopEndsAWaitingRequest) {
    Result<std::vector<uint8_t>> waited = Error("not run");
    std::thread asker = held_request([&] { waited = sdo_upload(0, 0x8000, 1); });
    ethercat_stop_loop(h_);
    asker.join();
    EXPECT_EQ(
        error_of(waited),
        "EtherCAT SDO upload 0x8000:01 from slave 0 ended: the process-data loop was stopped");
    // Deactivated, the master serves the request given up on; the next one follows it.
    ASSERT_TRUE(eventually([&] { return bus_.device_requests_waiting() == 0; }));
    EXPECT_TRUE(sdo_upload(0, 0x8000, 1).ok());
}

TEST_F(RequestThreads, AStopEndsAWaitingRequestOfItsOwnHandle) {
    // Long enough that only the stop can end the wait.
    ec::RequestTimings t;
    t.request = std::chrono::minutes(10);
    ec::set_request_timings_for_tests(t);
    // The request holds the handle's turn; the stop queues behind it.
    std::thread asker = held_request([&] { (void)get_led_enabled(h_, 0); });
    ethercat_stop_loop(h_);
    asker.join();
    EXPECT_FALSE(bus_.active());
}

TEST_F(RequestThreads, AStopWithoutALoopLeavesARequestInProgressAlone) {
    // No loop: the master's own thread serves the request, however slowly.
    bus_.set_upload_delay(std::chrono::milliseconds(500));
    ec::RequestRunner& runner =
        ethercat_master_of(h_->inner->ctx).value()->device_requests->runner();
    Result<std::vector<uint8_t>> read = Error("not run");
    std::thread asker([&] { read = sdo_upload(0, 0x8000, 1); });
    ASSERT_TRUE(eventually([&] { return runner.busy(); }));
    ethercat_stop_loop(h_);
    asker.join();
    EXPECT_EQ(error_of(read), "ok");
}

TEST_F(RequestThreads, ClosingTheHandleEndsAWaitingRequest) {
    Result<std::vector<uint8_t>> waited = Error("not run");
    std::thread asker = held_request([&] { waited = sdo_upload(0, 0x8000, 18); });
    close_device_handler(h_, 4);
    h_ = nullptr;
    asker.join();
    EXPECT_EQ(error_of(waited),
              "EtherCAT SDO upload 0x8000:12 from slave 0 ended: the handle was closed");
    // The closed handle's loop stopped: the request given up on is answered.
    EXPECT_TRUE(eventually([&] { return bus_.device_requests_waiting() == 0; }));
}

TEST_F(RequestThreads, ARequestPastItsBoundHoldsBackTheNextUntilTheMasterAnswers) {
    start_loop();
    ec::RequestTimings t;
    t.request = std::chrono::milliseconds(100);
    ec::set_request_timings_for_tests(t);
    bus_.hold_device_requests(true);
    EXPECT_EQ(error_of(sdo_download(0, 0x8000, 2, {0})),
              "EtherCAT SDO download 0x8000:02 to slave 0 timed out after 100 ms");
    EXPECT_EQ(error_of(sdo_upload(0, 0x8000, 2)),
              "EtherCAT SDO upload 0x8000:02 from slave 0 not made: an earlier request is still "
              "waiting for the master after 100 ms");
    // The master answers in the loop's next cycles; then the next request is made.
    ec::set_request_timings_for_tests(std::nullopt);
    bus_.hold_device_requests(false);
    auto led = sdo_upload(0, 0x8000, 2);
    ASSERT_TRUE(led.ok()) << error_of(led);
    EXPECT_EQ(*led, std::vector<uint8_t>{0});  // the download given up on did reach the hand
    ethercat_stop_loop(h_);
}

// A loop ending on an error leaves the master active with nobody cycling it:
// the requests waiting for its cycles fail at once with the reason.
TEST_F(RequestThreads, ALoopEndingOnAnErrorEndsTheRequestsWaitingForIt) {
    Result<std::vector<uint8_t>> waited = Error("not run");
    std::thread asker = held_request([&] { waited = sdo_upload(0, 0x8000, 1); });
    bus_.fail(EcRequest::Send, EIO, -1);
    asker.join();
    EXPECT_EQ(error_of(waited),
              "EtherCAT SDO upload 0x8000:01 from slave 0 ended: the process-data loop ended: "
              "Input/output error (os error 5)");
}

// A master 1.6 answers the clock calls with ENXIO while its bus has no
// reference clock: the loop cycles on, so the requests the master serves
// only inside its cycles are answered during the loss and after it.
TEST_F(RequestThreads, TheLoopCyclesThroughAReferenceClockLossAndRequestsAreServed) {
    constexpr const char* kLost =
        "EtherCAT reference clock lost: distributed-clock sync skipped until it is back";
    constexpr const char* kBack = "EtherCAT reference clock back: distributed-clock sync resumed";
    ec::RequestTimings t;
    t.request = std::chrono::seconds(5);
    ec::set_request_timings_for_tests(t);
    testing::LogCapture logs;
    start_loop(0x0300);
    ECMaster* master = ethercat_master_of(h_->inner->ctx).value();
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "back" : "lost");
        bus_.set_reference_clock(present);
        ASSERT_TRUE(eventually([&] {
            return logs.contains(present ? Level::Info : Level::Warn, present ? kBack : kLost);
        }));
        auto sku = sdo_upload(0, 0x8000, 1);
        EXPECT_TRUE(sku.ok()) << error_of(sku);
        set_led_enabled(h_, 0, present);
        EXPECT_EQ(get_led_enabled(h_, 0), present);
        EXPECT_TRUE(master->loop_alive());
    }
    ethercat_stop_loop(h_);
    size_t lost = 0;
    for (const auto& line : logs.messages(Level::Warn)) lost += line == kLost;
    EXPECT_EQ(lost, 1u);
    EXPECT_TRUE(logs.messages(Level::Error).empty());
}

// The FoE write's bound follows the loop's cycle and the slave's mailbox: four
// cycles for each mailbox-sized packet (the mailbox less 12 header bytes, 128
// bytes when the slave's record gives none), beyond the base.
TEST_F(RequestThreads, AFoeWritesBoundFollowsTheCycleAndTheMailbox) {
    struct Case {
        const char* what;
        uint16_t mailbox;
        size_t size;
        unsigned cycles_per_packet;  // the simulated master's pace
        std::chrono::milliseconds base;
        std::string want;
    } cases[] = {
        {"the record's mailbox", 256, 2440, 1000, std::chrono::milliseconds(20),
         "EtherCAT FoE write to slave 0 timed out after 64 ms"},  // 11 packets
        {"no mailbox in the record", 0, 2320, 1000, std::chrono::milliseconds(20),
         "EtherCAT FoE write to slave 0 timed out after 104 ms"},  // 21 packets of 116 bytes
        {"three cycles a packet fit", 0, 2320, 3, std::chrono::seconds(20), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ec::RequestTimings t;
        t.foe_base = c.base;
        ec::set_request_timings_for_tests(t);
        bus_.with_slave(0, [&](sim::EcSimSlave& s) { s.rx_mailbox_size = c.mailbox; });
        bus_.set_foe_cycles_per_packet(c.cycles_per_packet);
        start_loop();
        const std::string path = ::testing::TempDir() + "/velmo_foe_bound.bin";
        std::ofstream(path) << std::string(c.size, 'x');
        ECMaster* master = ethercat_master_of(h_->inner->ctx).value();
        const uint64_t sends_before = bus_.sends();
        Status written = master->start_dfu(0, 0, path);
        EXPECT_EQ(written.ok() ? "ok" : written.error().message(), c.want);
        if (written.ok()) {
            EXPECT_GE(bus_.sends() - sends_before, (c.size / 116 + 1) * 3);
        }
        // Deactivated, the master lets a write given up on go.
        ethercat_stop_loop(h_);
        ASSERT_TRUE(eventually([&] { return !master->device_requests->runner().busy(); }));
        std::remove(path.c_str());
    }
    bus_.set_foe_cycles_per_packet(0);
}

}  // namespace
}  // namespace velmo
