// The pressure hand's modulus values: a summary of six (five fingers, the
// palm) and 91 detailed values. Registers only where the context has them;
// the collectors check the lengths they need themselves.
#include "hand/operation.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "touch/ethercat_touch.h"
#include "touch/touch_layouts.h"
#include "touch/touch_reads.h"
#include "touch/touch_rules.h"

namespace velmo::touch {

namespace {

// Passed on as read, whatever the count: the summary collector refuses what
// is not six values.
Result<std::vector<uint16_t>> summary_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(Registers values, ctx.read_input_registers_no_retry(slave_id, kModulusSummaryAddress,
                                                                  kModulusSummaryValues));
    LOG_DEBUG(kTouchTarget, "get_modulus_touch_summary, values: {}",
              fmtx::dec_list<uint16_t>(values));
    return values;
}

Result<std::vector<uint16_t>> data_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(Registers values,
              ctx.read_input_registers_no_retry(slave_id, kModulusDataAddress, kModulusDataValues));
    return modulus_data_values(std::move(values));
}

constexpr hand::WireHandlers<Result<std::vector<uint16_t>>> kSummaryWires{
    .ethercat = modulus_summary_over_ethercat, .registers = summary_over_registers};
constexpr hand::WireHandlers<Result<std::vector<uint16_t>>> kDataWires{
    .ethercat = modulus_data_over_ethercat, .registers = data_over_registers};

}  // namespace

Result<std::vector<uint16_t>> modulus_data_values(std::vector<uint16_t> values) {
    if (values.size() < kModulusDataValues) {
        LOG_WARN(kTouchTarget, "get_modulus_touch_data: insufficient values, expected {}, got: {}",
                 kModulusDataValues, values.size());
        return Error("insufficient values length");
    }
    if (values.size() > kModulusDataValues) {
        LOG_DEBUG(kTouchTarget, "get_modulus_touch_data: truncating {} -> {}, extra data: {}",
                  values.size(), kModulusDataValues,
                  fmtx::dec_list<uint16_t>(std::span(values).subspan(kModulusDataValues)));
        values.resize(kModulusDataValues);
    }
    LOG_DEBUG(kTouchTarget, "get_modulus_touch_data, values: {}", fmtx::dec_list<uint16_t>(values));
    return values;
}

Result<std::vector<uint16_t>> get_modulus_touch_summary(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_pressure_hardware(ctx, slave_id));
    return hand::run_on_wire(kSummaryWires, ctx, slave_id);
}

Result<std::vector<uint16_t>> get_modulus_touch_data(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_pressure_hardware(ctx, slave_id));
    return hand::run_on_wire(kDataWires, ctx, slave_id);
}

}  // namespace velmo::touch
