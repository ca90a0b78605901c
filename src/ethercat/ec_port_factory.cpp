// The process-wide choice of EtherCAT back end.
#include <cstring>

#include "ethercat/ec_installed.h"
#include "ethercat/ec_library_port.h"
#include "ethercat/ec_master_port.h"
#include "transport/serial/serial_port.h"

namespace velmo::ec {
// Wraps the text detail::os_error_text gives for an errno value in an Error.
Error os_error(int errnum) {
    return Error(detail::os_error_text(errnum));
}

// An installed factory takes precedence; when none is installed (an empty one tests false), the
// library back end opens the master.
Result<std::unique_ptr<EcMasterPort>> open_port(uint8_t master_index) {
    if (PortFactory factory = InstalledOpener<PortFactory>::instance().get())
        return factory(master_index);
    return open_library_port(master_index);
}

void set_port_factory(PortFactory factory) {
    InstalledOpener<PortFactory>::instance().set(std::move(factory));
}

}  // namespace velmo::ec
