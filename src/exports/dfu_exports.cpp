// The firmware-upgrade exports and the two bridges that carry a session's
// state and progress to the host's callbacks. The host learns the outcome
// only through those callbacks: both exports return nothing.
#include <chrono>

#include "device/enums.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "firmware/dfu_entry.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "transport/host_callbacks.h"

namespace velmo::cexp {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::modbus::modbus_c::factory";

DfuStateObserver dfu_state_callback_bridge(std::chrono::steady_clock::time_point began,
                                           uint8_t slave_id) {
    return [began, slave_id](uint8_t state) {
        LOG_INFO(kTarget, "DFU state: {}", name_of(static_cast<DfuState>(state)));
        if (state == static_cast<uint8_t>(DfuState::Completed))
            LOG_INFO(kTarget, "DFU completed successfully, {} seconds elapsed",
                     std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - began)
                         .count());
        notify_dfu_state(slave_id, state);
    };
}

DfuProgressObserver dfu_progress_callback_bridge(uint8_t slave_id) {
    return [slave_id](float progress) { notify_dfu_progress(slave_id, progress); };
}

}  // namespace

}  // namespace velmo::cexp

VELMO_EXPORT void start_dfu(DeviceHandler* handle, uint8_t slave_id, const char* firmware_path,
                            uint64_t wait_seconds) {
    using namespace velmo;
    if (handle == nullptr || firmware_path == nullptr) return;
    cexp::guarded_void([&] {
        const auto began = std::chrono::steady_clock::now();
        const std::string path = cexp::string_in(firmware_path);
        (void)cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            return start_dfu_body(ctx, slave_id, path, wait_seconds,
                                  cexp::dfu_state_callback_bridge(began, slave_id),
                                  cexp::dfu_progress_callback_bridge(slave_id));
        });
    });
}

// Takes no handle: it marks the slave's upgrade aborted wherever it runs.
VELMO_EXPORT void stop_dfu(uint8_t slave_id) {
    velmo::cexp::guarded_void(
        [&] { velmo::rt::block_on([&] { velmo::stop_dfu_body(slave_id); }); });
}
