// System and device-information exports that talk to the hand, argument checks
// only for now: each gives its error result until the hand operations exist.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

VELMO_EXPORT CDeviceInfo* velmo_get_device_info(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return nullptr;
}

VELMO_EXPORT uint32_t velmo_get_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void velmo_set_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id,
                                           uint32_t baudrate) {
    if (handle == nullptr) return;
}

VELMO_EXPORT uint16_t velmo_get_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}

VELMO_EXPORT void velmo_set_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t kbps) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void velmo_set_slave_id(DeviceHandler* handle, uint8_t slave_id,
                                     uint8_t new_slave_id) {
    if (handle == nullptr) return;
}

VELMO_EXPORT uint8_t velmo_get_touch_vendor(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return 0;
    return 0;
}
