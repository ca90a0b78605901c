// The real USB CAN FD adapter through libusb: runs only when a 1d50:606f
// device is attached (with a hand of slave id 1 on channel 0), skipped otherwise.
#include <gtest/gtest.h>

#include "qz_velmo_sdk.h"
#include "transport/can/adapters/usb/morvane_backend.h"

namespace velmo {
namespace {

TEST(MorvaneHardware, DetectedRecordOpensTheAttachedAdapter) {
    auto adapters = morvane_list_devices();
    if (!adapters.ok() || adapters->empty()) GTEST_SKIP() << "no 1d50:606f adapter attached";
    CDetectedDevice d{};
    d.protocol = VELMO_PROTOCOL_CANFD;
    d.port_name = const_cast<char*>("morvane:0");
    d.slave_id = 1;
    d.baudrate = 1'000'000;
    d.data_baudrate = 5'000'000;
    d.sku_type = 1;
    DeviceHandler* h = init_from_detected(&d);
    ASSERT_NE(h, nullptr) << "adapter attached but not opened (USB access rights?)";
    CMotorStatusData* s = velmo_get_motor_status(h, 1);
    EXPECT_NE(s, nullptr) << "no hand answered as slave 1 on channel 0";
    free_motor_status_data(s);
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
}

}  // namespace
}  // namespace velmo
