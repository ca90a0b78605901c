// Slave requests over the master's character device while the process-data
// loop runs: the master serves them only inside the loop's cycles, so each
// runs on a thread of its own while the loop keeps cycling; a stop, the end of
// the handle's context or the request's bound ends a waiting request (a close
// only lets go of the handle), and the next one waits until the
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
        bus_.set_foe_pace({});  // a stalled FoE write answers
        if (h_ != nullptr) close_device_handler(h_, 4);
        ec::set_request_timings_for_tests(std::nullopt);
        reset_process_state();
    }
    static void reset_process_state() {
        sdo_entry_map().reset();
        set_sdo_upload_callback(nullptr);
        set_sdo_download_callback(nullptr);
    }

    void start_loop(uint16_t assign_activate = 0, uint32_t cycle_ns = kCycleNs) {
        const uint16_t positions[] = {0};
        ethercat_start_loop(h_, positions, 1, assign_activate, cycle_ns, 0, 0, 0);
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

TEST_F(RequestThreads, ClosingTheHandleLeavesARequestInProgressToItsAnswer) {
    DeviceHandler* h = h_;
    CDeviceInfo* info = nullptr;
    std::thread asker = held_request([&] { info = velmo_get_device_info(h, 0); });
    // The close only lets go of the handle: the request in progress keeps the
    // context, and with it the loop, until the master has answered it.
    close_device_handler(h_, 4);
    h_ = nullptr;
    EXPECT_TRUE(bus_.active());
    bus_.hold_device_requests(false);
    asker.join();
    EXPECT_NE(info, nullptr);
    free_device_info(info);
    // Then the context goes, and its loop stops with it.
    EXPECT_TRUE(eventually([&] { return !bus_.active(); }));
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

// A FoE write the master paces as a real one does, scaled so the suite stays
// fast. In the field a 132 KiB file through a 128-byte transmit mailbox (the
// receive mailbox 1024) is 1166 packets of three steps at a 10 ms tick: 35 s
// against a 30 s base. Here the same proportion: a 1 ms tick, 117 packets
// (351 ms) against a 300 ms base, with a loop of 100 µs (faster than the tick,
// as a 1 ms loop is in the field) or none. Such a write completes; one whose
// slave stops acknowledging is given up at the bound and reported as a failed
// download. (A loop slower than the tick is left to the bound's own table: here
// a loaded machine's loop would set the pace.)
constexpr std::chrono::milliseconds kScaledTick{1};
constexpr std::chrono::milliseconds kScaledBase{300};

TEST_F(RequestThreads, AFoeWriteAtTheMastersPaceCompletesAndAStalledOneIsReported) {
    constexpr uint64_t kPackets = 117;
    constexpr size_t kFileSize = 116 * (kPackets - 1);  // the last packet ends the file, empty
    struct Case {
        const char* what;
        uint32_t cycle_ns;  // 0: no loop, the master's own thread
        std::optional<uint64_t> stall_after;
        uint64_t bound_ms;  // 300 + 117 packets × 6 × max(cycle, tick)
        std::string want;
    } cases[] = {
        {"a loop faster than the tick", 100'000, std::nullopt, 1002, "ok"},
        {"no loop: the master's own thread at its tick", 0, std::nullopt, 1002, "ok"},
        {"the slave stops acknowledging", 100'000, 10, 1002,
         "EtherCAT FoE write to slave 0 timed out after 1002 ms"},
    };
    const std::string path = ::testing::TempDir() + "/velmo_foe_paced.bin";
    std::ofstream(path) << std::string(kFileSize, 'x');
    bus_.with_slave(0, [](sim::EcSimSlave& s) {
        s.rx_mailbox_size = 1024;
        s.tx_mailbox_size = 128;
    });
    ec::RequestTimings t;
    t.foe_base = kScaledBase;
    t.kernel_tick = kScaledTick;
    ec::set_request_timings_for_tests(t);
    ECMaster* master = ethercat_master_of(h_->inner->ctx).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus_.set_foe_pace({3, kScaledTick, c.stall_after});
        if (c.cycle_ns != 0) start_loop(0, c.cycle_ns);
        const uint64_t moved_before = bus_.foe_packets_moved();
        testing::LogCapture logs;
        Status written = master->start_dfu(0, 0, path);
        EXPECT_EQ(written.ok() ? "ok" : written.error().message(), c.want);
        EXPECT_TRUE(logs.contains(
            Level::Debug, fmt::format("EtherCAT FoE write of {} bytes to slave 0: {} packets "
                                      "(transmit mailbox 128), waiting at most {} ms",
                                      kFileSize, kPackets, c.bound_ms)));
        EXPECT_TRUE(logs.contains(Level::Info, "ready to write FOE file, may take a while..."));
        if (written.ok()) {
            EXPECT_EQ(bus_.foe_packets_moved() - moved_before, kPackets);
            EXPECT_TRUE(logs.contains(Level::Info, "FOE file write completed"));
            EXPECT_TRUE(logs.messages(Level::Error).empty());
        } else {
            // The download ends where it stopped: its last line is the one before the write.
            EXPECT_FALSE(logs.contains(Level::Info, "FOE file write completed"));
            EXPECT_TRUE(logs.messages(Level::Error).empty());
            EXPECT_EQ(bus_.foe_packets_moved() - moved_before, c.stall_after.value_or(kPackets));
            EXPECT_EQ(bus_.foe_writes_stalled(), 1);
            // The slave's late failure answers nothing; the next request is served.
            bus_.set_foe_pace({});
            ASSERT_TRUE(eventually([&] { return !master->device_requests->runner().busy(); }));
            auto sku = sdo_upload(0, 0x8000, 1);
            EXPECT_TRUE(sku.ok()) << error_of(sku);
            EXPECT_TRUE(logs.messages(Level::Error).empty());
        }
        if (c.cycle_ns != 0) ethercat_stop_loop(h_);
    }
    // Only the writes that completed reached the hand.
    const size_t files = bus_.with_slave(0, [](sim::EcSimSlave& s) { return s.foe_files.size(); });
    EXPECT_EQ(files, 1u);  // one name, written twice
    EXPECT_EQ(bus_.count(EcRequest::FoeWrite), 2u);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace velmo
