// System and device-information exports that talk to the hand: device
// information, touch vendor, the RS-485 and CAN FD rates (crossing the C
// interface in bit/s and kbit/s), slave id and the two resets.
#include "device/enums.h"
#include "exports/c_records.h"
#include "exports/hand_op_frame.h"
#include "hand/device_info.h"
#include "hand/system_config.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

// The handle is checked before guarded, so a null handle returns null without running the blocking
// read.
VELMO_EXPORT CDeviceInfo* velmo_get_device_info(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return cexp::guarded<CDeviceInfo*>(nullptr, [&]() -> CDeviceInfo* {
        auto info = cexp::run_blocking(
            handle, [&](DeviceContext& ctx) { return hand::get_device_info(ctx, slave_id); });
        if (!info) return nullptr;
        auto* record = cexp::new_record<CDeviceInfo>();
        if (record == nullptr) return nullptr;
        // sku_type is narrowed to uint8_t and hardware_type goes through hardware_type_to_c;
        // hand_type is copied unchanged.
        record->sku_type = static_cast<uint8_t>(info->sku_type);
        record->hand_type = info->hand_type;
        record->hardware_type = hardware_type_to_c(info->hardware_type);
        // The || chain stops at the first string that fails to copy. The partly filled record then
        // goes through free_device_info, the same release the host uses, and the host gets null.
        if (!cexp::set_string(record->serial_number, info->serial_number) ||
            !cexp::set_string(record->firmware_version, info->firmware_version) ||
            !cexp::set_string(record->hardware_version, info->hardware_version)) {
            free_device_info(record);
            return nullptr;
        }
        return record;
    });
}

VELMO_EXPORT uint8_t velmo_get_touch_vendor(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(handle, uint8_t{0}, [=](DeviceContext& ctx) {
        return hand::get_touch_vendor(ctx, slave_id);
    });
}

VELMO_EXPORT uint32_t velmo_get_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(handle, uint32_t{0}, [=](DeviceContext& ctx) -> Result<uint32_t> {
        // VELMO_TRY returns the read's error before any conversion, so only a successful read
        // reaches baudrate_bps.
        VELMO_TRY(Baudrate code, hand::get_serial_port_baudrate(ctx, slave_id));
        // A code that baudrate_bps cannot convert is reported as a successful 0, not as an error.
        return baudrate_bps(code).value_or(0);
    });
}

VELMO_EXPORT void velmo_set_rs485_baudrate(DeviceHandler* handle, uint8_t slave_id,
                                           uint32_t baudrate) {
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        // The bit/s value is not converted here; hand::set_serialport_baudrate receives it as the
        // host gave it.
        return hand::set_serialport_baudrate(ctx, slave_id, baudrate);
    });
}

VELMO_EXPORT uint16_t velmo_get_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id) {
    return cexp::get_value(handle, uint16_t{0}, [=](DeviceContext& ctx) -> Result<uint16_t> {
        VELMO_TRY(CanFdBaudrate code, hand::get_canfd_baudrate(ctx, slave_id));
        // As with the RS-485 read, an unknown CAN FD code becomes a successful 0; known codes come
        // back in kbit/s.
        return canfd_baudrate_kbps(code).value_or(0);
    });
}

VELMO_EXPORT void velmo_set_canfd_baudrate(DeviceHandler* handle, uint8_t slave_id, uint32_t kbps) {
    // The rate in kbit/s is handed to hand::set_canfd_baudrate unchanged.
    cexp::queue_op(
        handle, [=](DeviceContext& ctx) { return hand::set_canfd_baudrate(ctx, slave_id, kbps); });
}

VELMO_EXPORT void velmo_set_slave_id(DeviceHandler* handle, uint8_t slave_id,
                                     uint8_t new_slave_id) {
    // slave_id addresses the hand under its current id; new_slave_id is the value written to it.
    cexp::queue_op(handle, [=](DeviceContext& ctx) {
        return hand::set_slave_id(ctx, slave_id, new_slave_id);
    });
}

// Both resets are queued like the setters and report no outcome to the host.
VELMO_EXPORT void velmo_reset_default_gesture(DeviceHandler* handle, uint8_t slave_id) {
    cexp::queue_op(handle,
                   [=](DeviceContext& ctx) { return hand::reset_default_gesture(ctx, slave_id); });
}

VELMO_EXPORT void velmo_reset_default_settings(DeviceHandler* handle, uint8_t slave_id) {
    cexp::queue_op(handle,
                   [=](DeviceContext& ctx) { return hand::reset_default_settings(ctx, slave_id); });
}
