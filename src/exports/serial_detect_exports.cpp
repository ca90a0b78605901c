// Finding a hand on a serial port before opening it: the three searches hand
// back a CDeviceConfig (released by free_device_config), the listing only logs.
#include <optional>
#include <string>

#include "discovery/serial_autodetect.h"
#include "exports/c_records.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "transport/serial/serial_port_list.h"

using namespace velmo;

namespace {

using Search = Result<discovery::DeviceConfig> (*)(const std::optional<std::string>&, bool,
                                                   const discovery::AutoDetectOptions&);

// Null names no port; any other string, the empty one included, is the port.
CDeviceConfig* run_search(Search search, const char* port, bool quick) {
    return cexp::guarded<CDeviceConfig*>(nullptr, [&]() -> CDeviceConfig* {
        std::optional<std::string> name;
        if (port != nullptr) name = cexp::string_in(port);
        auto found = rt::block_on([&] { return search(name, quick, {}); });
        if (!found) return nullptr;
        auto bps = baudrate_bps(found->baudrate);
        if (!bps) return nullptr;
        auto* record = cexp::new_record<CDeviceConfig>();
        if (record == nullptr) return nullptr;
        record->protocol = static_cast<uint8_t>(found->protocol);
        record->baudrate = *bps;
        record->slave_id = found->slave_id;
        if (!cexp::set_string(record->port_name, found->port_name)) {
            free_device_config(record);
            return nullptr;
        }
        return record;
    });
}

}  // namespace

VELMO_EXPORT CDeviceConfig* auto_detect_device(const char* port, bool quick) {
    return run_search(&discovery::auto_detect_device, port, quick);
}

VELMO_EXPORT CDeviceConfig* auto_detect_modbus_tavo1(const char* port, bool quick) {
    return run_search(&discovery::auto_detect_modbus_tavo1, port, quick);
}

VELMO_EXPORT CDeviceConfig* auto_detect_modbus_tavo2(const char* port, bool quick) {
    return run_search(&discovery::auto_detect_modbus_tavo2, port, quick);
}

// Runs on the calling thread: its only effect is the listing's log lines.
VELMO_EXPORT void list_available_ports(void) {
    cexp::guarded_void([] { (void)available_port_names(); });
}
