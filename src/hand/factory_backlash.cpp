/*
 * Factory backlash operations over holding registers only. Each first requires the register wire,
 * then validates its input before any register is touched.
 */
#include "hand/factory_backlash.h"

#include "hand/config_registers.h"
#include "hand/wire.h"

namespace velmo::hand {

namespace {}  // namespace

Result<std::vector<uint16_t>> factory_get_backlash(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    // Reads kBacklashValues consecutive holding registers, one per finger in order.
    return ctx.read_holding_registers(slave_id, config_reg::kBacklash, kBacklashValues);
}

Status factory_set_backlash(DeviceContext& ctx, uint8_t slave_id,
                            std::span<const uint16_t> values) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    // Checked before writing, so a short or overlong list never reaches the registers.
    if (values.size() != kBacklashValues) return Error("backlash values must have 6 elements");
    return ctx.write_multiple_registers(slave_id, config_reg::kBacklash, values, /*retry=*/true);
}

Status factory_backlash_self_check(DeviceContext& ctx, uint8_t slave_id, uint8_t finger_index) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    if (finger_index >= kBacklashValues)
        return Error::format("finger_id must be 0-5, got {}", finger_index);
    // Writing the finger index into the self-check register starts the check; indices of 6 and
    // above were refused above.
    return ctx.write_single_register(slave_id, config_reg::kBacklashSelfCheck, finger_index,
                                     /*retry=*/true);
}

}  // namespace velmo::hand
