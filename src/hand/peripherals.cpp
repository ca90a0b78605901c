/*
 * Reads supply voltage, force level, LED information and button state of a slave, and writes its
 * force level. Each operation is a WireHandlers table run by run_on_wire, which chooses between
 * protobuf handlers and the register handlers defined here. The voltage and force-level register
 * handlers first check the hardware type and fail with kTavo1Only unless uses_first_register
 * accepts it. These handlers are also their tables' fallthrough. On protobuf the LED getter always
 * fails with a fixed text, while its register form decodes the word through
 * led_info_from_register.
 */
#include "hand/peripherals.h"

#include "hand/config_registers.h"
#include "hand/operation.h"
#include "hand/protobuf_wire.h"
#include "hand/slave_rules.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::peripheral";
constexpr const char* kTavo1Only = "Operation requires Tavo1 device";
constexpr const char* kLedInfoProtobuf =
    "get_led_info is not supported for Protobuf protocol. Use set_led_info instead.";

// Each first-generation register handler calls this before touching its register. An error from
// the hardware-type lookup passes on unchanged.
Status require_first_generation(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    if (!uses_first_register(hardware_type)) return Error(kTavo1Only);
    return {};
}

Result<uint16_t> voltage_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_first_generation(ctx, slave_id));
    LOG_DEBUG(kTarget, "get_voltage");
    Result<uint16_t> value = ctx.read_input_register(slave_id, config_reg::kVoltageInput);
    // The outcome is logged whether the read succeeded or failed, then returned as it is.
    LOG_DEBUG(kTarget, "get_voltage: {}",
              value ? fmtx::ok_debug(fmt::format("{}", *value))
                    : fmtx::err_debug(value.error().message()));
    return value;
}

Result<ForceLevel> force_level_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_first_generation(ctx, slave_id));
    VELMO_TRY(uint16_t value, ctx.read_holding_register(slave_id, config_reg::kForceLevel));
    // Only the low byte is decoded, and the high byte is discarded.
    return force_level_from_byte(static_cast<uint8_t>(value & 0xFF));
}

Status set_force_level_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t level) {
    VELMO_CHECK(require_first_generation(ctx, slave_id));
    LOG_INFO(kTarget, "set_force_level: {}", static_cast<ForceLevel>(level));
    // The level is written without a range check, and a retry is requested.
    return ctx.write_single_register(slave_id, config_reg::kForceLevel, level, /*retry=*/true);
}

// The signature matches the table's so it can stand as the protobuf handler. It sends nothing.
Result<LedInfo> led_info_refused(DeviceContext&, uint8_t) {
    return Error(kLedInfoProtobuf);
}

Result<LedInfo> led_info_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    // The LED register's address depends on the slave, so it is looked up first. Unlike voltage
    // and force level, there is no generation check here.
    VELMO_TRY(uint16_t address, register_for(ctx, slave_id, config_reg::kLedInfo));
    VELMO_TRY(uint16_t value, ctx.read_holding_register(slave_id, address));
    LOG_DEBUG(kTarget, "get_led_info color: {}, mode: {}", value & 0xFF, value >> 8);
    return led_info_from_register(value);
}

Result<ButtonEventData> button_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint16_t value, ctx.read_input_register(slave_id, config_reg::kButtonInput));
    // The register form has no timestamp, so the first two fields are 0. Only the low byte gives
    // the press state.
    return ButtonEventData{0, 0, press_state_from_byte(static_cast<uint8_t>(value & 0xFF))};
}

// Voltage and force level enter the register layer untested: a context without
// register access gets that layer's error, not the no-wire text.
constexpr WireHandlers<Result<uint16_t>> kVoltage{
    .protobuf = voltage_over_protobuf,
    .registers = voltage_over_registers,
    .fallthrough = voltage_over_registers,
};
constexpr WireHandlers<Result<ForceLevel>> kGetForceLevel{
    .protobuf = force_level_over_protobuf,
    .registers = force_level_over_registers,
    .fallthrough = force_level_over_registers,
};
constexpr WireHandlers<Status, uint8_t> kSetForceLevel{
    .protobuf = force_level_command_over_protobuf,
    .registers = set_force_level_over_registers,
    .fallthrough = set_force_level_over_registers,
};
// The LED and button tables have no fallthrough, so a context offering neither wire gets the
// no-wire error.
constexpr WireHandlers<Result<LedInfo>> kLedInfo{
    .protobuf = led_info_refused,
    .registers = led_info_over_registers,
};
constexpr WireHandlers<Result<ButtonEventData>> kButtonEvent{
    .protobuf = button_event_over_protobuf,
    .registers = button_over_registers,
};

}  // namespace

// Colour 0..7 and mode 0..6 are kept, and anything else becomes 0. For example, 0x0305 gives
// colour 5 and mode 3. 0x0703 gives colour 3 and mode 0, because the whole word is not below
// 0x700. 0x06FF gives colour 0 and mode 6.
LedInfo led_info_from_register(uint16_t value) {
    const uint8_t low = value & 0xFF;
    return LedInfo{static_cast<uint8_t>(low < 8 ? low : 0),
                   static_cast<uint8_t>(value < 0x700 ? value >> 8 : 0)};
}

Result<uint16_t> get_voltage(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kVoltage, ctx, slave_id);
}
Result<ForceLevel> get_force_level(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kGetForceLevel, ctx, slave_id);
}
Status set_force_level(DeviceContext& ctx, uint8_t slave_id, uint8_t level) {
    // The level reaches the chosen handler as the table's extra argument.
    return run_on_wire(kSetForceLevel, ctx, slave_id, level);
}
Result<LedInfo> get_led_info(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kLedInfo, ctx, slave_id);
}
Result<ButtonEventData> get_button_event(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kButtonEvent, ctx, slave_id);
}

}  // namespace velmo::hand
