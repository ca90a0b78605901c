// The real back end's two halves together: the stand-in for the master's
// userspace library carries the process data, and the master's (simulated)
// character device the SDO set-up, settings, device information and FoE
// write, before and while the loop runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "device/device_handle.h"
#include "ecrt_sim/ecrt_sim_controls.h"
#include "ecrt_sim_path.h"
#include "ethercat/ec_device.h"
#include "ethercat/ec_library_port.h"
#include "ethercat/ec_sdo.h"
#include "qz_velmo_sdk.h"
#include "sim/ec_sim_device.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

using sim::EcRequest;

TEST(EthercatLibraryWithDevice, EveryExportReachesTheHand) {
    ::setenv("VELMO_FOE_CONTROL_CODE", "0102030405060708", 1);
    ::setenv("VELMO_FOE_WRIST_CODE", "A1a2A3a4A5a6A7a8", 1);
    EcrtSimControls controls;
    auto lib = ec::load_ecrt_library(VELMO_ECRT_SIM_LIBRARY);
    ASSERT_TRUE(lib.ok());
    // The stand-in's master, shared with the device; it outlives the test.
    std::shared_ptr<sim::EcSimMaster> bus(static_cast<sim::EcSimMaster*>(controls.master0()),
                                          [](sim::EcSimMaster*) {});
    ec::set_port_factory([lib = *lib](uint8_t index) { return ec::open_ecrt_master(lib, index); });
    ec::set_device_opener([bus](uint8_t) -> Result<std::unique_ptr<ec::EcDevice>> {
        return sim::make_sim_device(bus);
    });
    bus->clear_requests();

    DeviceHandler* h = init_device_handler(4, 0);
    ASSERT_NE(h, nullptr);
    ethercat_reserve_master(h);
    ethercat_setup_sdo(h, 0);
    EXPECT_EQ(h->inner->ctx.slave(0).value()->touch_vendor, 1);
    EXPECT_EQ(bus->count(EcRequest::RequestState), 1u);
    set_buzzer_enabled(h, 0, true);
    EXPECT_TRUE(get_buzzer_enabled(h, 0));

    const uint16_t positions[] = {0};
    ethercat_start_loop(h, positions, 1, 0, 1'000'000, 0, 0, 0);
    CMotorStatusData* status = nullptr;
    for (int i = 0; i < 3000 && status == nullptr; ++i) {
        status = velmo_get_motor_status(h, 0);
        if (status == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(status, nullptr);  // the loop serves process data
    free_motor_status_data(status);
    // Settings while the loop runs go over the device, served in the loop's cycles.
    set_buzzer_enabled(h, 0, false);
    EXPECT_FALSE(get_buzzer_enabled(h, 0));
    CDeviceInfo* info = velmo_get_device_info(h, 0);
    ASSERT_NE(info, nullptr);
    free_device_info(info);

    std::string path = ::testing::TempDir() + "/velmo_lib_dev_fw.bin";
    std::ofstream(path) << "firmware";
    ethercat_start_dfu(h, 0, 0, path.c_str());
    std::remove(path.c_str());
    EXPECT_EQ(bus->count(EcRequest::FoeWrite), 1u);
    ethercat_stop_loop(h);
    close_device_handler(h, 4);

    ec::set_port_factory(nullptr);
    ec::set_device_opener(nullptr);
    sdo_entry_map().reset();
    set_sdo_upload_callback(nullptr);
    set_sdo_download_callback(nullptr);
}

}  // namespace
}  // namespace velmo
