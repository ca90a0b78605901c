// Closing a handle. A serial handle's close waits for its turn behind every
// request that holds or waits for the handle's lock, closes the link and lets go
// of the handle; a CAN or EtherCAT handle's close only lets go of it, and what is
// queued on it still runs. The context goes with its last reference: the handle's,
// a detached request's or a data collector's.
#pragma once

#include "device/device_handle.h"

namespace velmo::cexp {

// Takes the handle's turn after every request ahead of it (none is dropped, there
// is no bound), closes the Modbus client or protobuf link, ends the turn and
// releases the handle. Requests queued behind the close, and a data collector's
// later reads, then run on the closed context and fail: they no longer take the
// host's register callbacks, and the link is closed. (A CAN or EtherCAT handle's
// close is release_handle.)
void close_serial_handle(DeviceHandler* handle);

}  // namespace velmo::cexp
