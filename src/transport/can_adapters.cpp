#include "transport/can_adapters.h"

#include "runtime/log.h"

namespace velmo {

// The ZQWL adapter cannot be opened yet in this build, so there is neither a
// registration to release nor a device to close. The SocketCAN and USB
// adapters' closers are in socketcan_backend.cpp and morvane_backend.cpp.
void zqwl_close() {}

}  // namespace velmo
