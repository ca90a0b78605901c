// Discovery over every link, handed to the host as a list of detected-device records.
#include <optional>
#include <string>

#include "discovery/auto_detect.h"
#include "exports/c_records.h"
#include "exports/c_strings.h"
#include "exports/detected_device_c.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/runtime.h"

// Never null for the host: nothing found, and any failure, is an empty list.
VELMO_EXPORT CDetectedDeviceList* velmo_auto_detect(bool scan_all, const char* port,
                                                    uint8_t protocol) {
    using namespace velmo;
    auto empty = [] { return cexp::new_record<CDetectedDeviceList>(); };
    try {
        std::optional<std::string> port_text;
        if (port != nullptr) port_text = cexp::string_in(port);
        std::optional<uint8_t> requested;
        if (protocol != 0) requested = protocol;
        auto found =
            rt::block_on([&] { return discovery::auto_detect(scan_all, port_text, requested); });
        return cexp::detected_list_to_c(found);
    } catch (...) {
        return empty();
    }
}
