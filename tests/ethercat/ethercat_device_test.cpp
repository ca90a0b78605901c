// The SDO set-up, the SDO-backed settings and device information, and the
// firmware download, over the master's character device: the simulated
// master's library side lacks the slave requests (as the IgH library does),
// and its device serves them from the same bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device/device_context.h"
#include "device/device_handle.h"
#include "device/enums.h"
#include "ethercat/ec_foe.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_sdo.h"
#include "qz_velmo_sdk.h"
#include "sim/ec_sim_dictionary_fetch.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

using sim::EcRequest;
using Level = log::Level;
namespace fs = std::filesystem;

std::string error_of(const Status& s) {
    return s.ok() ? "ok" : s.error().message();
}
template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message();
}

ec::RequestTimings quick_timings() {
    ec::RequestTimings t;
    t.dictionary_poll = std::chrono::milliseconds(5);
    return t;
}

class EthercatOverDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        // The codes the other download tests of this program use (read once per process).
        ::setenv(kFoeControlCodeVariable, "0102030405060708", 1);
        ::setenv(kFoeWristCodeVariable, "A1a2A3a4A5a6A7a8", 1);
        reset_process_state();
        ec::set_request_timings_for_tests(quick_timings());
        dir_ = fs::temp_directory_path() / fmt::format("velmo_ec_device_{}", ::getpid());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        reset_process_state();
        ec::set_request_timings_for_tests(std::nullopt);
        fs::remove_all(dir_);
    }
    static void reset_process_state() {
        sdo_entry_map().reset();
        set_sdo_upload_callback(nullptr);
        set_sdo_download_callback(nullptr);
    }

    DeviceContext open_context(sim::EcSimDeviceOptions options = {}) {
        sim_.serve_slave_requests_through_device(options);
        auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::EtherCAT), 0);
        EXPECT_TRUE(ctx.ok());
        return std::move(*ctx);
    }
    std::string file(const std::string& name, size_t size = 300) {
        fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
        return p.string();
    }

    sim::SimMasterFactory sim_;
    sim::EcSimMaster& bus_ = sim_.master(0);
    fs::path dir_;
};

TEST_F(EthercatOverDevice, AHostsExportsAllReachTheHand) {
    sim_.serve_slave_requests_through_device();
    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);
    ethercat_reserve_master(h);
    ethercat_setup_sdo(h, 0);
    EXPECT_EQ(h->inner->ctx.slave(0).value()->touch_vendor, 1);
    ASSERT_EQ(bus_.count(EcRequest::RequestState), 1u);
    EXPECT_EQ(bus_.requests(EcRequest::RequestState)[0].index, 2);  // PREOP

    // A setting both ways, and the device information.
    set_led_enabled(h, 0, false);
    EXPECT_FALSE(get_led_enabled(h, 0));
    set_led_enabled(h, 0, true);
    EXPECT_TRUE(get_led_enabled(h, 0));
    EXPECT_EQ(bus_.with_slave(0, [](sim::EcSimSlave& s) { return s.entry(0x8000, 2)->value; }),
              std::vector<uint8_t>{1});
    CDeviceInfo* info = velmo_get_device_info(h, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "QZVDL2405001101");
    free_device_info(info);

    std::string path = file("hand_fw.bin", 4000);
    ethercat_start_dfu(h, 0, 1, path.c_str());
    auto files = bus_.with_slave(0, [](sim::EcSimSlave& s) { return s.foe_files; });
    ASSERT_EQ(files.count("hand_fw.bin"), 1u);
    EXPECT_EQ(files.at("hand_fw.bin").size(), 4000u);
    close_device_handler(h, 4);
}

TEST_F(EthercatOverDevice, AFoeNameNeedsRoomForItsNulBeforeTheHandIsTouched) {
    DeviceContext ctx = open_context();
    ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());
    ECMaster* master = ethercat_master_of(ctx).value();
    const std::string name31 = fmt::format("{}.bin", std::string(27, 'n'));
    ASSERT_TRUE(master->start_dfu(0, 0, file(name31)).ok());
    EXPECT_EQ(bus_.requests(EcRequest::FoeWrite).at(0).text, name31);

    bus_.clear_requests();
    const std::string name32 = fmt::format("x{}", name31);
    EXPECT_EQ(error_of(master->start_dfu(0, 0, file(name32))),
              fmt::format("FoE name can have a maximum length of 31, '{}' has 32", name32));
    EXPECT_TRUE(bus_.requests().empty());
}

TEST_F(EthercatOverDevice, AFailedFoeWriteSaysWhatTheMasterReported) {
    DeviceContext ctx = open_context();
    ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());
    bus_.fail(EcRequest::FoeWrite, EIO);
    EXPECT_EQ(error_of(ethercat_master_of(ctx).value()->start_dfu(0, 0, file("fw.bin"))),
              "EtherCAT SLAVE_FOE_WRITE request for \"fw.bin\" to slave 0 failed: Input/output "
              "error (os error 5), FoE result 12 (acknowledge error)");
}

TEST_F(EthercatOverDevice, TheSetUpWaitsForTheMasterToReadTheDictionary) {
    struct Case {
        const char* what;
        unsigned dictionary_after;  // SLAVE requests answered with an SDO count of 0
        std::string want;
    } cases[] = {
        {"read after a few polls", 4, "ok"},
        {"never read", 1'000'000,
         "EtherCAT slave 0 lists no SDO dictionary 200 ms after the set-up began (the master "
         "reads it some seconds after the slave reaches PREOP, and only from a slave with SDO "
         "information)"},
    };
    ec::RequestTimings t = quick_timings();
    t.dictionary_wait = std::chrono::milliseconds(200);
    ec::set_request_timings_for_tests(t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_process_state();
        bus_.clear_requests();
        DeviceContext ctx = open_context({.dictionary_after = c.dictionary_after});
        testing::LogCapture logs;
        EXPECT_EQ(error_of(ctx.setup_ethercat_sdo(0)), c.want);
        EXPECT_TRUE(logs.contains(Level::Info,
                                  "Waiting for the master to read the SDO dictionary of slave 0"));
        EXPECT_EQ(sdo_entry_map().initialized(), c.want == "ok");
    }
}

TEST_F(EthercatOverDevice, AnotherInterfaceVersionLeavesOnlyTheSlaveRequestsOff) {
    testing::LogCapture logs;
    DeviceContext ctx = open_context({.magic = 36});
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{"EtherCAT master 0: no SDO dictionary, SDO access, AL "
                                       "state request or FoE: unsupported EtherCAT master "
                                       "interface version 36"});
    EXPECT_EQ(error_of(ctx.setup_ethercat_sdo(0)),
              "unsupported EtherCAT master interface version 36");
    EXPECT_EQ(error_of(ethercat_master_of(ctx).value()->start_dfu(0, 0, file("fw.bin"))),
              "unsupported EtherCAT master interface version 36");
    EXPECT_TRUE(bus_.requests().empty());
    EXPECT_EQ(error_of(sdo_upload(0, 0x8000, 1)), "No SDO upload callback set");
}

// Releases 1.5.2, 1.5.3 (and the 1.5 stable branch) and 1.6 lay out the
// requests alike; every other interface is refused.
TEST_F(EthercatOverDevice, TheInterfacesOf152To16AreSpokenAndNoOther) {
    struct Case {
        uint32_t magic;
        std::string want;
    } cases[] = {
        {27, "ok"},
        {33, "ok"},
        {37, "ok"},
        {36, "unsupported EtherCAT master interface version 36"},
        {40, "unsupported EtherCAT master interface version 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magic);
        reset_process_state();
        DeviceContext ctx = open_context({.magic = c.magic});
        EXPECT_EQ(error_of(ctx.setup_ethercat_sdo(0)), c.want);
        EXPECT_EQ(error_of(ethercat_master_of(ctx).value()->start_dfu(0, 0, file("fw.bin"))),
                  c.want);
    }
}

// A 1.5 master copies the whole file into one kernel allocation: a large
// image fails there for want of memory, which the error explains.
TEST_F(EthercatOverDevice, AFoeWriteTheMasterHadNoMemoryForSaysWhy) {
    constexpr const char* kFailed =
        "EtherCAT SLAVE_FOE_WRITE request for \"fw.bin\" to slave 0 failed: Cannot allocate memory "
        "(os error 12): ";
    struct Case {
        uint32_t magic;
        std::string want;
    } cases[] = {
        {27,
         "the master (release 1.5.2) copies the whole file of 300 bytes into one kernel "
         "allocation, which failed; master 1.6 has no such limit"},
        {33,
         "the master (release 1.5.3) copies the whole file of 300 bytes into one kernel "
         "allocation, which failed; master 1.6 has no such limit"},
        {37, "the master (release 1.6) could not allocate memory for the file of 300 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magic);
        reset_process_state();
        DeviceContext ctx = open_context({.magic = c.magic});
        ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());
        bus_.fail(EcRequest::FoeWrite, ENOMEM);
        EXPECT_EQ(error_of(ethercat_master_of(ctx).value()->start_dfu(0, 0, file("fw.bin"))),
                  kFailed + c.want);
    }
}

// The master answers a missing slave, a missing object and a missing entry
// alike (EINVAL): while it re-reads the bus, a scan must not take what it
// dropped for gaps in the slave's subindices, nor replace a good dictionary.
TEST_F(EthercatOverDevice, AScanMeetingARescanFailsAndKeepsTheDictionary) {
    constexpr const char* kChanged =
        "EtherCAT dictionary of slave 0 changed during the scan (the master is reading the bus "
        "again): ";
    struct Case {
        const char* what;
        sim::EcRescan rescan;
        std::string want;
    } cases[] = {
        {"the slave list cleared", sim::EcRescan::SlavesGone,
         std::string(kChanged) +
             "the slave is no longer listed (EtherCAT SLAVE request for slave 0 failed: Invalid "
             "argument (os error 22))"},
        {"the dictionary dropped", sim::EcRescan::DictionaryDropped,
         std::string(kChanged) + "its SDO count went from 5 to 0"},
        {"the object replaced", sim::EcRescan::ObjectReplaced,
         std::string(kChanged) + "SDO position 2 holds 0x2000 instead of 0x8000"},
        {"none: a subindex the slave left out is a gap", sim::EcRescan::None, "ok"},
    };
    DeviceContext ctx = open_context();
    ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());
    const std::string led = sdo_entry_map().find(0x8000, 2).value().name;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rescan == sim::EcRescan::None)
            bus_.with_slave(0, [](sim::EcSimSlave& s) { s.dictionary[2].entries.erase(3); });
        // From the third entry asked for on: 0x8000:3 is the first the master no longer lists.
        bus_.rescan_from(EcRequest::SdoEntryInfo, 3, c.rescan);
        EXPECT_EQ(error_of(ctx.setup_ethercat_sdo(0)), c.want);
        bus_.end_rescan();
        EXPECT_EQ(sdo_entry_map().find(0x8000, 2).value().name, led);
        EXPECT_TRUE(sdo_entry_map().find(0x8010, 6).ok());  // the touch object scanned earlier
    }
    EXPECT_EQ(error_of(sdo_entry_map().find(0x8000, 3)), "SDO entry not found for 0x8000/0x3");
}

// The capacitive hand's touch object listed last, after the hand object, with
// a maximum subindex of 12 that the slave does not describe: the master asks
// for 0x8010:12, skips it and has nothing more to fetch.
void touch_object_last_without_subindex_12(sim::EcSimSlave& s) {
    std::erase_if(s.dictionary, [](const sim::EcSimObject& o) { return o.index == 0x6000; });
    sim::EcSimObject& touch = s.dictionary.back();
    ASSERT_EQ(touch.index, kTouchObject);
    ASSERT_EQ(touch.entries.rbegin()->first, 11);
    touch.described_max = 12;
    touch.entries[0].value = {12};
}

// The master lists a slave's objects before it describes them, and describes
// them one at a time, each followed by its entries one by one. A set-up (the
// first, or one after the master re-read the bus) installs the hand's objects
// only once they are described: the hand's values, never a dictionary without
// them, and a master that does not get there fails the set-up and leaves the
// dictionary as it was. Entries missing at the end of the last object are
// left out once the master has shown nothing new for the quiet time; an
// object not yet described holds the set-up however quiet the master is.
TEST_F(EthercatOverDevice, TheSetUpInstallsTheHandsObjectsOnlyOnceTheMasterDescribedThem) {
    constexpr unsigned kNever = 1'000'000;
    constexpr const char* kNotDescribed =
        "EtherCAT SDO setup failed for slave 0: EtherCAT master has not described the SDO "
        "dictionary of slave 0 within 200 ms: ";
    struct Case {
        const char* what;
        // A set-up on the whole dictionary first, then the master reads the bus again.
        bool after_rescan;
        sim::EcSimDictionaryFetch fetch;
        std::string want;                           // "ok" or the failed set-up's log line
        void (*shape)(sim::EcSimSlave&) = nullptr;  // the slave's dictionary otherwise
    } cases[] = {
        {"objects undescribed for a while", false, {.undescribed_for = 300}, "ok"},
        {"the list in fragments", false, {.fragment = 2, .undescribed_for = 100}, "ok"},
        {"entries one by one, slowly", false, {.requests_per_step = 6}, "ok"},
        {"after a rescan, undescribed for a while", true, {.undescribed_for = 300}, "ok"},
        {"after a rescan, fragments and slow entries",
         true,
         {.fragment = 1, .requests_per_step = 3},
         "ok"},
        {"never described",
         false,
         {.undescribed_for = kNever},
         std::string(kNotDescribed) + "none of its 5 listed objects is described yet"},
        {"after a rescan, never described",
         true,
         {.undescribed_for = kNever},
         std::string(kNotDescribed) + "none of its 5 listed objects is described yet"},
        // The device type (2 steps) and identity (4) are read, then 0x8000's
        // description and its entries 0 to 11.
        {"the master gives up among the hand's entries",
         false,
         {.gives_up_after = 6 + 1 + 12},
         std::string(kNotDescribed) + "0x8000:0C is not read yet (0x8000 has subindices 0 to 22)"},
        // ... and after the hand object's last entry: the touch object stays
        // undescribed, so the quiet master does not end the wait.
        {"the master gives up before the touch object",
         false,
         {.gives_up_after = 6 + 1 + 23},
         std::string(kNotDescribed) + "0x8010 (SDO position 3) is listed but not described yet"},
        {"a subindex left out at the end of the last object",
         false,
         {.requests_per_step = 2},
         "ok",
         touch_object_last_without_subindex_12},
        {"the same after a rescan, undescribed for a while",
         true,
         {.fragment = 1, .undescribed_for = 100},
         "ok",
         touch_object_last_without_subindex_12},
        {"the same, the list in fragments and entries slowly",
         false,
         {.fragment = 2, .requests_per_step = 6},
         "ok",
         touch_object_last_without_subindex_12},
        {"the last object still undescribed",
         false,
         {.gives_up_after = 6 + 1 + 23},
         std::string(kNotDescribed) + "0x8010 (SDO position 3) is listed but not described yet",
         touch_object_last_without_subindex_12},
    };
    const auto whole = bus_.with_slave(0, [](sim::EcSimSlave& s) { return s.dictionary; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_process_state();
        bus_.with_slave(0, [&](sim::EcSimSlave& s) {
            s.dictionary = whole;
            if (c.shape != nullptr) c.shape(s);
        });
        ec::RequestTimings t = quick_timings();
        t.dictionary_poll = std::chrono::milliseconds(1);
        t.dictionary_described = std::chrono::milliseconds(c.want == "ok" ? 60'000 : 200);
        // A quiet time of 10 ms per exchange, well within the failing rows' bound.
        t.dictionary_answer = std::chrono::milliseconds(2);
        t.kernel_tick = std::chrono::milliseconds(1);
        ec::set_request_timings_for_tests(t);
        sim_.serve_slave_requests_through_device();
        DeviceHandler* h = init_device_handler(4, 0);
        ASSERT_NE(h, nullptr);
        SlaveEntry& entry = *h->inner->ctx.slave(0).value();
        if (c.after_rescan) {
            bus_.complete_dictionary(0);
            ethercat_setup_sdo(h, 0);
            EXPECT_EQ(entry.touch_vendor, 1);
            entry.touch_vendor = 0;
        }
        bus_.fetch_dictionary(0, c.fetch);
        testing::LogCapture logs;
        ethercat_setup_sdo(h, 0);
        EXPECT_EQ(logs.messages(Level::Error),
                  c.want == "ok" ? std::vector<std::string>{} : std::vector<std::string>{c.want});

        // Set up: the hand's touch kind and its LED switch. Failed: what a
        // rescan's set-up had before stays, and a first one has nothing.
        const bool hand_known = c.want == "ok" || c.after_rescan;
        EXPECT_EQ(entry.touch_vendor, c.want == "ok" ? 1 : 0);
        EXPECT_EQ(sdo_entry_map().find(0x8000, 2).ok(), hand_known);
        bus_.clear_requests();
        set_led_enabled(h, 0, false);
        (void)get_led_enabled(h, 0);  // after the setter's turn
        auto downloads = bus_.requests(EcRequest::SdoDownload);
        EXPECT_EQ(downloads.size(), hand_known ? 1u : 0u);
        if (hand_known && downloads.size() == 1) {
            EXPECT_EQ(downloads[0].index, 0x8000);
            EXPECT_EQ(downloads[0].subindex, 2);
            EXPECT_EQ(downloads[0].data, std::vector<uint8_t>{0});
        }
        close_device_handler(h, 4);
    }
    bus_.with_slave(0, [&](sim::EcSimSlave& s) { s.dictionary = whole; });
}

// A missing entry is a gap the slave left only once the master has gone past
// it; the gap is then no reason to wait.
TEST_F(EthercatOverDevice, AGapTheMasterWentPastIsLeftOut) {
    bus_.with_slave(0, [](sim::EcSimSlave& s) { s.dictionary[2].entries.erase(5); });
    bus_.fetch_dictionary(0, {.requests_per_step = 2, .undescribed_for = 50});
    DeviceContext ctx = open_context();
    ASSERT_EQ(error_of(ctx.setup_ethercat_sdo(0)), "ok");
    EXPECT_EQ(error_of(sdo_entry_map().find(0x8000, 5)), "SDO entry not found for 0x8000/0x5");
    EXPECT_TRUE(sdo_entry_map().find(0x8000, 22).ok());
    EXPECT_TRUE(sdo_entry_name_matches(kTouchObject, 6, "touch_vendor"));
}

// The master's fetch ends with a subindex the slave left out at the end of
// the last listed object, and nothing marks the end: once the master has shown
// nothing new for the quiet time (two exchanges here: the subindex, and a next
// object there is none of) the set-up installs what it read, and the touch
// sensors' entries serve.
TEST_F(EthercatOverDevice, ASubindexLeftOutAtTheEndOfTheLastObjectIsAbsentOnceTheMasterIsQuiet) {
    bus_.with_slave(0, touch_object_last_without_subindex_12);
    bus_.fetch_dictionary(0, {.requests_per_step = 2, .undescribed_for = 20});
    ec::RequestTimings t = quick_timings();
    t.dictionary_described = std::chrono::milliseconds(5'000);
    t.dictionary_answer = std::chrono::milliseconds(50);
    t.kernel_tick = std::chrono::milliseconds(1);
    ec::set_request_timings_for_tests(t);
    // 2 × (50 ms + 3 × 1 ms) per exchange, two exchanges.
    const std::chrono::milliseconds quiet(2 * 106);
    sim_.serve_slave_requests_through_device();
    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);

    testing::LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    ethercat_setup_sdo(h, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - began, quiet);
    EXPECT_TRUE(logs.messages(Level::Error).empty());
    EXPECT_TRUE(logs.contains(Level::Debug,
                              "SDO dictionary of slave 0: the master has shown nothing new for 212 "
                              "ms, so its fetch has ended; 0x8010:0C to 0x8010:0C, not listed, "
                              "are left out"));
    EXPECT_EQ(error_of(sdo_entry_map().find(kTouchObject, 12)),
              "SDO entry not found for 0x8010/0xC");
    EXPECT_EQ(velmo_get_touch_vendor(h, 0), VELMO_TOUCH_VENDOR_CAPACITIVE);

    // The touch sensors' calibration and reset entries, and a hand setting.
    bus_.clear_requests();
    EXPECT_EQ(velmo_calibrate_touch_sensor_with_status(h, 0, 0x11), 0);
    velmo_reset_touch_sensor(h, 0, 0x02);
    set_led_enabled(h, 0, false);
    (void)get_led_enabled(h, 0);  // after the setters' turns
    std::vector<std::pair<uint16_t, uint8_t>> written;
    for (const auto& r : bus_.requests(EcRequest::SdoDownload))
        written.emplace_back(r.index, r.subindex);
    EXPECT_EQ(written, (std::vector<std::pair<uint16_t, uint8_t>>{
                           {0x8010, 1}, {0x8010, 5}, {0x8010, 8}, {0x8000, 2}}));
    close_device_handler(h, 4);
}

}  // namespace
}  // namespace velmo
