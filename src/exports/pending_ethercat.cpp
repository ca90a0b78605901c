// EtherCAT loop exports, argument checks only for now: with a handle they do
// nothing until the process-data loop exists. Neither reports an outcome.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

// A null or empty slave list is not refused: the loop then runs with no slaves.
VELMO_EXPORT void ethercat_start_loop(DeviceHandler* handle, const uint16_t* slave_positions,
                                      int slave_count, uint16_t assign_activate,
                                      uint32_t sync0_cycle_time, int32_t sync0_shift_time,
                                      uint32_t sync1_cycle_time, int32_t sync1_shift_time) {
    if (handle == nullptr) return;
}

VELMO_EXPORT void ethercat_stop_loop(DeviceHandler* handle) {
    if (handle == nullptr) return;
}
