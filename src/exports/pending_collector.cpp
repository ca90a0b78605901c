// Data collector exports, argument checks only for now: no collector can be made
// yet, so every constructor gives null and the others see only null collectors.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

// A motor buffer and a nonzero motor_frequency are required. Since motor_buffer_new always gives
// null, a motor buffer the host got from this library is null and is refused here.
VELMO_EXPORT DataCollector* data_collector_new_basic(DeviceHandler* handle, MotorBuffer* motor,
                                                     uint8_t slave_id, uint32_t motor_frequency,
                                                     int enable_stats) {
    if (handle == nullptr || motor == nullptr || motor_frequency == 0) return nullptr;
    return nullptr;
}

VELMO_EXPORT DataCollector* data_collector_new_capacitive(DeviceHandler* handle, MotorBuffer* motor,
                                                          TouchBuffer* touch, uint8_t slave_id,
                                                          uint32_t motor_frequency,
                                                          uint32_t touch_frequency,
                                                          int enable_stats) {
    // touch_frequency is not checked, so 0 passes. Only motor_frequency must be nonzero.
    if (handle == nullptr || motor == nullptr || touch == nullptr || motor_frequency == 0)
        return nullptr;
    return nullptr;
}

VELMO_EXPORT DataCollector* data_collector_new_pressure_summary(
    DeviceHandler* handle, MotorBuffer* motor, PressureSummaryBuffer* summary, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t summary_frequency, int enable_stats) {
    // The summary buffer joins the required pointers. summary_frequency is not checked, so 0
    // passes.
    if (handle == nullptr || motor == nullptr || summary == nullptr || motor_frequency == 0)
        return nullptr;
    return nullptr;
}

VELMO_EXPORT DataCollector* data_collector_new_pressure_detailed(
    DeviceHandler* handle, MotorBuffer* motor, PressureDetailedBuffer* detailed, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t detailed_frequency, int enable_stats) {
    // The detailed buffer is required. detailed_frequency is not checked, so 0 passes.
    if (handle == nullptr || motor == nullptr || detailed == nullptr || motor_frequency == 0)
        return nullptr;
    return nullptr;
}

VELMO_EXPORT DataCollector* data_collector_new_pressure_hybrid(
    DeviceHandler* handle, MotorBuffer* motor, PressureSummaryBuffer* summary,
    PressureDetailedBuffer* detailed, uint8_t slave_id, uint32_t motor_frequency,
    uint32_t summary_frequency, uint32_t detailed_frequency, int enable_stats) {
    // The hybrid collector needs both pressure buffers, and a null in either one refuses the whole
    // call.
    if (handle == nullptr || motor == nullptr || summary == nullptr || detailed == nullptr ||
        motor_frequency == 0)
        return nullptr;
    return nullptr;
}

VELMO_EXPORT DataCollector* data_collector_new_array_pressure(
    DeviceHandler* handle, MotorBuffer* motor, ArrayPressureTouchBuffer* array, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t touch_frequency, int enable_stats) {
    // The array buffer is required. touch_frequency is not checked here.
    if (handle == nullptr || motor == nullptr || array == nullptr || motor_frequency == 0)
        return nullptr;
    return nullptr;
}

// Each control function maps a null collector to -1.
VELMO_EXPORT int data_collector_start(DataCollector* collector) {
    if (collector == nullptr) return -1;
    return -1;
}

VELMO_EXPORT int data_collector_stop(DataCollector* collector) {
    if (collector == nullptr) return -1;
    return -1;
}

VELMO_EXPORT int data_collector_wait(DataCollector* collector) {
    if (collector == nullptr) return -1;
    return -1;
}

// The int result lets -1 report a null collector separately from a running flag.
VELMO_EXPORT int data_collector_is_running(DataCollector* collector) {
    if (collector == nullptr) return -1;
    return -1;
}

// Freeing null does nothing, so a null from a constructor can be passed straight back.
VELMO_EXPORT void data_collector_free(DataCollector* collector) {
    if (collector == nullptr) return;
}
