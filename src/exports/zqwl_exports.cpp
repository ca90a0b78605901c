// ZQWL adapter exports: list the adapters attached to the machine, open one as
// the process's CAN back end in CAN 2.0 or CAN FD mode, close it. They run on
// the caller's thread and hold no state of their own.
#include <string>

#include "exports/c_records.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/zqwl/zqwl_backend.h"

namespace {

// Log target for every message in this file.
constexpr const char* kTarget = "qz_velmo_sdk::modbus::modbus_c::connection_zqwl";

}  // namespace

// Listings are never null for the host: nothing found is an empty list.
VELMO_EXPORT CZqwlDeviceList* list_zqwl_devices(void) {
    // Null is only the guarded fallback. A failed listing is logged and answered with a fresh
    // record from new_record.
    return velmo::cexp::guarded(static_cast<CZqwlDeviceList*>(nullptr), []() -> CZqwlDeviceList* {
        auto found = velmo::zqwl_list_devices();
        if (!found.ok()) {
            LOG_ERROR(kTarget, "Failed to list ZQWL devices: {}", found.error().chain());
            return velmo::cexp::new_record<CZqwlDeviceList>();
        }
        return velmo::cexp::make_list<CZqwlDeviceList>(
            *found,
            [](CZqwlDeviceInfo& out, const velmo::ZqwlDeviceInfo& in) {
                // A product id that zqwl_model doesn't know still gives an entry, with the canfd
                // flag and channel count of a value-initialized ZqwlModel.
                const auto model = velmo::zqwl_model(in.product_id).value_or(velmo::ZqwlModel{});
                // model carries the raw product id, the same value as product_id.
                out.model = in.product_id;
                out.vendor_id = in.vendor_id;
                out.product_id = in.product_id;
                out.supports_canfd = model.canfd ? 1 : 0;
                out.channel_count = model.channels;
                // The fill's result is whether the port name copied. make_list is also handed
                // free_zqwl_device_list, the same release the host uses.
                return velmo::cexp::set_string(out.port_name, in.port_name);
            },
            &free_zqwl_device_list);
    });
}

VELMO_EXPORT int32_t init_zqwl_can(const char* port, uint32_t baudrate) {
    return velmo::cexp::guarded(int32_t{-1}, [&] {
        // A null port is logged and refused before any string is made.
        if (port == nullptr) {
            LOG_ERROR(kTarget, "Port name is null");
            return int32_t{-1};
        }
        const std::string name = velmo::cexp::string_in(port);
        // CAN 2.0 passes the one rate as both arbitration and data rate, with the CAN FD flag off.
        // For example, init_zqwl_can(port, 500000) opens at 500000 and 500000.
        if (auto opened = velmo::zqwl_open(name, baudrate, baudrate, false); !opened.ok()) {
            LOG_ERROR(kTarget, "Failed to initialize ZQWL CAN device: {}", opened.error().chain());
            return int32_t{-1};
        }
        LOG_INFO(kTarget, "ZQWL CAN device initialized: port={}, baudrate={}", name, baudrate);
        return int32_t{0};
    });
}

VELMO_EXPORT int32_t init_zqwl_canfd(const char* port, uint32_t arb_baudrate,
                                     uint32_t data_baudrate) {
    return velmo::cexp::guarded(int32_t{-1}, [&] {
        if (port == nullptr) {
            LOG_ERROR(kTarget, "Port name is null");
            return int32_t{-1};
        }
        const std::string name = velmo::cexp::string_in(port);
        // Here the two rates go separately and the flag is on, so arbitration 1000000 with data
        // 5000000 reaches zqwl_open as those two values.
        if (auto opened = velmo::zqwl_open(name, arb_baudrate, data_baudrate, true); !opened.ok()) {
            LOG_ERROR(kTarget, "Failed to initialize ZQWL CANFD device: {}",
                      opened.error().chain());
            return int32_t{-1};
        }
        LOG_INFO(kTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}", name,
                 arb_baudrate, data_baudrate);
        return int32_t{0};
    });
}

VELMO_EXPORT void close_zqwl(void) {
    // No status comes back; the debug line is logged after zqwl_close returns.
    velmo::cexp::guarded_void([] {
        velmo::zqwl_close();
        LOG_DEBUG(kTarget, "ZQWL device closed");
    });
}
