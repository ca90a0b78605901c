#include "transport/can_adapters.h"

#include "runtime/log.h"

namespace velmo {

// No adapter can be opened yet in this build, so there is neither a registration
// to release nor a device to close; the closers keep their unconditional lines.
void morvane_close() {
    LOG_INFO("qz_velmo_sdk::can::morvane", "Morvane CAN device closed");
}

void zqwl_close() {}

void socketcan_close() {
    LOG_INFO("qz_velmo_sdk::can::socketcan", "SocketCAN device closed");
}

}  // namespace velmo
