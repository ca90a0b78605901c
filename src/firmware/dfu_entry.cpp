#include "firmware/dfu_entry.h"

#include "device/enums.h"
#include "firmware/device_registry.h"
#include "firmware/dfu_flow.h"
#include "firmware/tavo1_flow.h"
#include "runtime/log.h"

namespace velmo {

namespace {
constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
constexpr uint8_t kFirstSecondGeneration = 3;
constexpr uint8_t kBroadcastSlaveId = 0;
}  // namespace

Status start_dfu_body(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                      uint64_t wait_seconds, DfuStateObserver state_fn,
                      DfuProgressObserver progress_fn) {
    // Slave id 0 is the serial bus's broadcast address: every hand on the bus would take the
    // upgrade's commands and enter its bootloader.
    if (slave_id == kBroadcastSlaveId) {
        LOG_ERROR(kTarget, "start_dfu refused: slave id 0 is the broadcast address");
        return Error("Invalid slave ID");
    }
    if (ctx.protobuf_ctx)
        return start_dfu_over_protobuf(ctx, slave_id, path, wait_seconds, std::move(state_fn),
                                       std::move(progress_fn));
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    const auto hw = static_cast<HardwareType>(entry->hardware_type);
    LOG_DEBUG(kTarget, "start_dfu, hw_type: {}", name_of(hw));
    if (entry->hardware_type < kFirstSecondGeneration) {
        LOG_DEBUG(kTarget, "start_dfu_tavo1");
        const std::string port_name = ctx.port_name;
        return start_dfu_tavo1(port_name, path, std::move(state_fn), std::move(progress_fn), &ctx,
                               std::nullopt, wait_seconds, slave_id);
    }
    LOG_DEBUG(kTarget, "start_dfu_tavo2");
    return start_dfu_tavo2(ctx, slave_id, path, std::move(state_fn), std::move(progress_fn));
}

void stop_dfu_body(uint8_t slave_id) {
    auto device = get_or_create_device(slave_id);
    std::lock_guard lk(device->session->mu);
    LOG_INFO(kTarget, "[{}] stop_dfu", slave_id);
    device->session->set_state(DfuState::Aborted);
}

}  // namespace velmo
