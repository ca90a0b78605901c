#include "hand/reboot.h"

#include "hand/can_protocol.h"
#include "hand/config_registers.h"
#include "hand/operation.h"
#include "hand/protobuf_wire.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::system_config";

constexpr uint16_t kRebootRegister = config_reg::kReboot;

Status reboot_over_can(DeviceContext&, uint8_t slave_id) {
    return send_can_reboot(slave_id);
}

Status reboot_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    // One attempt: a hand that restarts may not answer the write.
    return ctx.write_single_register(slave_id, kRebootRegister, 1, /*retry=*/false);
}

constexpr WireHandlers<Status> kRebootWires{
    .can = reboot_over_can,
    .registers = reboot_over_registers,
};

}  // namespace

Status reboot(DeviceContext& ctx, uint8_t slave_id) {
    LOG_WARN(kTarget, "send reboot command");
    // A restarted hand holds no position the library told it.
    forget_commanded_positions(ctx, slave_id);
    return run_on_wire(kRebootWires, ctx, slave_id);
}

}  // namespace velmo::hand
