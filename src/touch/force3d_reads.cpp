/*
 * Reads the force-3D summary and one finger's point array from input registers, each in one
 * attempt, and decodes them into point records. Both public reads first confirm the touch hardware
 * type, then dispatch through wire tables that fill only the fallthrough slot.
 */
#include "touch/force3d_reads.h"

#include "hand/operation.h"
#include "touch/touch_layouts.h"
#include "touch/touch_rules.h"

namespace velmo::touch {

namespace {

Result<Force3dTouchSummary> summary_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(Registers values, ctx.read_input_registers_no_retry(slave_id, kForce3dSummaryAddress,
                                                                  kForce3dSummaryRegisters));
    return decode_force3d_summary(values);
}

Result<Force3dFingerArray> array_over_registers(DeviceContext& ctx, uint8_t slave_id,
                                                uint8_t finger) {
    // Finger blocks are kForce3dArrayStride registers apart, so finger 2 starts two strides past
    // kForce3dArrayAddress; only kForce3dArrayRegisters of each block are read.
    const auto address = static_cast<uint16_t>(kForce3dArrayAddress + kForce3dArrayStride * finger);
    VELMO_TRY(Registers values,
              ctx.read_input_registers_no_retry(slave_id, address, kForce3dArrayRegisters));
    return decode_force3d_finger_array(values);
}

constexpr hand::WireHandlers<Result<Force3dTouchSummary>> kSummaryWires{.fallthrough =
                                                                            summary_over_registers};
constexpr hand::WireHandlers<Result<Force3dFingerArray>, uint8_t> kArrayWires{
    .fallthrough = array_over_registers};

}  // namespace

Result<Force3dTouchSummary> get_force3d_touch_summary(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    return hand::run_on_wire(kSummaryWires, ctx, slave_id);
}

Result<Force3dFingerArray> get_force3d_finger_array(DeviceContext& ctx, uint8_t slave_id,
                                                    uint8_t finger) {
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    // The range check runs after the hardware check, so an out-of-range finger on a slave without
    // touch reports the hardware error instead.
    if (finger >= kForce3dFingers) return Error::format("Force3D: invalid finger index {}", finger);
    return hand::run_on_wire(kArrayWires, ctx, slave_id, finger);
}

}  // namespace velmo::touch
