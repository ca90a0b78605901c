// Closing a handle, whatever its link: what is queued on it goes out first, in
// call order, within a bound; nothing of the handle runs once the close returns.
#pragma once

#include <chrono>
#include <optional>

#include "device/device_handle.h"
#include "runtime/function_ref.h"

namespace velmo::cexp {

// How long a close keeps sending the commands queued on its handle; those not
// started by then are dropped (one warn line gives their number). A command that
// has started ends within its own bounds.
inline constexpr std::chrono::milliseconds kQueuedCommandsAtClose{1000};

std::chrono::milliseconds queued_commands_at_close();
// Tests shorten the bound (nullopt: the constant again).
void set_queued_commands_at_close_for_tests(std::optional<std::chrono::milliseconds> bound);

// Runs or drops what is queued on the handle, then `close_link` with the
// handle's turn held, and releases the handle. The context goes with it, unless
// a data collector still holds it.
//
// Inside a CAN FD exchange (a host CAN callback) the close cannot wait for the
// handle's running request, which may wait for that very bus: the queued
// commands are dropped, `close_link` is not called, and a request already
// running ends on its own.
void close_handle(DeviceHandler* handle, FunctionRef<void(DeviceContext&)> close_link);

}  // namespace velmo::cexp
