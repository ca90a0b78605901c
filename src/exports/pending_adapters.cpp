// ZQWL adapter exports, argument checks only for now: the opener fails and the
// listing is empty until the adapter exists.
#include "exports/c_records.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

namespace {
constexpr const char* kZqwlTarget = "qz_velmo_sdk::modbus::modbus_c::connection_zqwl";
}  // namespace

// Listings are never null for the host: nothing found is an empty list.
VELMO_EXPORT CZqwlDeviceList* list_zqwl_devices(void) {
    return velmo::cexp::new_record<CZqwlDeviceList>();
}

VELMO_EXPORT int32_t init_zqwl_can(const char* port, uint32_t baudrate) {
    if (port == nullptr) {
        velmo::cexp::guarded_void([] { LOG_ERROR(kZqwlTarget, "Port name is null"); });
        return -1;
    }
    return -1;
}

VELMO_EXPORT int32_t init_zqwl_canfd(const char* port, uint32_t arb_baudrate,
                                     uint32_t data_baudrate) {
    if (port == nullptr) {
        velmo::cexp::guarded_void([] { LOG_ERROR(kZqwlTarget, "Port name is null"); });
        return -1;
    }
    return -1;
}

VELMO_EXPORT void close_zqwl(void) {}
