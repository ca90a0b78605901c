// The library back end against a stand-in for the master's userspace library:
// loading, the interface-version check, the operations the library offers and
// the ones it does not.
#include <gtest/gtest.h>

#include <fstream>

#include "ecrt_sim/ecrt_sim_controls.h"
#include "ecrt_sim_path.h"
#include "ethercat/ec_library_port.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_pdo_loop.h"
#include "ethercat/ec_sdo.h"
#include "sim/ec_sim_master.h"
#include "support/log_capture.h"
#include "support/virtual_loop_clock.h"

namespace velmo::ec {
namespace {

using Level = log::Level;

// Turns a Status into "ok" or its error message, so one EXPECT_EQ checks both the outcome and the
// exact text.
std::string error_of(const Status& s) {
    return s.ok() ? "ok" : s.error().message();
}
// The same for a Result of any type, so calls that return values can be compared the same way.
template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message();
}

class EthercatLibrary : public ::testing::Test {
  protected:
    void TearDown() override { sim.set_version(kInterfaceVersion16); }

    // The version is set before loading because loading already checks it (see LoadingRefusals).
    // Failures are recorded with EXPECT and the loader's message. The port then opens master 0.
    std::unique_ptr<EcMasterPort> open(unsigned version = kInterfaceVersion16) {
        sim.set_version(version);
        auto lib = load_ecrt_library(VELMO_ECRT_SIM_LIBRARY);
        EXPECT_TRUE(lib.ok()) << error_of(lib);
        auto port = open_ecrt_master(*lib, 0);
        EXPECT_TRUE(port.ok()) << error_of(port);
        return std::move(*port);
    }

    EcrtSimControls sim;
};

// A missing file fails with a fixed prefix; rfind(prefix, 0) == 0 checks only that the message
// starts with it, since the loader's own reason follows. Each unsupported version is printed as
// major.minor from its high and low bytes: 0x0104 gives 1.4, 0x0107 gives 1.7, and 37 gives 0.37.
TEST_F(EthercatLibrary, LoadingRefusals) {
    auto missing = load_ecrt_library("/nonexistent/libethercat.so.1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message().rfind(
                  "Failed to load the EtherCAT master library /nonexistent/libethercat.so.1: ", 0),
              0u)
        << missing.error().message();

    for (unsigned version : {0x0104u, 0x0107u, 37u}) {
        sim.set_version(version);
        EXPECT_EQ(error_of(load_ecrt_library(VELMO_ECRT_SIM_LIBRARY)),
                  fmt::format("The EtherCAT master library {} speaks interface version {}.{}; 1.5 "
                              "and 1.6 are supported",
                              VELMO_ECRT_SIM_LIBRARY, version >> 8, version & 0xFF));
    }

    // With a supported 1.5 library, loading succeeds, but opening master 3 fails with the system's
    // ENOENT text.
    sim.set_version(kInterfaceVersion15);
    auto lib = load_ecrt_library(VELMO_ECRT_SIM_LIBRARY);
    ASSERT_TRUE(lib.ok());
    EXPECT_EQ(error_of(open_ecrt_master(*lib, 3)),
              "Failed to open EtherCAT master 3: No such file or directory (os error 2)");
}

// The description names the library path and the interface version it reports.
TEST_F(EthercatLibrary, WhatTheLibraryDoesNotOfferFailsWithoutARequest) {
    auto port = open();
    EXPECT_EQ(port->description(),
              fmt::format("{} (interface 1.6)", std::string(VELMO_ECRT_SIM_LIBRARY)));
    unsigned before = sim.total();
    EXPECT_EQ(error_of(port->sdo_info(0, 0)), kNotSupported);
    EXPECT_EQ(error_of(port->sdo_entry_info(0, 0x8000, 1)), kNotSupported);
    EXPECT_EQ(error_of(port->foe_write(0, "fw.bin", std::vector<uint8_t>{1})), kNotSupported);
    EXPECT_EQ(error_of(get_sdo_entries(*port, 0)), kNotSupported);

    // The PREOP request is left to the master's own state machine.
    testing::LogCapture logs;
    // A PREOP request (state 2) returns success but only logs at debug level, and sends nothing.
    EXPECT_TRUE(port->request_state(0, 2).ok());
    EXPECT_EQ(logs.messages(Level::Debug),
              std::vector<std::string>{"AL state request 0x02 for slave 0 skipped: the master "
                                       "brings its slaves up itself"});
    EXPECT_EQ(sim.total(), before);
}

// The same sequence runs against both interface versions the loader accepts.
TEST_F(EthercatLibrary, RequestsReachTheMaster) {
    for (unsigned version : {kInterfaceVersion15, kInterfaceVersion16}) {
        SCOPED_TRACE(version);
        auto port = open(version);
        ASSERT_TRUE(port->reserve().ok());

        auto slave = port->slave_info(0);
        ASSERT_TRUE(slave.ok());
        EXPECT_EQ(slave->sdo_count, 5);
        EXPECT_EQ(slave->name, "Velmo hand");

        std::vector<uint8_t> sku(1);
        // Uploading 0x8000:1 into a one-byte buffer returns the byte count (1) and writes the
        // value 2 into the buffer.
        EXPECT_EQ(port->sdo_upload(0, 0x8000, 1, sku).value_or(0), 1u);
        EXPECT_EQ(sku[0], 2);
        EXPECT_TRUE(port->sdo_download(0, 0x8000, 2, std::vector<uint8_t>{0}).ok());
        // A download to subindex 99 is aborted. The message joins the errno text with the SDO
        // abort code.
        EXPECT_EQ(error_of(port->sdo_download(0, 0x8000, 99, std::vector<uint8_t>{0})),
                  "Input/output error (os error 5), SDO abort code 0x06020000");

        // Process data: one slave's PDOs in one domain, then a cycle.
        auto rx = port->pdo_info(0, 2, 0);
        ASSERT_TRUE(rx.ok());
        EXPECT_EQ(rx->index, 0x1600);
        auto first = port->pdo_entry_info(0, 3, 0, 0);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first->index, 0x6000);
        EXPECT_EQ(first->bit_length, 96);
        auto domain = port->create_domain();
        auto config =
            port->create_slave_config(0, 0, 0x00000A5E, 0x00010002);  // the hand's identity
        ASSERT_TRUE(domain.ok() && config.ok());
        PdoAssignment tx{3, Direction::Input, WatchdogMode::Default, 0x1A00, {}};
        for (uint8_t sub = 1; sub <= 4; ++sub) tx.entries.push_back({0x6000, sub, 96});
        ASSERT_TRUE(port->assign_pdo(*config, tx).ok());
        ASSERT_TRUE(port->configure_dc(*config, DcSettings{0x300, 1000000, 0, 0, 0}).ok());
        // Offsets follow the order of registration, not the PDO layout. The positions entry
        // (subindex 1, 96 bits) takes bytes 0–11 and the states entry takes 12–23. So the state
        // offset is 12 and the domain holds 2 × 12 = 24 bytes.
        auto positions = port->register_pdo_entry(*config, 0x6000, 1, *domain);
        auto states = port->register_pdo_entry(*config, 0x6000, 4, *domain);
        ASSERT_TRUE(positions.ok() && states.ok());
        EXPECT_EQ(states->byte_offset, 12u);
        EXPECT_EQ(port->activate().value_or(0), 24u);
        ASSERT_TRUE(port->receive().ok());
        ASSERT_TRUE(port->process_domain(*domain).ok());
        auto image = port->domain_image(*domain);
        ASSERT_TRUE(image.ok());
        ASSERT_EQ(image->size(), 24u);
        // Byte 0 is the first byte of the registered positions entry.
        EXPECT_EQ((*image)[0], 100);  // the thumb's position, little-endian
        auto state = port->master_state();
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->al_states, kAlOp);
        EXPECT_TRUE(state->link_up);
        // Unix time in, the master's time (since 2000-01-01) out: 5 µs into 2000.
        EXPECT_TRUE(port->sync_reference_clock_to(946'684'800'000'005'000ull).ok());
        EXPECT_TRUE(port->sync_reference_clock().ok());
        EXPECT_TRUE(port->sync_slave_clocks().ok());
        EXPECT_TRUE(port->queue_domain(*domain).ok());
        EXPECT_TRUE(port->send().ok());
        // The reference clock's time comes with the reply to its datagram.
        ASSERT_TRUE(port->receive().ok());
        // The value is read only after the receive that carries the reference clock's reply.
        EXPECT_EQ(port->reference_clock_time().value_or(0), 6000u);
        EXPECT_TRUE(port->deactivate().ok());
        // After deactivation the domain no longer exists, so its image is refused by index.
        EXPECT_EQ(error_of(port->domain_image(*domain)), "Unknown domain 0");
    }
}

TEST_F(EthercatLibrary, VoidResultsOfInterface15CountAsSuccess) {
    // The stand-in fails a send before activation; a 1.5 library's send returns nothing.
    EXPECT_EQ(error_of(open(kInterfaceVersion16)->send()), "Operation not permitted (os error 1)");
    EXPECT_TRUE(open(kInterfaceVersion15)->send().ok());
}

// The loop over the library back end, on virtual time: a cyclic call a 1.6
// library reports interrupted (it takes the master's lock interruptibly) is
// made again in the same cycle, and a clock call finding no reference clock
// (ENXIO) skips the clock step; neither ends the loop.
TEST_F(EthercatLibrary, ALoopOutlivesAnInterruptedCallAndAMissingReferenceClock) {
    auto* bus = static_cast<sim::EcSimMaster*>(sim.master0());
    struct Case {
        const char* what;
        sim::EcRequest request;
        int err;
        // For example, EINTR costs one extra call of the faulted request in that cycle. ENXIO
        // costs none, because the clock step is skipped rather than repeated.
        int more_calls;  // than in the same run without the fault
    };
    const Case cases[] = {
        {"send interrupted", sim::EcRequest::Send, EINTR, 1},
        {"receive interrupted", sim::EcRequest::Receive, EINTR, 1},
        {"state interrupted", sim::EcRequest::MasterState, EINTR, 1},
        {"domain processing interrupted", sim::EcRequest::ProcessDomain, EINTR, 1},
        {"domain queuing interrupted", sim::EcRequest::QueueDomain, EINTR, 1},
        {"application time interrupted", sim::EcRequest::ApplicationTime, EINTR, 1},
        {"reference clock sync interrupted", sim::EcRequest::SyncReferenceClock, EINTR, 1},
        {"slave clock sync interrupted", sim::EcRequest::SyncSlaveClocks, EINTR, 1},
        {"no reference clock for one sync", sim::EcRequest::SyncReferenceClock, ENXIO, 0},
        {"no reference clock for the slaves' sync", sim::EcRequest::SyncSlaveClocks, ENXIO, 0},
    };
    auto port = open(kInterfaceVersion16);
    // One handle serves every run, so each run deactivates the master before the next one
    // activates it again.
    auto handle = std::make_shared<EcMasterHandle>(std::move(port), 0);
    // Each run gets a new virtual clock and cleared request counts. It injects one failure of
    // `c.request` at the third sleep and stops at the sixth, so it makes six sends. A faulted send
    // adds one repeated send. The run returns how many times the faulted request was made.
    auto calls_in = [&](const Case& c, bool fault) -> Result<size_t> {
        velmo::testing::VirtualLoopClock clock;
        auto running = std::make_shared<std::atomic<bool>>(true);
        auto dc = std::make_shared<std::atomic<bool>>(false);
        bus->clear_requests();
        clock.on_sleep = [&](unsigned n) {
            if (n == 3 && fault) bus->fail(c.request, c.err, 1);
            if (n == 6) running->store(false);
        };
        LoopParams p{handle, running, dc, {0}, LoopTiming{0x0300, 1'000'000, 0, 0, 0}, &clock};
        Status ran = run_pdo_loop(p);
        EXPECT_TRUE(handle->lock().port().deactivate().ok());
        if (!ran) return ran.error();
        EXPECT_EQ(bus->count(sim::EcRequest::Send),
                  6u + (fault && c.request == sim::EcRequest::Send));
        return bus->count(c.request);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plain = calls_in(c, false);
        auto faulty = calls_in(c, true);
        ASSERT_TRUE(plain.ok() && faulty.ok()) << error_of(faulty);
        // The fault-free run is the baseline, so only the extra calls caused by the fault are
        // compared.
        EXPECT_EQ(*faulty, *plain + c.more_calls);
    }
}

// The firmware file exists, so the refusal comes from the library back end itself and not from a
// missing file.
TEST_F(EthercatLibrary, FirmwareDownloadIsRefusedBeforeAnySdoWrite) {
    std::string path = ::testing::TempDir() + "/velmo_fw.bin";
    std::ofstream(path) << "firmware";
    ECMaster master(std::make_shared<EcMasterHandle>(open(), 0));
    unsigned downloads = sim.count("sdo_download");
    // start_dfu fails with kNotSupported and adds no SDO download, so it is refused before any SDO
    // write reaches the master.
    EXPECT_EQ(error_of(master.start_dfu(0, 0, path)), kNotSupported);
    EXPECT_EQ(sim.count("sdo_download"), downloads);
    EXPECT_EQ(error_of(master.setup_sdo(0)), kNotSupported);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace velmo::ec
