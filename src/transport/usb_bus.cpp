/*
 * Turns negative USB error codes into readable text and creates USB contexts through a factory
 * that can be installed in place of the libusb-based default. The factory is kept in a
 * process-lifetime optional guarded by its own mutex. new_usb_context copies it under the lock and
 * calls it only after the lock is released.
 */
#include "transport/usb_bus.h"

#include <mutex>

namespace velmo {

// Codes -1 through -12 each have a fixed text; any other value, zero and positive values included,
// falls to "Other error".
const char* usb_error_text(int code) {
    switch (code) {
        case -1:
            return "Input/Output Error";
        case -2:
            return "Invalid parameter";
        case -3:
            return "Access denied (insufficient permissions)";
        case -4:
            return "No such device (it may have been disconnected)";
        case -5:
            return "Entity not found";
        case -6:
            return "Resource busy";
        case -7:
            return "Operation timed out";
        case -8:
            return "Overflow";
        case -9:
            return "Pipe error";
        case -10:
            return "System call interrupted (perhaps due to signal)";
        case -11:
            return "Insufficient memory";
        case -12:
            return "Operation not supported or unimplemented on this platform";
        default:
            return "Other error";
    }
}

namespace {

// Both never destroyed: an adapter may be opened or listed on a library thread
// while the process exits.
std::mutex& factory_mutex() {
    static std::mutex* mu = new std::mutex();
    return *mu;
}

std::optional<UsbContextFactory>& installed_factory() {
    static auto* f = new std::optional<UsbContextFactory>();
    return *f;
}

}  // namespace

void set_usb_context_factory(std::optional<UsbContextFactory> factory) {
    std::lock_guard lk(factory_mutex());
    installed_factory() = std::move(factory);
}

int new_usb_context(std::shared_ptr<UsbContext>& out) {
    UsbContextFactory factory;
    {
        std::lock_guard lk(factory_mutex());
        // Copied under the lock and called after it is released, so a factory installed or cleared
        // meanwhile does not change this call, and the factory itself may call
        // set_usb_context_factory without deadlock.
        if (installed_factory()) factory = *installed_factory();
    }
    // An empty optional and an empty function both fall back to the libusb context; the return
    // value and `out` come from whichever one runs.
    if (factory) return factory(out);
    return new_libusb_context(out);
}

}  // namespace velmo
