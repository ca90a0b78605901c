// Array-pressure samples: two status words, then the 25 data registers, read
// under one lock so no other request comes between them. The data block is
// read whatever the status words say and passed on with its own length.
#include "touch/array_pressure.h"

#include "hand/operation.h"
#include "runtime/log.h"
#include "touch/touch_layouts.h"
#include "touch/touch_reads.h"
#include "touch/touch_rules.h"

namespace velmo::touch {

namespace {

Result<ArrayPressureTouchData> sample_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(Registers status_words, ctx.read_input_registers_no_retry(
                                          slave_id, kArrayStatusAddress, kArrayStatusRegisters));
    VELMO_TRY(ArrayPressureStatus status, decode_array_pressure_status(status_words));
    VELMO_TRY(Registers values,
              ctx.read_input_registers_no_retry(slave_id, kArrayDataAddress, kArrayDataRegisters));
    return ArrayPressureTouchData{std::move(values), status.status, status.flag};
}

Status sleep_over_registers(DeviceContext& ctx, uint8_t slave_id, bool sleep) {
    const uint16_t word[] = {static_cast<uint16_t>(sleep ? 1 : 0)};
    VELMO_CHECK(ctx.write_multiple_registers_with_retry(slave_id, kArraySleepHolding, word));
    LOG_INFO(kArrayPressureTarget, "ArrayPressure sleep: {}", sleep ? "on" : "off");
    return {};
}

constexpr hand::WireHandlers<Result<ArrayPressureTouchData>> kSampleWires{
    .fallthrough = sample_over_registers};
constexpr hand::WireHandlers<Status, bool> kSleepWires{.fallthrough = sleep_over_registers};

}  // namespace

Result<ArrayPressureTouchData> get_array_pressure_touch_data(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    return hand::run_on_wire(kSampleWires, ctx, slave_id);
}

Status set_array_pressure_sleep(DeviceContext& ctx, uint8_t slave_id, bool sleep) {
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    return hand::run_on_wire(kSleepWires, ctx, slave_id, sleep);
}

}  // namespace velmo::touch
