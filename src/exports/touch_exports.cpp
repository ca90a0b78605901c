// Touch exports: the sensor commands (queued on the handle, outcome dropped;
// enable and calibrate also have a blocking form with a status) and the record
// getters. A record getter turns any failure into null; the host releases each
// record with its own free function (record_free.cpp).
#include <algorithm>

#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "exports/touch_c_records.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "touch/array_pressure.h"
#include "touch/capacitive_reads.h"
#include "touch/force3d_reads.h"
#include "touch/touch_commands.h"
#include "touch/touch_reads.h"
#include "touch/touch_rules.h"

using namespace velmo;

namespace {

// Target under which this file logs its warning.
constexpr const char* kExportTarget = "qz_velmo_sdk::modbus::modbus_c::motor_v1v2";

// Runs the op through run_detached inside guarded_void. op is moved into that call, and nothing
// comes back to the caller.
template <typename Op>
void detached(DeviceHandler* handle, Op op) {
    cexp::guarded_void([&] { cexp::run_detached(handle, std::move(op)); });
}

// Blocks until the op finishes and turns its result into an int32_t status with status_of. A null
// handle and the guarded fallback both give -1.
template <typename Op>
int32_t with_status(DeviceHandler* handle, Op op) {
    if (handle == nullptr) return -1;
    return cexp::guarded<int32_t>(-1,
                                  [&] { return cexp::status_of(cexp::run_blocking(handle, op)); });
}

}  // namespace

// --- Commands ---

VELMO_EXPORT void velmo_enable_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                            uint8_t finger_mask) {
    // A null handle is dropped here because detached passes the handle on untested; each detached
    // command below checks it the same way.
    if (handle == nullptr) return;
    detached(handle, [=](DeviceContext& ctx) {
        return touch::touch_sensor_setup(ctx, slave_id, finger_mask);
    });
}

VELMO_EXPORT int32_t velmo_enable_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                           uint8_t finger_mask) {
    // The _with_status forms rely on with_status for the null-handle check, which returns -1.
    return with_status(handle, [=](DeviceContext& ctx) {
        return touch::touch_sensor_setup(ctx, slave_id, finger_mask);
    });
}

VELMO_EXPORT void velmo_calibrate_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                               uint8_t finger_mask) {
    // Same path as enable: the mask goes to touch::touch_sensor_calibrate, and the host gets no
    // outcome.
    if (handle == nullptr) return;
    detached(handle, [=](DeviceContext& ctx) {
        return touch::touch_sensor_calibrate(ctx, slave_id, finger_mask);
    });
}

VELMO_EXPORT int32_t velmo_calibrate_touch_sensor_with_status(DeviceHandler* handle,
                                                              uint8_t slave_id,
                                                              uint8_t finger_mask) {
    return with_status(handle, [=](DeviceContext& ctx) {
        return touch::touch_sensor_calibrate(ctx, slave_id, finger_mask);
    });
}

VELMO_EXPORT void velmo_reset_touch_sensor(DeviceHandler* handle, uint8_t slave_id,
                                           uint8_t finger_mask) {
    if (handle == nullptr) return;
    detached(handle, [=](DeviceContext& ctx) {
        // Reset has no _with_status form, so its outcome is never reported to the host.
        return touch::touch_sensor_reset(ctx, slave_id, finger_mask);
    });
}

VELMO_EXPORT void velmo_set_array_pressure_sleep(DeviceHandler* handle, uint8_t slave_id,
                                                 bool sleep) {
    if (handle == nullptr) return;
    detached(handle, [=](DeviceContext& ctx) {
        // The sleep flag is captured by value and reaches set_array_pressure_sleep unchanged.
        return touch::set_array_pressure_sleep(ctx, slave_id, sleep);
    });
}

// --- Capacitive reads ---

VELMO_EXPORT CTouchFingerData* velmo_get_touch_status(DeviceHandler* handle, uint8_t slave_id) {
    // Each record getter checks the handle before guarded, so a null handle costs no blocking call
    // and returns null.
    if (handle == nullptr) return nullptr;
    return cexp::guarded<CTouchFingerData*>(nullptr, [&]() -> CTouchFingerData* {
        auto items = cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            return touch::get_touch_sensor_status(ctx, slave_id);
        });
        // A read that failed, or that returned anything other than exactly kTouchFingers items,
        // gives null rather than a partly filled record.
        if (!items || items->size() != touch::kTouchFingers) return nullptr;
        auto* record = cexp::new_record<CTouchFingerData>();
        if (record == nullptr) return nullptr;
        // Items are copied in the order the read returned them, item i into record->items[i].
        for (size_t i = 0; i < touch::kTouchFingers; ++i)
            cexp::fill_touch_finger_item(record->items[i], (*items)[i]);
        return record;
    });
}

// An index past the pinky is refused before the handle is locked.
VELMO_EXPORT CTouchFingerItem* velmo_get_single_touch_status(DeviceHandler* handle,
                                                             uint8_t slave_id,
                                                             uint8_t finger_index) {
    if (handle == nullptr || finger_index >= touch::kTouchFingers) return nullptr;
    return cexp::guarded<CTouchFingerItem*>(nullptr, [&]() -> CTouchFingerItem* {
        auto item = cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            return touch::get_single_touch_sensor_status(ctx, slave_id, finger_index);
        });
        // A failed read gives null before any record is allocated.
        if (!item) return nullptr;
        auto* record = cexp::new_record<CTouchFingerItem>();
        if (record == nullptr) return nullptr;
        // The single item uses the same field mapping as each entry of velmo_get_touch_status.
        cexp::fill_touch_finger_item(*record, *item);
        return record;
    });
}

VELMO_EXPORT CTouchRawData* velmo_get_touch_raw_data(DeviceHandler* handle, uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return cexp::guarded<CTouchRawData*>(nullptr, [&]() -> CTouchRawData* {
        // The per-finger lists of this read are checked by fill_touch_raw_data below.
        auto raw = cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            return touch::velmo_get_touch_sensor_raw_data(ctx, slave_id);
        });
        if (!raw) return nullptr;
        auto* record = cexp::new_record<CTouchRawData>();
        if (record == nullptr) return nullptr;
        // A raw read whose channel counts match neither layout is logged. The unused record is
        // released with free_touch_raw_data, and the host gets null.
        if (!cexp::fill_touch_raw_data(*record, *raw)) {
            LOG_WARN(kExportTarget, "velmo_get_touch_raw_data: invalid channel counts");
            free_touch_raw_data(record);
            return nullptr;
        }
        return record;
    });
}

// --- Force-3D ---

VELMO_EXPORT CForce3dTouchSummary* velmo_get_force3d_touch_summary(DeviceHandler* handle,
                                                                   uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return cexp::guarded<CForce3dTouchSummary*>(nullptr, [&]() -> CForce3dTouchSummary* {
        auto summary = cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            // A failed summary read gives null; otherwise every point in it is converted.
            return touch::get_force3d_touch_summary(ctx, slave_id);
        });
        if (!summary) return nullptr;
        auto* record = cexp::new_record<CForce3dTouchSummary>();
        if (record == nullptr) return nullptr;
        // Each point becomes a CForce3dPoint of high, low and value, stored in fingers in the
        // order summary->points holds them.
        for (size_t i = 0; i < summary->points.size(); ++i)
            record->fingers[i] = cexp::c_force3d_point(summary->points[i]);
        return record;
    });
}

VELMO_EXPORT CForce3dFingerArray* velmo_get_force3d_finger_array(DeviceHandler* handle,
                                                                 uint8_t slave_id,
                                                                 uint8_t finger_index) {
    if (handle == nullptr) return nullptr;
    return cexp::guarded<CForce3dFingerArray*>(nullptr, [&]() -> CForce3dFingerArray* {
        auto points = cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            return touch::get_force3d_finger_array(ctx, slave_id, finger_index);
        });
        if (!points) return nullptr;
        auto* record = cexp::new_record<CForce3dFingerArray>();
        if (record == nullptr) return nullptr;
        // n is the smaller of the number of points read and the number of slots in record->points.
        // If the read returns more points than the record holds, only the first
        // std::size(record->points) are kept, and count tells the host how many slots are filled.
        const size_t n = std::min(points->size(), std::size(record->points));
        for (size_t i = 0; i < n; ++i) record->points[i] = cexp::c_force3d_point((*points)[i]);
        record->count = static_cast<uint16_t>(n);
        return record;
    });
}

// --- Array pressure ---

VELMO_EXPORT CArrayPressureTouchData* velmo_get_array_pressure_touch_data(DeviceHandler* handle,
                                                                          uint8_t slave_id) {
    if (handle == nullptr) return nullptr;
    return cexp::guarded<CArrayPressureTouchData*>(nullptr, [&]() -> CArrayPressureTouchData* {
        auto sample = cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            return touch::get_array_pressure_touch_data(ctx, slave_id);
        });
        if (!sample) return nullptr;
        auto* record = cexp::new_record<CArrayPressureTouchData>();
        if (record == nullptr) return nullptr;
        // fill_array_pressure receives the sample's status, flag and values and writes them into
        // the record.
        cexp::fill_array_pressure(*record, sample->status, sample->flag, sample->values);
        return record;
    });
}
