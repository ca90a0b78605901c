// The process-wide choice of EtherCAT back end.
#include <cstring>
#include <mutex>

#include "ethercat/ec_library_port.h"
#include "ethercat/ec_master_port.h"
#include "transport/serial/serial_port.h"

namespace velmo::ec {
namespace {

struct FactorySlot {
    std::mutex mu;
    PortFactory factory;
};

FactorySlot& factory_slot() {
    static FactorySlot* slot = new FactorySlot();
    return *slot;
}

}  // namespace

Error os_error(int errnum) {
    return Error(detail::os_error_text(errnum));
}

Result<std::unique_ptr<EcMasterPort>> open_port(uint8_t master_index) {
    PortFactory factory;
    {
        std::lock_guard lk(factory_slot().mu);
        factory = factory_slot().factory;
    }
    if (factory) return factory(master_index);
    return open_library_port(master_index);
}

void set_port_factory(PortFactory factory) {
    std::lock_guard lk(factory_slot().mu);
    factory_slot().factory = std::move(factory);
}

}  // namespace velmo::ec
