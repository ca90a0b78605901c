// SDO access on EtherCAT against the simulated master: the dictionary scan,
// SDO reads and writes, the SDO set-up of a context and of the exports, the
// handlers in the registry's slots and their removal when a handle closes.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "device/device_context.h"
#include "device/device_handle.h"
#include "device/enums.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_sdo.h"
#include "exports/export_frame.h"
#include "hand/hand_test_support.h"
#include "qz_velmo_sdk.h"
#include "runtime/fmt_helpers.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

using sim::EcRequest;
using sim::EcSimMaster;
using sim::HandProfile;
using sim::SimMasterFactory;
using testing::LogCapture;
using Level = log::Level;
using namespace std::string_literals;

// Turns a Status into "ok" or its error message, so each expectation compares one plain string and
// a failure prints the cause.
std::string error_of(const Status& s) {
    return s.ok() ? "ok" : s.error().message();
}
// The same for a Result carrying a value: the value is dropped and only "ok" or the message is
// kept.
template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message();
}

// The process-wide SDO state starts empty in every test.
class EthercatSdo : public ::testing::Test {
  protected:
    // Reset on both sides of each test, so a test neither inherits nor leaves behind a dictionary
    // or registry handlers.
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
    // Static, so ContextSetUpRecordsTheTouchKind can also call it before each case and every
    // simulated hand starts from an empty dictionary and empty upload and download slots.
    static void reset_process_state() {
        sdo_entry_map().reset();
        set_sdo_upload_callback(nullptr);
        set_sdo_download_callback(nullptr);
    }

    // An EtherCAT context on master `index` of the simulated bus.
    DeviceContext open_context(uint8_t index = 0) {
        auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::EtherCAT), index);
        EXPECT_TRUE(ctx.ok()) << error_of(ctx);
        return std::move(*ctx);
    }

    // Opens master `index` and holds its lock until return, so the dictionary scan of `position`
    // always runs under the master lock; AScanUnderTheMasterLockTakesOneLook depends on that.
    Status scan(uint16_t position, uint8_t index = 0) {
        auto master = ECMaster::open(index);
        EXPECT_TRUE(master.ok());
        auto guard = (*master)->master->lock();
        return get_sdo_entries(guard.port(), position);
    }

    // Declared before bus_ because members initialize in declaration order: bus_ binds to this
    // factory's master 0, which must already exist.
    SimMasterFactory sim_;
    EcSimMaster& bus_ = sim_.master(0);
};

TEST_F(EthercatSdo, TheMasterLockIsVisibleWithoutTakingIt) {
    auto master = ECMaster::open(0);
    ASSERT_TRUE(master.ok());
    // A freshly opened master has neither a running process-data loop nor an initialized
    // distributed clock.
    EXPECT_FALSE((*master)->loop_running->load());
    EXPECT_FALSE((*master)->dc_initialized->load());
    EcMasterHandle& handle = *(*master)->master;
    EXPECT_FALSE(handle.is_locked());
    {
        auto guard = handle.lock();
        EXPECT_TRUE(handle.is_locked());
        // Tried from another thread, so the failed try_lock shows that the guard excludes other
        // threads.
        std::thread([&] { EXPECT_FALSE(handle.try_lock().has_value()); }).join();
    }
    EXPECT_FALSE(handle.is_locked());
    // On a free handle try_lock returns a guard; resetting the optional releases the lock again.
    std::optional<EcMasterHandle::Guard> taken = handle.try_lock();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(handle.is_locked());
    taken.reset();
    EXPECT_FALSE(handle.is_locked());
    EXPECT_TRUE(bus_.requests().empty());  // opening does nothing on the bus
}

TEST_F(EthercatSdo, ScanKeepsOnlyTheHandObjects) {
    LogCapture logs;
    ASSERT_TRUE(scan(0).ok());
    // The slave lists five objects, but only the hand and touch objects reach the dictionary.
    EXPECT_TRUE(logs.contains(Level::Debug, "get_sdo_entries, sdo_count: 5"));
    EXPECT_TRUE(sdo_entry_name_matches(kHandObject, 1, "sku_type"));
    EXPECT_TRUE(sdo_entry_name_matches(kTouchObject, 6, "touch_vendor"));
    // Identity and process-data objects of the slave are not in the dictionary.
    EXPECT_EQ(error_of(sdo_entry_map().find(0x1018, 1)), "SDO entry not found for 0x1018/0x1");
    EXPECT_EQ(error_of(sdo_entry_map().find(0x6000, 1)), "SDO entry not found for 0x6000/0x1");
    // Every subindex from 0 to the maximum is asked for, of the two objects only.
    for (const auto& r : bus_.requests(EcRequest::SdoEntryInfo))
        EXPECT_TRUE(r.index == kHandObject || r.index == kTouchObject) << r.index;
    // The sum counts one entry-information request per subindex, from 0 up to each object's
    // maximum, for the hand object and the touch object of the default simulated hand.
    EXPECT_EQ(bus_.count(EcRequest::SdoEntryInfo), 23u + 12u);
}

TEST_F(EthercatSdo, AnUnreadableSdoPositionIsSkipped) {
    LogCapture logs;
    bus_.fail_sdo_position(3, EIO);  // the touch object's position
    ASSERT_TRUE(scan(0).ok());
    // The failing position yields exactly one warning with the OS error text, and the scan goes on
    // instead of ending.
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{
                  "get_sdo_entries, get_sdo error: Input/output error (os error 5)"});
    EXPECT_TRUE(sdo_entry_name_matches(kHandObject, 18, "ctrl_sn"));
    // The touch entries are missing because their position was the one that failed; the hand
    // entries are still read.
    EXPECT_FALSE(sdo_entry_name_matches(kTouchObject, 6, "touch_vendor"));
    EXPECT_EQ(bus_.count(EcRequest::SdoInfo), 5u);  // the scan went on to the last position
}

TEST_F(EthercatSdo, FailuresOfTheScanItself) {
    ASSERT_TRUE(scan(0).ok());
    // An entry-information error ends the scan; the earlier dictionary stays.
    bus_.fail(EcRequest::SdoEntryInfo, EACCES);
    // Errno values surface as their system text with the OS error number, so failure strings are
    // compared verbatim.
    EXPECT_EQ(error_of(scan(0)), "Permission denied (os error 13)");
    EXPECT_TRUE(sdo_entry_name_matches(kHandObject, 1, "sku_type"));
    // So does a slave-information error, before any SDO is asked for.
    bus_.clear_requests();
    bus_.fail(EcRequest::SlaveInfo, ENXIO);
    EXPECT_EQ(error_of(scan(0)), "No such device or address (os error 6)");
    EXPECT_EQ(bus_.count(EcRequest::SdoInfo), 0u);
    // Still initialized: a failed scan keeps the dictionary from the earlier successful one
    // instead of clearing it.
    EXPECT_TRUE(sdo_entry_map().initialized());
}

// Under the master lock the scan cannot wait for the master to describe the
// dictionary: one look, and a dictionary still undescribed fails the scan.
TEST_F(EthercatSdo, AScanUnderTheMasterLockTakesOneLook) {
    // A first successful scan fills the dictionary, so the failure below can be seen not to erase
    // it.
    ASSERT_TRUE(scan(0).ok());
    bus_.fetch_dictionary(0, {.undescribed_for = 1000});
    // The reported wait is 0 ms because under the lock the scan looks once and does not poll.
    EXPECT_EQ(error_of(scan(0)),
              "EtherCAT master has not described the SDO dictionary of slave 0 within 0 ms: none "
              "of its 5 listed objects is described yet");
    EXPECT_TRUE(sdo_entry_name_matches(kHandObject, 1, "sku_type"));
    // Two slave-information requests, one per scan, show that the failing scan asked only once.
    EXPECT_EQ(bus_.count(EcRequest::SlaveInfo), 2u);
}

TEST_F(EthercatSdo, TheSlaveScannedLastDescribesEverySlave) {
    // Slave 1 gets the hand profile of hardware type 12, whose touch object has a palm entry at
    // subindex 20.
    bus_.add_slave(sim::hand_slave(HandProfile::for_hardware_type(12)));
    ASSERT_TRUE(scan(1).ok());
    EXPECT_TRUE(sdo_entry_name_matches(kTouchObject, 20, "palm_touch_sn"));
    ASSERT_TRUE(scan(0).ok());
    // The dictionary is process-wide and single, so rescanning slave 0 replaces it and slave 1's
    // palm entry is gone.
    EXPECT_FALSE(sdo_entry_name_matches(kTouchObject, 20, "palm_touch_sn"));
    EXPECT_TRUE(sdo_entry_name_matches(kTouchObject, 6, "touch_vendor"));
}

TEST_F(EthercatSdo, ReadsAndWritesFollowTheDictionary) {
    auto master = ECMaster::open(0);
    ASSERT_TRUE(master.ok());
    auto guard = (*master)->master->lock();
    auto& port = guard.port();

    // With no scan yet, reads and writes fail before any request reaches the bus, as the count
    // below confirms.
    EXPECT_EQ(error_of(sdo_read(port, 0, 0x8000, 1)), "SDO entries not initialized");
    EXPECT_EQ(error_of(sdo_write(port, 0, 0x8000, 2, std::vector<uint8_t>{1})),
              "SDO entries not initialized");
    EXPECT_EQ(bus_.count(EcRequest::SdoUpload) + bus_.count(EcRequest::SdoDownload), 0u);

    bus_.with_slave(0, [](sim::EcSimSlave& s) {
        s.entry(0x8000, 22)->value = {0xAA, 0xBB, 0xCC};  // 64 bits, 3 filled
        // A zero bit length makes subindex 9 read back as no bytes at all.
        s.entry(0x8000, 9)->bit_length = 0;
    });
    // The scan runs after the simulated changes, so the dictionary records these lengths.
    ASSERT_TRUE(get_sdo_entries(port, 0).ok());

    struct Case {
        uint8_t subindex;
        std::string want;
    } cases[] = {
        {22, "[170, 187, 204, 0, 0, 0, 0, 0]"},
        {9, "[]"},
        {1, "[2]"},  // the SKU code of the simulated hand (MediumLeft)
        {42, "SDO entry not found for 0x8000/0x2A"},
    };
    for (const Case& c : cases) {
        auto r = sdo_read(port, 0, 0x8000, c.subindex);
        // dec_list prints the bytes as a bracketed decimal list; subindex 22 is padded to its 8
        // bytes, so 0xAA, 0xBB, 0xCC give 170, 187, 204 followed by five zeros.
        std::string got = r.ok() ? fmtx::dec_list<uint8_t>(*r) : r.error().message();
        EXPECT_EQ(got, c.want) << "0x8000:" << int(c.subindex);
    }

    // A write sends exactly the bytes given, whatever the entry's length.
    ASSERT_TRUE(sdo_write(port, 0, 0x8000, 2, std::vector<uint8_t>{0, 7, 9}).ok());
    auto writes = bus_.requests(EcRequest::SdoDownload);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, (std::vector<uint8_t>{0, 7, 9}));
    // An entry absent from the dictionary is refused before the bus, with the subindex printed in
    // hex (42 as 0x2A).
    EXPECT_EQ(error_of(sdo_write(port, 0, 0x8010, 42, std::vector<uint8_t>{1})),
              "SDO entry not found for 0x8010/0x2A");

    // Master errors pass through unchanged.
    bus_.fail(EcRequest::SdoUpload, ETIMEDOUT);
    EXPECT_EQ(error_of(sdo_read(port, 0, 0x8000, 1)), "Connection timed out (os error 110)");
    bus_.fail(EcRequest::SdoDownload, EIO);
    EXPECT_EQ(error_of(sdo_write(port, 0, 0x8000, 2, std::vector<uint8_t>{1})),
              "Input/output error (os error 5)");
}

TEST_F(EthercatSdo, ContextSetUpRecordsTheTouchKind) {
    struct Case {
        const char* what;
        uint8_t hardware_type;  // of the simulated hand
        const char* palm_name;  // renames 0x8010:20 when set
        uint8_t want_vendor;
        uint8_t want_hardware_type;
        const char* want_log;
    } cases[] = {
        {"pressure hand", 12, nullptr, 2, 11,
         "EtherCAT SDO setup success for slave 0, touch_vendor: Pressure"},
        {"name in capitals", 12, "PALM_TOUCH_SN", 2, 11,
         "EtherCAT SDO setup success for slave 0, touch_vendor: Pressure"},
        {"capacitive hand", 11, nullptr, 1, 11,
         "EtherCAT SDO setup success for slave 0, touch_vendor: Capacitive"},
        {"basic hand", 10, nullptr, 0, 13, "EtherCAT SDO setup success for slave 0"},
        {"array pressure hand", 14, nullptr, 0, 13, "EtherCAT SDO setup success for slave 0"},
    };
    // Hardware types 12 and 11 give touch_vendor 2 (Pressure) and 1 (Capacitive) and set
    // hardware_type 11; types 10 and 14 find no touch kind, so touch_vendor becomes 0 and
    // hardware_type keeps the seeded 13.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_process_state();
        // Each case builds its own simulated bus from the hand profile of its hardware type.
        SimMasterFactory sim(HandProfile::for_hardware_type(c.hardware_type));
        // Renaming the palm entry in capitals still gives Pressure, so the name match ignores
        // case.
        if (c.palm_name != nullptr)
            sim.master(0).with_slave(
                0, [&](sim::EcSimSlave& s) { s.entry(kTouchObject, 20)->name = c.palm_name; });
        DeviceContext ctx = open_context();
        SlaveEntry* entry = ctx.slave(0).value();
        // Seeded with a value no case expects, so the test can tell whether set-up wrote the
        // field.
        entry->touch_vendor = 3;
        entry->hardware_type = 13;  // stays unless a touch kind is found
        LogCapture logs;
        ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());
        EXPECT_EQ(entry->touch_vendor, c.want_vendor);
        EXPECT_EQ(entry->hardware_type, c.want_hardware_type);
        // Exactly one Info line: the success line, which names the touch vendor only when one was
        // found.
        EXPECT_EQ(logs.messages(Level::Info), std::vector<std::string>{c.want_log});
        EXPECT_EQ(sim.master(0).requests(EcRequest::RequestState)[0].index, 2);  // PREOP
    }
}

TEST_F(EthercatSdo, ContextSetUpRefusals) {
    DeviceContext ctx = open_context();
    // A position without a table entry never reaches the bus (300 would be slave 44).
    for (uint16_t position : {248, 250, 300}) {
        EXPECT_EQ(error_of(ctx.setup_ethercat_sdo(position)),
                  fmt::format("Slave position {} is out of range (0..=247)", position));
    }
    EXPECT_TRUE(bus_.requests().empty());
    // Slave 44's table entry exists but keeps its zero vendor, since the refusal came first.
    EXPECT_EQ(ctx.slave(44).value()->touch_vendor, 0);

    // A failed PREOP request registers nothing and changes no entry.
    bus_.fail(EcRequest::RequestState, EIO);
    // The PREOP failure is passed on unchanged; no handlers are registered and no slave
    // information is asked for, so the scan never started.
    EXPECT_EQ(error_of(ctx.setup_ethercat_sdo(0)), "Input/output error (os error 5)");
    EXPECT_EQ(error_of(sdo_upload(0, 0x8000, 1)), "No SDO upload callback set");
    EXPECT_EQ(error_of(sdo_download(0, 0x8000, 2, {1})), "No SDO download callback set");
    EXPECT_EQ(bus_.count(EcRequest::SlaveInfo), 0u);

    // A CAN context has no EtherCAT master, so set-up is refused with a message and no bus
    // traffic.
    DeviceContext can = *DeviceContext::create(static_cast<uint8_t>(ProtocolType::Can), 0);
    EXPECT_EQ(error_of(can.setup_ethercat_sdo(0)), "EtherCAT context is not initialized");
}

TEST_F(EthercatSdo, HandlersServeTheRegistryAfterSetUp) {
    EXPECT_EQ(error_of(sdo_upload(0, 0x8000, 18)), "No SDO upload callback set");
    DeviceContext ctx = open_context();
    ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());

    auto serial = sdo_upload(0, 0x8000, 18);
    ASSERT_TRUE(serial.ok());
    // The serial entry is 32 bytes long; the first 16 hold the serial text and its NUL, which the
    // "s literal keeps inside the compared string.
    EXPECT_EQ(serial->size(), 32u);
    EXPECT_EQ(std::string(serial->begin(), serial->begin() + 16), "QZVDL2405001101\0"s);
    // The registry's download handler sends the request to the bus with the index and subindex it
    // was given.
    ASSERT_TRUE(sdo_download(0, 0x8010, 7, {1}).ok());
    auto writes = bus_.requests(EcRequest::SdoDownload);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].index, 0x8010);
    EXPECT_EQ(writes[0].subindex, 7);
    EXPECT_EQ(error_of(sdo_upload(0, 0x8000, 42)), "SDO entry not found for 0x8000/0x2A");
}

TEST_F(EthercatSdo, SdoAccessFromManyThreadsReachesTheMasterOneAtATime) {
    DeviceContext ctx = open_context();
    ASSERT_TRUE(ctx.setup_ethercat_sdo(0).ok());
    bus_.set_upload_delay(std::chrono::microseconds(200));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Even threads upload and odd threads download, ten times each; the 200 µs upload delay widens
    // the window for overlap, so a maximum overlap of 1 shows the requests reach the master one at
    // a time.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                bool ok = (t % 2 == 0) ? sdo_upload(0, 0x8000, 1).ok()
                                       : sdo_download(0, 0x8000, 2, {1}).ok();
                if (!ok) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bus_.max_overlap(), 1);
}

// --- Through the exports ---

class EthercatExports : public EthercatSdo {
  protected:
    // Reaches the slave table entry through the handle's context; value() assumes the position has
    // a table entry.
    static SlaveEntry& entry_of(DeviceHandler* h, uint8_t slave) {
        return *h->inner->ctx.slave(slave).value();
    }
};

TEST_F(EthercatExports, AHostReservesAndSetsUpSdoAccess) {
    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(bus_.reserved());
    ethercat_reserve_master(h);
    EXPECT_TRUE(bus_.reserved());
    ethercat_setup_sdo(h, 0);
    // The default simulated hand is capacitive: vendor 1 and hardware type 11, as in
    // ContextSetUpRecordsTheTouchKind.
    EXPECT_EQ(entry_of(h, 0).touch_vendor, 1);
    EXPECT_EQ(entry_of(h, 0).hardware_type, 11);
    auto sku = sdo_upload(0, 0x8000, 1);
    ASSERT_TRUE(sku.ok());
    EXPECT_EQ(*sku, std::vector<uint8_t>{2});
    close_device_handler(h, 4);
}

TEST_F(EthercatExports, AReservationRefusedIsDropped) {
    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);
    bus_.fail(EcRequest::Reserve, EBUSY);
    LogCapture logs;
    ethercat_reserve_master(h);
    EXPECT_FALSE(bus_.reserved());
    // The refused reservation leaves the master unreserved, and the only Info line is the attempt;
    // the handle still closes normally.
    EXPECT_EQ(logs.messages(Level::Info), std::vector<std::string>{"Reserve master"});
    close_device_handler(h, 4);
}

// The export has no result: without this line the host learns only later, from
// every SDO setting failing with "No SDO upload callback set".
TEST_F(EthercatExports, AFailedSetUpIsLoggedWithItsCause) {
    // Kind 4 opens an EtherCAT handle and kind 2 a CAN handle, as in the other tests here.
    DeviceHandler* ec = init_device_handler(4, 0);
    DeviceHandler* can = init_device_handler(2, 0);
    ASSERT_NE(ec, nullptr);
    ASSERT_NE(can, nullptr);
    struct Case {
        DeviceHandler* handle;
        uint16_t position;
        bool bus_fails;
        const char* line;
    };
    const Case cases[] = {
        {ec, 0, true, "EtherCAT SDO setup failed for slave 0: Input/output error (os error 5)"},
        {ec, 300, false,
         "EtherCAT SDO setup failed for slave 300: Slave position 300 is out of range (0..=247)"},
        {can, 0, false,
         "EtherCAT SDO setup failed for slave 0: EtherCAT context is not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The failure is armed on slave information, so set-up gets past PREOP and fails in the
        // scan with that errno.
        if (c.bus_fails) bus_.fail(EcRequest::SlaveInfo, EIO);
        LogCapture logs;
        ethercat_setup_sdo(c.handle, c.position);
        // Each failed set-up logs exactly one Error line, naming the position and the cause.
        EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{c.line});
    }
    LogCapture logs;
    // This succeeds, so the failure armed for the first case did not outlast it.
    ethercat_setup_sdo(ec, 0);  // succeeds: no error line
    EXPECT_TRUE(logs.messages(Level::Error).empty());
    close_device_handler(can, 2);
    close_device_handler(ec, 4);
}

TEST_F(EthercatExports, OtherHandlesAndMissingMastersChangeNothing) {
    EXPECT_EQ(init_device_handler(4, 7), nullptr);  // no master 7 on this machine
    DeviceHandler* can = init_device_handler(2, 0);
    ASSERT_NE(can, nullptr);
    ethercat_reserve_master(can);
    ethercat_setup_sdo(can, 0);
    // A DFU request on a CAN handle sends nothing, just as reservation and set-up do.
    ethercat_start_dfu(can, 0, 0, "/nonexistent/fw.bin");
    EXPECT_TRUE(bus_.requests().empty());
    EXPECT_EQ(entry_of(can, 0).touch_vendor, 0);
    close_device_handler(can, 2);

    // A Modbus RTU handle: the EtherCAT exports leave its client untouched and its hardware_type
    // at 10.
    testing::Rig rig = testing::make_rig(testing::Link::Rtu);
    DeviceHandler* modbus = cexp::make_handle(std::move(rig.ctx));
    ethercat_reserve_master(modbus);
    ethercat_setup_sdo(modbus, 0);
    ethercat_start_dfu(modbus, 0, 1, "/nonexistent/fw.bin");
    EXPECT_TRUE(rig.client->snapshot().empty());
    EXPECT_TRUE(rig.client->input_reads.empty());
    EXPECT_EQ(entry_of(modbus, 0).hardware_type, 10);
    cexp::release_handle(modbus);
    EXPECT_TRUE(bus_.requests().empty());

    DeviceHandler* h = init_device_handler(4, 0);
    LogCapture logs;
    // A null file path is logged and stops the DFU before any bus request.
    ethercat_start_dfu(h, 0, 0, nullptr);
    EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"File path is null"});
    EXPECT_TRUE(bus_.requests().empty());
    close_device_handler(h, 4);
}

TEST_F(EthercatExports, ClosingAHandleRemovesOnlyItsOwnHandlers) {
    // A second master with a pressure hand, so each handle below has a bus of its own.
    sim_.add_master(1).add_slave(sim::hand_slave(HandProfile::for_hardware_type(12)));
    DeviceHandler* a = init_device_handler(4, 0);
    DeviceHandler* b = init_device_handler(4, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each EtherCAT handle keeps one simulated port open.
    EXPECT_EQ(sim_.open_ports(), 2);

    ethercat_setup_sdo(a, 0);
    close_device_handler(b, 4);  // b installed nothing: a's handlers stay
    EXPECT_TRUE(sdo_upload(0, 0x8000, 1).ok());
    close_device_handler(a, 4);
    EXPECT_EQ(error_of(sdo_upload(0, 0x8000, 1)), "No SDO upload callback set");
    EXPECT_EQ(error_of(sdo_download(0, 0x8000, 2, {1})), "No SDO download callback set");
    EXPECT_EQ(sim_.open_ports(), 0);  // nothing keeps the masters open any more

    // Handlers a later set-up of another master installed survive the first one's close.
    a = init_device_handler(4, 0);
    b = init_device_handler(4, 1);
    ethercat_setup_sdo(a, 0);
    // b's set-up installs its handlers last, so after a closes the registry serves master 1's
    // slave 0, counted just below.
    ethercat_setup_sdo(b, 0);
    close_device_handler(a, 4);
    EXPECT_TRUE(sdo_upload(0, 0x8000, 1).ok());
    EXPECT_EQ(sim_.master(1).count(EcRequest::SdoUpload), 1u);
    close_device_handler(b, 4);
    EXPECT_EQ(sim_.open_ports(), 0);
}

}  // namespace
}  // namespace velmo
