#include "exports/handle_close.h"

#include "runtime/fifo_lock.h"
#include "runtime/runtime.h"
#include "transport/can/canfd_context.h"

namespace velmo::cexp {

void close_serial_handle(DeviceHandler* handle) {
    SharedContext shared = std::move(handle->inner);
    delete handle;
    // Inside a CAN FD exchange (a host CAN callback) the turn of a CAN FD context
    // may belong to a request waiting for that very bus: waiting for it would never
    // end. Such a context has no serial link to close, so letting go is all there is.
    if (canfd_bus_held_by_this_thread() && shared->ctx.canfd_master_id) return;
    rt::block_on([&] {
        rt::FifoTurn turn(*shared->lock);
        (void)shared->ctx.close_handle();  // an error of the close changes nothing for the host
    });
}

}  // namespace velmo::cexp
