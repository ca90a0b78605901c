/*
 * Runs set-up, calibration and reset of the tactile sensors for a finger mask, choosing per wire
 * between EtherCAT SDO writes, CAN 2.0 parameter frames and holding-register writes. Each public
 * call goes through run_action, which checks the touch hardware type, logs the mask and lets
 * run_on_wire pick a handler from that action's table. On the register path the hardware type
 * decides the target. Array-pressure sensors use their own switch and zero registers; every other
 * type takes its address and word count from a TouchWriteRow. The register write itself is one
 * retrying multi-register write of mask words.
 */
#include "touch/touch_commands.h"

#include "device/enums.h"
#include "device/hardware_predicates.h"
#include "hand/operation.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "touch/ethercat_touch.h"
#include "touch/touch_layouts.h"
#include "touch/touch_rules.h"

namespace velmo::touch {

namespace {

constexpr const char* op_name(TouchAction action) {
    return action == TouchAction::Setup       ? "touch_sensor_setup"
           : action == TouchAction::Calibrate ? "touch_sensor_calibrate"
                                              : "touch_sensor_reset";
}
// The name touch_sensor_write_bits logs under.
constexpr const char* bits_name(TouchAction action) {
    return action == TouchAction::Setup       ? "enable"
           : action == TouchAction::Calibrate ? "calibrate"
                                              : "reset";
}

// Every register write in this file goes through this retrying write.
Status write_words(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                   std::vector<uint16_t> words) {
    return ctx.write_multiple_registers_with_retry(slave_id, address, words);
}

// The array-pressure sensor: one global switch word; calibration and reset
// zero the whole array with one word when all five fingers are chosen.
Status array_pressure_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t bits,
                                     TouchAction action) {
    // Bits outside kAllFingersMask are dropped for the switch and the all-fingers test, but the
    // per-finger write below still receives the full bits.
    const uint8_t fingers = bits & kAllFingersMask;
    if (action == TouchAction::Setup) {
        // Any chosen finger turns the array on: bits 0b00100 writes 1, bits 0 writes 0.
        const uint16_t global = fingers != 0 ? 1 : 0;
        LOG_INFO(kTouchTarget, "touch_sensor_setup: ArrayPressure global={} (address=0x{:04X})",
                 global, kArraySetupHolding);
        return write_words(ctx, slave_id, kArraySetupHolding, {global});
    }
    // Calibration and reset take the same path on this sensor; the action only changes the logged
    // name.
    if (fingers == kAllFingersMask) {
        LOG_INFO(kTouchTarget, "ArrayPressure {}: using global ZeroAll (8010)", op_name(action));
        return write_words(ctx, slave_id, kArrayZeroAllHolding, {1});
    }
    // With fewer than all five fingers chosen, one word per finger is written at the per-finger
    // zero register, set where the mask bit is set.
    return touch_sensor_write_bits(ctx, slave_id, kArrayZeroFingersHolding, bits,
                                   kArrayZeroFingersWords, bits_name(action));
}

// Instantiated once per action, so the action is fixed at compile time and the handler keeps the
// signature the wire tables expect.
template <TouchAction A>
Status over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
    VELMO_TRY(uint8_t hardware_type, touch_hardware_type(ctx, slave_id));
    if (touch_sensor_type(hardware_type) == TouchSensorType::ArrayPressure)
        return array_pressure_over_registers(ctx, slave_id, bits, A);
    // A hardware type that has no row and is not array-pressure gets kNeedsTouch, and nothing is
    // written.
    const std::optional<TouchWriteRow> row = touch_write_row(hardware_type);
    if (!row) return Error(kNeedsTouch);
    // row->address(A) picks the row's address for this action, while the word count is the row's
    // for every action.
    return touch_sensor_write_bits(ctx, slave_id, row->address(A), bits, row->words, bits_name(A));
}

// The context is unused; the EtherCAT writes address the slave only by its id.
Status calibrate_over_ethercat(DeviceContext&, uint8_t slave_id, uint8_t bits) {
    return ec_touch_sensor_calibrate(slave_id, bits);
}
Status reset_over_ethercat(DeviceContext&, uint8_t slave_id, uint8_t bits) {
    return ec_touch_sensor_reset(slave_id, bits);
}

Status setup_over_can(DeviceContext&, uint8_t slave_id, uint8_t bits) {
    return can_touch_sensor_switch(slave_id, bits);
}
Status calibrate_over_can(DeviceContext&, uint8_t slave_id, uint8_t bits) {
    return can_touch_sensor_calibrate(slave_id, bits);
}
Status reset_over_can(DeviceContext&, uint8_t slave_id, uint8_t bits) {
    return can_touch_sensor_reset(slave_id, bits);
}

// Set-up and calibration take the register path on any context that is not
// CAN 2.0; reset only where the context has registers.
constexpr hand::WireHandlers<Status, uint8_t> kSetupWires{
    .can = setup_over_can, .fallthrough = over_registers<TouchAction::Setup>};
constexpr hand::WireHandlers<Status, uint8_t> kCalibrateWires{
    .ethercat = calibrate_over_ethercat,
    .can = calibrate_over_can, .fallthrough = over_registers<TouchAction::Calibrate>};
constexpr hand::WireHandlers<Status, uint8_t> kResetWires{
    .ethercat = reset_over_ethercat,
    .can = reset_over_can, .registers = over_registers<TouchAction::Reset>};

Status run_action(const hand::WireHandlers<Status, uint8_t>& wires, TouchAction action,
                  DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    // Example: bits 3 is logged as bits=0b00011, touch fingers 0 and 1.
    LOG_INFO(kTouchTarget, "{}: slave_id={}, bits=0b{:05b}", op_name(action), slave_id, bits);
    return hand::run_on_wire(wires, ctx, slave_id, bits);
}

}  // namespace

Status touch_sensor_setup(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
    return run_action(kSetupWires, TouchAction::Setup, ctx, slave_id, bits);
}

Status touch_sensor_calibrate(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
    return run_action(kCalibrateWires, TouchAction::Calibrate, ctx, slave_id, bits);
}

Status touch_sensor_reset(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
    return run_action(kResetWires, TouchAction::Reset, ctx, slave_id, bits);
}

Status touch_sensor_write_bits(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint8_t bits,
                               uint16_t count, std::string_view name) {
    // Checked again because this is also a public entry; when reached from over_registers, this is
    // a second read of the type.
    VELMO_CHECK(touch_hardware_type(ctx, slave_id));
    // Example: bits 0b00101 with count 5 gives the words {1, 0, 1, 0, 0}.
    std::vector<uint16_t> words = mask_words(bits, count);
    LOG_INFO(kTouchTarget,
             "touch_sensor_{}: slave_id={}, address=0x{:04X}, bits=0b{:05b}, values={}", name,
             slave_id, address, bits, fmtx::dec_list<uint16_t>(words));
    return write_words(ctx, slave_id, address, std::move(words));
}

}  // namespace velmo::touch
