// Commands to one finger. Speed, current and PWM share one shape and differ
// only in their data; the position commands have layouts of their own. On the
// protobuf wire a one-finger command becomes the six-finger command: speed and
// current with zero for the other fingers (speed 0 holds a finger), position
// with the other fingers at the positions the library last told them (the
// positions the hand reports for fingers never told one), so that moving one
// finger leaves the others where they are.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "device/conversions.h"
#include "device/enums.h"
#include "hand/can_protocol.h"
#include "hand/ethercat_wire.h"
#include "hand/motion.h"
#include "hand/motion_registers.h"
#include "hand/motor_status.h"
#include "hand/operation.h"
#include "hand/slave_rules.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

// Log target of the generic command lines. The EtherCAT lines use kEthercatApiTarget instead.
constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::motor_control";

// Passed as the retry flag to every register write in this file, so each motion write is tried
// once.
constexpr bool kMotionRetry = false;

// The one-finger position command of a second-generation hand moves within this time.
constexpr uint16_t kDefaultMillis = 1000;

// Byte 0 of a one-frame position-with-duration command: frame 1 of 1.
constexpr uint8_t kSingleDurationFrame = 0x11;

FingerId finger_name(uint8_t finger) {
    return static_cast<FingerId>(finger);
}

// An eight-byte one-finger frame, zero but for the bytes from `at` on.
std::vector<uint8_t> finger_payload(size_t at, std::initializer_list<uint8_t> bytes) {
    // The frame has kCanFramePayload bytes. finger_payload(2, {b}) gives {0, 0, b, 0, 0, 0, 0, 0};
    // the bytes must fit between `at` and the end.
    std::vector<uint8_t> payload(kCanFramePayload, 0);
    for (uint8_t b : bytes) payload[at++] = b;
    return payload;
}

// A zeroed six-value array with one slot set: index 2 with value 40 gives {0, 0, 40, 0, 0, 0}.
template <typename T>
std::array<T, kFingerCount> only_this_finger(size_t index, T value) {
    std::array<T, kFingerCount> values{};
    values[index] = value;
    return values;
}

// ---- speed, current, PWM ---------------------------------------------------------

struct FingerValueCommand {
    // Written first, before any wire test, with the finger's name and the value.
    std::string_view log_text;
    // The CAN command that value_over_can sends, with the finger index as its argument.
    CanCommand can_command;
    // First-generation hands: base + FingerId := the converted value (none: the
    // indexed register serves every generation).
    std::optional<uint16_t> first_gen_base;
    uint16_t indexed_register;  // [finger index, value as given]
    // The six-finger command a protobuf hand takes instead.
    Status (*six_finger)(DeviceContext&, uint8_t, std::span<const int16_t>);
    // The mode passed to single_finger_command for the EtherCAT PDO write.
    uint8_t ethercat_mode;
    // EtherCAT lines before the request and after its completion (empty: none).
    std::string_view ethercat_before = {};
    std::string_view ethercat_after = {};
};

// Speed is the only command with EtherCAT log lines before and after the write. Its protobuf form
// is set_finger_speeds.
constexpr FingerValueCommand kSpeed{"set_finger_speed, finger: {}, speed: {}",
                                    CanCommand::Speed,
                                    motion_reg::kSpeedBase,
                                    motion_reg::kFingerSpeed,
                                    set_finger_speeds,
                                    ec::kModeSpeed,
                                    "ec_set_finger_speed, finger: {}, speed: {}",
                                    "run_pdo_write done, finger: {}, speed: {}"};
// Current has a first-generation base register and a six-finger form, but no EtherCAT log lines.
constexpr FingerValueCommand kCurrent{"set_finger_current: {}, current: {}", CanCommand::Current,
                                      motion_reg::kCurrentBase,          motion_reg::kFingerCurrent,
                                      set_finger_currents,               ec::kModeCurrent};
// PWM has no first-generation base, so the indexed register serves every hand. It has no
// six-finger form, so it has no protobuf path.
constexpr FingerValueCommand kPwm{"set_finger_pwm: {}, pwm: {}", CanCommand::Pwm, std::nullopt,
                                  motion_reg::kFingerPwm,        nullptr,         ec::kModePwm};

// The value travels as its 16-bit two's complement, unconverted; the second value is 0.
Status value_over_ethercat(DeviceContext&, uint8_t slave_id, const FingerValueCommand& cmd,
                           uint8_t finger, int16_t value) {
    // A bad finger fails before any log line or frame.
    VELMO_TRY(size_t index, finger_index(finger));
    if (!cmd.ethercat_before.empty())
        LOG_DEBUG(kEthercatApiTarget, fmt::runtime(cmd.ethercat_before), finger_name(finger),
                  value);
    const FingerCommand c = single_finger_command(cmd.ethercat_mode, static_cast<uint8_t>(index),
                                                  static_cast<uint16_t>(value), 0);
    // The "after" line is written only if the write succeeded, because VELMO_CHECK returns its
    // error first.
    VELMO_CHECK(run_pdo_write(slave_id, c.ctrl, c.entries));
    if (!cmd.ethercat_after.empty())
        LOG_DEBUG(kEthercatApiTarget, fmt::runtime(cmd.ethercat_after), finger_name(finger),
                  value);
    return {};
}

Status value_over_protobuf(DeviceContext& ctx, uint8_t slave_id, const FingerValueCommand& cmd,
                           uint8_t finger, int16_t value) {
    // Guards commands without a six-finger form; a PWM command reaching this handler fails with
    // kNoWireText.
    if (cmd.six_finger == nullptr) return Error(kNoWireText);
    VELMO_TRY(size_t index, finger_index(finger));
    // The other five fingers get 0, and for speed 0 holds a finger. Finger index 1 at speed 30
    // sends {0, 30, 0, 0, 0, 0}.
    const auto six = only_this_finger(index, value);
    return cmd.six_finger(ctx, slave_id, six);
}

// The value is converted to the device's signed byte, which can fail, and goes at payload byte 2;
// the finger index travels as the command argument.
Status value_over_can(DeviceContext& ctx, uint8_t slave_id, const FingerValueCommand& cmd,
                      uint8_t finger, int16_t value) {
    VELMO_TRY(size_t index, finger_index(finger));
    VELMO_TRY(uint8_t byte, to_device_signed_byte(ctx, slave_id, value));
    return send_can_command(slave_id, cmd.can_command, static_cast<uint8_t>(index),
                            finger_payload(2, {byte}));
}

// First-generation hands, when the command has a base, take the converted value at base +
// FingerId. Other hands, and PWM, get two registers: the finger index and the raw value as 16-bit
// two's complement.
Status value_over_registers(DeviceContext& ctx, uint8_t slave_id, const FingerValueCommand& cmd,
                            uint8_t finger, int16_t value) {
    VELMO_TRY(size_t index, finger_index(finger));
    // The hardware type is looked up only for commands with a base, so PWM never asks for it.
    if (cmd.first_gen_base) {
        VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
        if (uses_first_register(hardware_type)) {
            VELMO_TRY(int16_t converted, to_device_signed(ctx, slave_id, value));
            const auto address = static_cast<uint16_t>(*cmd.first_gen_base + finger);
            return ctx.write_single_register(slave_id, address, static_cast<uint16_t>(converted),
                                             kMotionRetry);
        }
    }
    const std::array<uint16_t, 2> values{static_cast<uint16_t>(index),
                                         static_cast<uint16_t>(value)};
    return ctx.write_multiple_registers(slave_id, cmd.indexed_register, values, kMotionRetry);
}

using FingerValueWires = WireHandlers<Status, const FingerValueCommand&, uint8_t, int16_t>;

// Speed and current each have a handler for all four wires; PWM has none for protobuf.
constexpr FingerValueWires kSpeedWires{.ethercat = value_over_ethercat,
                                       .protobuf = value_over_protobuf,
                                       .can = value_over_can,
                                       .registers = value_over_registers};
constexpr FingerValueWires kCurrentWires{.ethercat = value_over_ethercat,
                                         .protobuf = value_over_protobuf,
                                         .can = value_over_can,
                                         .registers = value_over_registers};
constexpr FingerValueWires kPwmWires{
    .ethercat = value_over_ethercat, .can = value_over_can, .registers = value_over_registers};

// The command line is logged before dispatch, so it appears even when the wire then fails.
Status run_finger_value(const FingerValueCommand& cmd, const FingerValueWires& wires,
                        DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t value) {
    LOG_DEBUG(kTarget, fmt::runtime(cmd.log_text), finger_name(finger), value);
    return run_on_wire(wires, ctx, slave_id, cmd, finger, value);
}

// ---- position -------------------------------------------------------------------

// The other five fingers keep the positions the library last told them; the hand's reported
// positions fill in only fingers never told one. Without either, nothing is sent: the command
// would drive such a finger to 0.
Status position_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                              uint16_t position) {
    // A bad finger or a slave without an entry fails before any read or send.
    VELMO_TRY(size_t index, finger_index(finger));
    VELMO_TRY(const SlaveEntry* entry, ctx.slave(slave_id));
    // A copy: the slave entry is not changed here.
    std::array<std::optional<uint16_t>, kFingerCount> known = entry->commanded_positions;
    known[index] = position;
    // The motor status is read only when some finger has no commanded position, and one read fills
    // every gap.
    const auto unknown =
        std::ranges::find_if(known, [](const std::optional<uint16_t>& p) { return !p; });
    if (unknown != known.end()) {
        const auto first_unknown = static_cast<size_t>(unknown - known.begin());
        Result<MotorStatusData> status = get_motor_status(ctx, slave_id);
        if (!status)
            return Error::format(
                "set_finger_position: no position known for finger {} and the motor status read "
                "failed: {}",
                first_unknown + 1, status.error().message());
        // A short position list would leave a finger unfilled, so the command is refused.
        if (status->positions.size() < kFingerCount)
            return Error::format("set_finger_position: the hand reported {} positions, 6 needed",
                                 status->positions.size());
        for (size_t i = 0; i < kFingerCount; ++i)
            if (!known[i]) known[i] = status->positions[i];
    }
    std::array<uint16_t, kFingerCount> six{};
    for (size_t i = 0; i < kFingerCount; ++i) six[i] = *known[i];
    return set_finger_positions(ctx, slave_id, six);
}

// The position is converted to the device's unsigned byte, which can fail, and goes at payload
// byte 2 with the index as the command argument.
Status position_over_can(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, uint16_t position) {
    VELMO_TRY(size_t index, finger_index(finger));
    VELMO_TRY(uint8_t byte, to_device_unsigned_byte(ctx, slave_id, position));
    return send_can_command(slave_id, CanCommand::Position, static_cast<uint8_t>(index),
                            finger_payload(2, {byte}));
}

// The line is logged before the finger is checked. Only hands that use the first register are
// written at kPositionBase + FingerId. Others become a position-with-duration command of
// kDefaultMillis, which dispatches again through kMillisWires.
Status position_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                               uint16_t position) {
    LOG_DEBUG(kTarget, "set_finger_position, finger: {}, position: {}", finger_name(finger),
              position);
    VELMO_CHECK(finger_index(finger));
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    if (!uses_first_register(hardware_type))
        return set_finger_position_with_millis(ctx, slave_id, finger, position, kDefaultMillis);
    VELMO_TRY(uint16_t converted, to_device_unsigned(ctx, slave_id, position));
    const auto address = static_cast<uint16_t>(motion_reg::kPositionBase + finger);
    return ctx.write_single_register(slave_id, address, converted, kMotionRetry);
}

// No EtherCAT entry: a plain one-finger position has no handler on that wire here.
constexpr WireHandlers<Status, uint8_t, uint16_t> kPositionWires{
    .protobuf = position_over_protobuf,
    .can = position_over_can,
    .registers = position_over_registers,
};

// ---- position with a duration or a speed: EtherCAT -------------------------------

template <uint8_t Mode>
Status position_pair_over_ethercat(DeviceContext&, uint8_t slave_id, uint8_t finger,
                                   uint16_t position, uint16_t second) {
    // Mode picks duration or speed; both values go to single_finger_command as given, without unit
    // conversion.
    VELMO_TRY(size_t index, finger_index(finger));
    const FingerCommand c =
        single_finger_command(Mode, static_cast<uint8_t>(index), position, second);
    return run_pdo_write(slave_id, c.ctrl, c.entries);
}

// ---- position with a duration -----------------------------------------------------

Status millis_over_can(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, uint16_t position,
                       uint16_t millis) {
    // The frame is byte 0x11, then the converted position, then the duration byte, from payload
    // byte 0.
    VELMO_TRY(size_t index, finger_index(finger));
    VELMO_TRY(uint8_t position_byte, to_device_unsigned_byte(ctx, slave_id, position));
    // Units of 10 ms, 0..100, whatever the unit mode.
    const uint8_t duration_byte = saturate_unsigned_byte(limit_unsigned(millis, true));
    return send_can_command(
        slave_id, CanCommand::PositionWithDuration, static_cast<uint8_t>(index),
        finger_payload(0, {kSingleDurationFrame, position_byte, duration_byte}));
}

// Three registers: finger index, position and milliseconds, all as given and unconverted.
Status millis_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                             uint16_t position, uint16_t millis) {
    LOG_DEBUG(kTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms",
              finger_name(finger), position, millis);
    VELMO_TRY(size_t index, finger_index(finger));
    const std::array<uint16_t, 3> values{static_cast<uint16_t>(index), position, millis};
    return ctx.write_multiple_registers(slave_id, motion_reg::kPositionWithMillis, values,
                                        kMotionRetry);
}

// No protobuf entry: a position with a duration has no handler on that wire here.
constexpr WireHandlers<Status, uint8_t, uint16_t, uint16_t> kMillisWires{
    .ethercat = position_pair_over_ethercat<ec::kModePositionDuration>,
    .can = millis_over_can,
    .registers = millis_over_registers,
};

// ---- position with a speed --------------------------------------------------------

Status with_speed_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                 uint16_t position, uint16_t speed) {
    // Three registers: finger index, position and speed, as given.
    LOG_DEBUG(kTarget, "set_finger_position, finger: {}, position: {}, speed: {}",
              finger_name(finger), position, speed);
    VELMO_TRY(size_t index, finger_index(finger));
    const std::array<uint16_t, 3> values{static_cast<uint16_t>(index), position, speed};
    return ctx.write_multiple_registers(slave_id, motion_reg::kPositionWithSpeed, values,
                                        kMotionRetry);
}

// Only EtherCAT and the registers carry a position with a speed; CAN and protobuf have no handler
// here.
constexpr WireHandlers<Status, uint8_t, uint16_t, uint16_t> kWithSpeedWires{
    .ethercat = position_pair_over_ethercat<ec::kModePositionSpeed>,
    .registers = with_speed_over_registers,
};

}  // namespace

// A one-finger position goes through the protobuf, CAN or register handler.
Status set_finger_position(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                           uint16_t position) {
    return run_on_wire(kPositionWires, ctx, slave_id, finger, position);
}

Status set_finger_position_with_millis(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                       uint16_t position, uint16_t millis) {
    return run_on_wire(kMillisWires, ctx, slave_id, finger, position, millis);
}

Status set_finger_position_with_speed(DeviceContext& ctx, uint8_t slave_id, uint8_t finger,
                                      uint16_t position, uint16_t speed) {
    return run_on_wire(kWithSpeedWires, ctx, slave_id, finger, position, speed);
}

// Speed, current and PWM share run_finger_value and differ only in their command row and wire
// table.
Status set_finger_speed(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t speed) {
    return run_finger_value(kSpeed, kSpeedWires, ctx, slave_id, finger, speed);
}

Status set_finger_current(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t current) {
    return run_finger_value(kCurrent, kCurrentWires, ctx, slave_id, finger, current);
}

Status set_finger_pwm(DeviceContext& ctx, uint8_t slave_id, uint8_t finger, int16_t pwm) {
    return run_finger_value(kPwm, kPwmWires, ctx, slave_id, finger, pwm);
}

}  // namespace velmo::hand
