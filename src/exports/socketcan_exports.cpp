// SocketCAN exports: list and probe the machine's CAN interfaces, open one as
// the process's CAN back end, close it. They run on the caller's thread and
// hold no state of their own.
#include <optional>
#include <string>

#include "exports/c_records.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_backend.h"
#include "transport/can/adapters/socketcan/socketcan_interfaces.h"

namespace {

// Log target shared by every message in this file.
constexpr const char* kTarget = "qz_velmo_sdk::modbus::modbus_c::connection_socketcan";

// Null means no interface was named and becomes an empty optional. Any other string, even an empty
// one, is copied and passed on as the name.
std::optional<std::string> name_in(const char* iface) {
    if (iface == nullptr) return std::nullopt;
    return velmo::cexp::string_in(iface);
}

// canfd picks which opener runs. Both paths return 0 on success and -1 on failure, and -1 is also
// the guarded fallback.
int32_t init(const char* iface, bool canfd) {
    return velmo::cexp::guarded(int32_t{-1}, [&] {
        auto opened = canfd ? velmo::socketcan_init_canfd(name_in(iface))
                            : velmo::socketcan_init_can(name_in(iface));
        if (!opened.ok()) {
            if (canfd)
                LOG_ERROR(kTarget, "Failed to initialize SocketCAN CANFD device: {}",
                          opened.error().chain());
            else
                LOG_ERROR(kTarget, "Failed to initialize SocketCAN CAN device: {}",
                          opened.error().chain());
            // Both returns are written as int32_t so the lambda deduces a single return type.
            return int32_t{-1};
        }
        // On success, the value the opener returned is printed in the log line.
        if (canfd)
            LOG_INFO(kTarget, "SocketCAN CANFD device initialized: {}", *opened);
        else
            LOG_INFO(kTarget, "SocketCAN CAN device initialized: {}", *opened);
        return int32_t{0};
    });
}

}  // namespace

VELMO_EXPORT CSocketCanDeviceList* list_socketcan_devices(void) {
    return velmo::cexp::guarded(
        static_cast<CSocketCanDeviceList*>(nullptr), []() -> CSocketCanDeviceList* {
            auto found = velmo::socketcan_list_interfaces();
            // A failed listing is logged, and the host gets a newly made record from new_record
            // rather than the null fallback.
            if (!found.ok()) {
                LOG_ERROR(kTarget, "Failed to list SocketCAN devices: {}", found.error().chain());
                return velmo::cexp::new_record<CSocketCanDeviceList>();
            }
            // make_list gets the fill, which returns set_string's result for the name copy, and
            // free_socketcan_device_list, the same release the host uses.
            return velmo::cexp::make_list<CSocketCanDeviceList>(
                *found,
                [](CSocketCanDeviceInfo& out, const velmo::SocketCanInterface& in) {
                    out.supports_canfd = in.canfd ? 1 : 0;
                    out.is_up = in.up ? 1 : 0;
                    return velmo::cexp::set_string(out.name, in.name);
                },
                &free_socketcan_device_list);
        });
}

VELMO_EXPORT bool is_socketcan_available(const char* iface) {
    // A null name is answered false without entering guarded.
    if (iface == nullptr) return false;
    return velmo::cexp::guarded(
        false, [&] { return velmo::is_can_interface(velmo::cexp::string_in(iface)); });
}

VELMO_EXPORT int32_t init_socketcan_can(const char* iface) {
    return init(iface, false);
}

VELMO_EXPORT int32_t init_socketcan_canfd(const char* iface) {
    return init(iface, true);
}

VELMO_EXPORT void close_socketcan(void) {
    // The host gets no result; the debug line is logged after the close call.
    velmo::cexp::guarded_void([] {
        velmo::socketcan_close();
        LOG_DEBUG(kTarget, "SocketCAN device closed");
    });
}
