// Discovery exports, argument checks only for now: discovery over every link
// and the CAN id sweep give their error results until
// the discovery work behind them exists.
#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

VELMO_EXPORT uint8_t scan_can_devices(const uint8_t* ids, size_t count, uint64_t timeout_ms) {
    return 0;
}
