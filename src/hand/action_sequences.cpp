#include "hand/action_sequences.h"

#include "hand/can_protocol.h"
#include "hand/config_registers.h"
#include "hand/operation.h"
#include "hand/slave_rules.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::action";

// Uploads only: an upload under an id the hand has no slot for would land on
// some other gesture, so it is refused before anything is written.
Status check_action_id(const char* operation, uint8_t action_id) {
    if (action_id >= kFirstActionId && action_id <= kLastActionId) return {};
    LOG_WARN(kTarget, "{}: invalid action id {} (must be 1-30), nothing sent", operation,
             action_id);
    return Error::format("{}: invalid action id {} (must be 1-30)", operation, action_id);
}

Status run_over_can(DeviceContext&, uint8_t slave_id, uint8_t action_id) {
    return set_can_param_u8(slave_id, CanParam::DefaultGesture, action_id);
}

Status run_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id) {
    return set_action_cmd(ctx, slave_id, action_id, ActionSequenceMode::Run);
}

constexpr WireHandlers<Status, uint8_t> kRun{
    .can = run_over_can,
    .registers = run_over_registers,
};

Status upload(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
              const ActionSequenceRows* rows) {
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    const size_t length = action_row_length(hardware_type);
    for (const auto& row : *rows) {
        if (row.size() != length) {
            LOG_ERROR(kTarget, "Each sequence must have exactly {} elements", length);
            return Error::format("Each sequence must have exactly {} elements", length);
        }
    }
    const auto id = static_cast<ActionSequenceId>(action_id);
    LOG_INFO(kTarget, "transfer_action_sequence: {}", id);
    VELMO_CHECK(set_action_cmd(ctx, slave_id, action_id, ActionSequenceMode::SetStart));
    LOG_INFO(kTarget, "transfer_action_sequence len: {}, {}", rows->size(), id);
    VELMO_CHECK(ctx.write_single_register(slave_id, config_reg::kActionRowCount,
                                          static_cast<uint16_t>(rows->size()), /*retry=*/true));
    for (const auto& row : *rows)
        VELMO_CHECK(ctx.write_multiple_registers(slave_id, config_reg::kActionRow, row,
                                                 /*retry=*/true));
    return set_action_cmd(ctx, slave_id, action_id, ActionSequenceMode::SetFinish);
}

// The upload has no wire test of its own: a context without registers fails in
// the register layer at the first write.
constexpr WireHandlers<Status, uint8_t, const ActionSequenceRows*> kUpload{
    .registers = upload,
    .fallthrough = upload,
};

}  // namespace

Status set_action_cmd(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
                      ActionSequenceMode mode) {
    LOG_DEBUG(kTarget, "Slave[{}], set_action_cmd: {}, {}", slave_id, mode,
              static_cast<ActionSequenceId>(action_id));
    const auto value = static_cast<uint16_t>(static_cast<uint16_t>(mode) << 8 | action_id);
    return ctx.write_single_register(slave_id, config_reg::kActionCommand, value,
                                     /*retry=*/false);
}

Status run_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id) {
    if (ctx.protobuf_ctx) {
        // Protobuf hands keep no gestures: nothing to run, and no error.
        LOG_INFO(kTarget,
                 "run_action_sequence: Protobuf protocol does not support action sequences");
        return {};
    }
    // Any id goes out as given: running one overwrites nothing, and a hand may
    // know more gestures than the thirty named (a log shows an unnamed id as its number).
    LOG_INFO(kTarget, "run_action_sequence: {}", static_cast<ActionSequenceId>(action_id));
    return run_on_wire(kRun, ctx, slave_id, action_id);
}

Status transfer_action_sequence(DeviceContext& ctx, uint8_t slave_id, uint8_t action_id,
                                const ActionSequenceRows& rows) {
    VELMO_CHECK(check_action_id("transfer_action_sequence", action_id));
    return run_on_wire(kUpload, ctx, slave_id, action_id, &rows);
}

}  // namespace velmo::hand
