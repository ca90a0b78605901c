// The C handle: a heap cell holding one shared reference to a lock-guarded context.
#pragma once

#include <memory>

#include "device/device_context.h"
#include "runtime/fifo_lock.h"

namespace velmo {

struct GuardedContext {
    explicit GuardedContext(DeviceContext c) : ctx(std::move(c)) {}
    std::shared_ptr<rt::FifoLock> lock = rt::FifoLock::create();
    DeviceContext ctx;
};

using SharedContext = std::shared_ptr<GuardedContext>;

}  // namespace velmo

// Opaque to the host (declared as an incomplete struct in the public header).
struct DeviceHandler {
    velmo::SharedContext inner;
};
