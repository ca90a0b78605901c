// Opening a detected hand: the C record read back, the link it names opened,
// the context put behind a new handle.
#include "discovery/detected_device.h"
#include "exports/detected_device_c.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace {
constexpr const char* kAutodetectTarget = "qz_velmo_sdk::modbus::modbus_c::connection_autodetect";
}  // namespace

// Returns null on a null pointer, an unconvertible record, a failed initialization or any
// exception. Each of these except the exception leaves one error line under the autodetect target.
VELMO_EXPORT DeviceHandler* init_from_detected(const CDetectedDevice* device) {
    using namespace velmo;
    return cexp::guarded<DeviceHandler*>(nullptr, [&]() -> DeviceHandler* {
        if (device == nullptr) {
            LOG_ERROR(kAutodetectTarget, "Device pointer is null");
            return nullptr;
        }
        auto record = cexp::detected_device_from_c(*device);
        if (!record) {
            LOG_ERROR(kAutodetectTarget, "{}", record.error().message());
            return nullptr;
        }
        // Blocks the calling thread until the device is set up. No handle or turn exists yet, so
        // nothing else can be queued on it.
        auto ctx = rt::block_on([&] { return init_device_from_detected(*record); });
        if (!ctx) {
            LOG_ERROR(kAutodetectTarget, "Failed to initialize device: {}", ctx.error().chain());
            return nullptr;
        }
        // The context moves into a freshly allocated handle, which is the only one referring to
        // it.
        return cexp::make_handle(std::move(*ctx));
    });
}
