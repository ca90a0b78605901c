// The EtherCAT exports as a host sees them with the library back end: the SDK
// loads a stand-in for the master's userspace library (VELMO_ETHERCAT_LIBRARY)
// and drives the simulated master behind it. The setting is read once per
// process, so each refusal of the loader runs in a fresh process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ecrt_sim_path.h"
#include "ecrt_sim/ecrt_sim_controls.h"
#include "qz_velmo_sdk.h"

namespace {

void use_library(const char* path) {
    ::setenv("VELMO_ETHERCAT_LIBRARY", path, 1);
}

// Runs `body` in a fresh process; its result is the process's exit code.
template <typename Body>
void in_fresh_process(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(0), "");
}

TEST(EthercatLibraryExports, AHostOpensReservesAndMeetsWhatTheMasterCannotDo) {
    use_library(VELMO_ECRT_SIM_LIBRARY);
    EcrtSimControls sim;
    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(init_device_handler(4, 3), nullptr);  // no master 3

    ethercat_reserve_master(h);
    EXPECT_EQ(sim.count("reserve"), 1u);

    // No SDO information and no FoE in this interface: nothing reaches the bus.
    ethercat_setup_sdo(h, 0);
    std::string path = ::testing::TempDir() + "/velmo_ctest_fw.bin";
    std::ofstream(path) << "firmware";
    ethercat_start_dfu(h, 0, 1, path.c_str());
    for (const char* request :
         {"request_state", "slave_info", "sdo_info", "sdo_upload", "sdo_download", "foe_write"})
        EXPECT_EQ(sim.count(request), 0u) << request;
    std::remove(path.c_str());

    ethercat_start_dfu(h, 0, 0, nullptr);
    ethercat_reserve_master(nullptr);
    ethercat_setup_sdo(nullptr, 0);
    close_device_handler(h, 4);
    EXPECT_EQ(sim.count("release"), 1u);
}

TEST(EthercatLibraryExports, AMissingLibraryGivesNoHandle) {
    in_fresh_process([] {
        use_library("/nonexistent/libethercat.so.1");
        return init_device_handler(4, 0) == nullptr ? 0 : 1;
    });
}

TEST(EthercatLibraryExports, AnUnknownInterfaceVersionGivesNoHandle) {
    in_fresh_process([] {
        use_library(VELMO_ECRT_SIM_LIBRARY);
        EcrtSimControls sim;
        sim.set_version(0x0104);
        return init_device_handler(4, 0) == nullptr ? 0 : 1;
    });
}

TEST(EthercatLibraryExports, Interface15IsAccepted) {
    in_fresh_process([] {
        use_library(VELMO_ECRT_SIM_LIBRARY);
        EcrtSimControls sim;
        sim.set_version(0x0105);
        DeviceHandler* h = init_device_handler(4, 0);
        if (h == nullptr) return 1;
        ethercat_reserve_master(h);
        close_device_handler(h, 4);
        return sim.count("reserve") == 1 ? 0 : 2;
    });
}

// Release 1.5.2 has no ecrt_master_sync_reference_clock_to: with distributed
// clocks asked for, the loop still comes up and serves, the reference clock
// synced to the application time instead.
TEST(EthercatLibraryExports, DistributedClocksRunOnARelease152Library) {
    in_fresh_process([] {
        use_library(VELMO_ECRT_SIM_1_5_2_LIBRARY);
        EcrtSimControls sim(VELMO_ECRT_SIM_1_5_2_LIBRARY);
        DeviceHandler* h = init_device_handler(4, 0);
        if (h == nullptr) return 1;
        const uint16_t positions[] = {0};
        ethercat_start_loop(h, positions, 1, 0x0300, 1'000'000, 0, 0, 0);
        CMotorStatusData* status = nullptr;
        for (int i = 0; i < 500 && status == nullptr; ++i) {
            status = velmo_get_motor_status(h, 0);
            if (status == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const bool served = status != nullptr;
        free_motor_status_data(status);
        ethercat_stop_loop(h);
        close_device_handler(h, 4);
        if (!served) return 2;
        if (sim.count("sync_slave_clocks") == 0 || sim.last_application_time() == 0) return 3;
        return 0;
    });
}

}  // namespace
