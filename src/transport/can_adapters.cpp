#include "transport/can_adapters.h"

#include "runtime/log.h"

namespace velmo {

// The ZQWL and USB adapters cannot be opened yet in this build, so there is
// neither a registration to release nor a device to close; the closers keep
// their unconditional lines. SocketCAN's closer is in socketcan_backend.cpp.
void morvane_close() {
    LOG_INFO("qz_velmo_sdk::can::morvane", "Morvane CAN device closed");
}

void zqwl_close() {}

}  // namespace velmo
