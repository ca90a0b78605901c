// The free_* exports: each releases one kind of record the library handed out,
// with everything the record owns. All accept null. Strings and arrays were
// allocated on the C heap (see c_records.h), so free() releases them; a string
// pointer the host has set to null is skipped (free(NULL) does nothing).
#include <cstdlib>

#include "exports/c_records.h"
#include "exports/export_frame.h"

namespace {

// A list record: each entry's strings, then the entry array, then the record.
template <typename List, typename ReleaseEntry>
void release_list(List* list, ReleaseEntry release_entry) {
    if (list == nullptr) return;
    if (list->devices != nullptr) {
        for (size_t i = 0; i < list->count; ++i) release_entry(list->devices[i]);
        std::free(list->devices);
    }
    std::free(list);
}

}  // namespace

// Records without owned strings: one allocation each.
VELMO_EXPORT void free_motor_status_data(CMotorStatusData* data) {
    std::free(data);
}
VELMO_EXPORT void free_touch_finger_data(CTouchFingerData* data) {
    std::free(data);
}
VELMO_EXPORT void free_touch_finger_item(CTouchFingerItem* item) {
    std::free(item);
}
VELMO_EXPORT void free_touch_raw_data(CTouchRawData* data) {
    std::free(data);
}
VELMO_EXPORT void free_array_pressure_touch_data(CArrayPressureTouchData* data) {
    std::free(data);
}
VELMO_EXPORT void free_force3d_finger_array(CForce3dFingerArray* array) {
    std::free(array);
}
VELMO_EXPORT void free_force3d_touch_summary(CForce3dTouchSummary* summary) {
    std::free(summary);
}
VELMO_EXPORT void free_led_info(CLedInfo* info) {
    std::free(info);
}
VELMO_EXPORT void free_button_event(CButtonEvent* event) {
    std::free(event);
}
VELMO_EXPORT void free_turbo_config(CTurboConfig* config) {
    std::free(config);
}

VELMO_EXPORT void free_device_info(CDeviceInfo* info) {
    if (info == nullptr) return;
    std::free(info->serial_number);
    std::free(info->firmware_version);
    std::free(info->hardware_version);
    std::free(info);
}

VELMO_EXPORT void free_device_config(CDeviceConfig* config) {
    if (config == nullptr) return;
    std::free(config->port_name);
    std::free(config);
}

VELMO_EXPORT void free_detected_device_list(CDetectedDeviceList* list) {
    release_list(list, [](CDetectedDevice& d) {
        std::free(d.port_name);
        std::free(d.serial_number);
        std::free(d.firmware_version);
    });
}

VELMO_EXPORT void free_zqwl_device_list(CZqwlDeviceList* list) {
    release_list(list, [](CZqwlDeviceInfo& d) { std::free(d.port_name); });
}

VELMO_EXPORT void free_socketcan_device_list(CSocketCanDeviceList* list) {
    release_list(list, [](CSocketCanDeviceInfo& d) { std::free(d.name); });
}
