#include "firmware/dfu_entry.h"

#include "device/enums.h"
#include "firmware/device_registry.h"
#include "firmware/dfu_flow.h"
#include "firmware/tavo1_flow.h"
#include "runtime/log.h"
#include "transport/host_callbacks.h"

namespace velmo {

namespace {
constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
constexpr uint8_t kFirstSecondGeneration = 3;
constexpr uint8_t kBroadcastSlaveId = 0;

// Whether the upgrade's first request to the hand (its enter-OTA register write) leaves as a
// Modbus RTU request: over the context's Modbus RTU client, or through the host's Modbus
// callbacks, which come first in the register write order. On a serial line 0 is the broadcast
// address there. CAN 2.0 and the protobuf link carry frames of their own, and a CAN FD link
// without those callbacks its own identifiers, in which 0 is an address like any other.
bool requests_leave_as_modbus(const DeviceContext& ctx) {
    if (ctx.protobuf_ctx || ctx.protocol_type == static_cast<uint8_t>(ProtocolType::Can))
        return false;
    return ctx.modbus_client || has_modbus_write_callback() || has_modbus_operation_callback();
}

}  // namespace

Status start_dfu_body(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                      uint64_t wait_seconds, DfuStateObserver state_fn,
                      DfuProgressObserver progress_fn) {
    // Slave id 0 is a Modbus RTU line's broadcast address: every hand on the line would take
    // the upgrade's commands and enter its bootloader.
    if (slave_id == kBroadcastSlaveId && requests_leave_as_modbus(ctx)) {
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
    device->session->stop();
}

}  // namespace velmo
