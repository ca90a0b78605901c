// Firmware-upgrade exports, argument checks only for now: they do nothing until
// the upgrade exists.
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

// --- Firmware upgrade ---

VELMO_EXPORT void start_dfu(DeviceHandler* handle, uint8_t slave_id, const char* firmware_path,
                            uint64_t wait_seconds) {
    if (handle == nullptr || firmware_path == nullptr) return;
}

// Takes no handle: it marks the slave's upgrade aborted wherever it runs.
VELMO_EXPORT void stop_dfu(uint8_t slave_id) {}
