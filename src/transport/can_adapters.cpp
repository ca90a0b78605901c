#include "transport/can_adapters.h"

#include "runtime/log.h"

namespace velmo {

// The USB adapter cannot be opened yet in this build, so there is neither a
// registration to release nor a device to close; its closer keeps its
// unconditional line. SocketCAN's and ZQWL's closers are in their back ends.
void morvane_close() {
    LOG_INFO("qz_velmo_sdk::can::morvane", "Morvane CAN device closed");
}

}  // namespace velmo
