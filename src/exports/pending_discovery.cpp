// Discovery exports, argument checks only for now: discovery over every link
// and the CAN id sweep give their error results until
// the discovery work behind them exists.
#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

// A listing is never null for the host: nothing found is an empty list.
VELMO_EXPORT CDetectedDeviceList* velmo_auto_detect(bool scan_all, const char* port,
                                                    uint8_t protocol) {
    return velmo::cexp::new_record<CDetectedDeviceList>();
}

