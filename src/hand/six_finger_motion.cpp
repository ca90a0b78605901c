// Commands to all six fingers at once. Speeds, currents and PWM share one
// shape and differ only in their data (CAN command, registers, log habits);
// positions and the two paired commands have layouts of their own.
#include <string_view>
#include <vector>

#include "device/conversions.h"
#include "device/enums.h"
#include "hand/can_protocol.h"
#include "hand/ethercat_wire.h"
#include "hand/motion.h"
#include "hand/motion_registers.h"
#include "hand/operation.h"
#include "hand/protobuf_wire.h"
#include "hand/slave_rules.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

// Log target of every line this file writes.
constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::motor_control";

// Motion writes are never repeated: a late second attempt would move the hand
// after a newer command.
constexpr bool kMotionRetry = false;

// Frame numbers of the two-frame position-and-duration command: frame n of 2
// in the high and low four bits of byte 0.
constexpr uint8_t kDurationFrameOne = 0x12;
constexpr uint8_t kDurationFrameTwo = 0x22;

template <typename T>
std::string list_of(std::span<const T> values) {
    // Renders values in decimal for the debug lines; speeds, positions and packed register words
    // all go through it.
    return fmtx::dec_list(values);
}

// Each signed value keeps its bit pattern as a register word, so a value of -1 goes out as 65535
// (0xFFFF).
std::vector<uint16_t> as_registers(std::span<const int16_t> values) {
    return std::vector<uint16_t>(values.begin(), values.end());  // two's complement
}

// Pairs a[i] with b[i] and stops at the shorter list, so {10,20} and {1,2} give {10,1,20,2};
// callers check both lists for six values, which makes twelve words.
std::vector<uint16_t> interleave(std::span<const uint16_t> a, std::span<const uint16_t> b) {
    std::vector<uint16_t> out;
    out.reserve(a.size() + b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        out.push_back(a[i]);
        out.push_back(b[i]);
    }
    return out;
}

// Always on the 0..100 scale, whatever the unit mode, one byte each.
uint8_t scaled_byte(uint16_t value) {
    // Used for the CAN duration frames and for the positions packed into second-address registers;
    // the result is clamped to one byte after the divided limit.
    return saturate_unsigned_byte(limit_unsigned(value, /*divide=*/true));
}

// Six converted bytes followed by two zero bytes: a whole-hand frame.
std::vector<uint8_t> whole_hand_payload(std::vector<uint8_t> six_bytes) {
    // Pads with zeros up to the CAN frame length and keeps the values' order; a longer vector
    // would be cut to that length.
    six_bytes.resize(kCanFramePayload, 0);
    return six_bytes;
}

// ---- speeds, currents, PWM ------------------------------------------------------

struct SixValueCommand {
    std::string_view op;    // the operation's name, which its log line starts with
    std::string_view list;  // the list's name in the six-value error
    CanCommand can_command;
    RegisterPair registers;  // written with the values as given
    // None logs no list early. BeforeWires logs before a wire is picked, even if none can be.
    // AfterEtherCat logs once the pick is done unless EtherCAT was picked, and it also logs when
    // the pick fails.
    enum class EarlyLog { None, BeforeWires, AfterEtherCat } early_log;
    bool log_on_registers;  // the list once more, before the register write
    // The mode given to six_finger_command for the EtherCAT process-data write.
    uint8_t ethercat_mode;
    // Protobuf: the control mode and the FingerStatus field carrying the values (PWM has none).
    proto::CtrlMode protobuf_mode = proto::CtrlMode::UNUSED;
    // A member pointer into FingerStatus; it stays null for PWM, whose wire table has no protobuf
    // handler to read it.
    std::vector<uint8_t> proto::FingerStatus::*protobuf_field = nullptr;
};

// On the register wire speeds are logged twice: once after the wire is picked and once more before
// the write.
constexpr SixValueCommand kSpeeds{"set_finger_speeds",
                                  "speeds",
                                  CanCommand::Speed,
                                  motion_reg::kSpeeds,
                                  SixValueCommand::EarlyLog::AfterEtherCat,
                                  true,
                                  ec::kModeSpeed,
                                  proto::CtrlMode::SPEED,
                                  &proto::FingerStatus::speeds};
// Currents are logged only on the register wire, just before the write.
constexpr SixValueCommand kCurrents{
    "set_finger_currents",           "currents", CanCommand::Current, motion_reg::kCurrents,
    SixValueCommand::EarlyLog::None, true,       ec::kModeCurrent,    proto::CtrlMode::CURRENT,
    &proto::FingerStatus::currents};
// PWM values are logged exactly once, before any wire is picked, and its protobuf mode and field
// keep their defaults.
constexpr SixValueCommand kPwms{"set_finger_pwms",
                                "pwms",
                                CanCommand::Pwm,
                                motion_reg::kPwms,
                                SixValueCommand::EarlyLog::BeforeWires,
                                false,
                                ec::kModePwm};

void log_list(const SixValueCommand& cmd, std::span<const int16_t> values) {
    LOG_DEBUG(kTarget, "{}: {}", cmd.op, list_of(values));
}

// The conversion to device bytes may fail; its error is returned and no frame is sent. Otherwise
// the six bytes go to the whole-hand target in one padded frame.
Status six_values_over_can(DeviceContext& ctx, uint8_t slave_id, const SixValueCommand& cmd,
                           std::span<const int16_t> values) {
    VELMO_TRY(std::vector<uint8_t> bytes, to_device_signed_bytes(ctx, slave_id, values));
    return send_can_command(slave_id, cmd.can_command, kCanWholeHand,
                            whole_hand_payload(std::move(bytes)));
}

// The log comes before the address look-up, so the list is logged even when the look-up fails and
// nothing is written.
Status six_values_over_registers(DeviceContext& ctx, uint8_t slave_id, const SixValueCommand& cmd,
                                 std::span<const int16_t> values) {
    if (cmd.log_on_registers) log_list(cmd, values);
    VELMO_TRY(uint16_t address, register_for(ctx, slave_id, cmd.registers));
    // The values are written unconverted, as two's-complement words, with no retry.
    return ctx.write_multiple_registers(slave_id, address, as_registers(values), kMotionRetry);
}

// Raw values (two's complement), zeros as the second set.
Status six_values_over_ethercat(DeviceContext&, uint8_t slave_id, const SixValueCommand& cmd,
                                std::span<const int16_t> values) {
    // The device context is not needed here; the second set is left empty.
    const std::vector<uint16_t> raw = as_registers(values);
    const FingerCommand c = six_finger_command(cmd.ethercat_mode, raw, {});
    return run_pdo_write(slave_id, c.ctrl, c.entries);
}

Status six_values_over_link(DeviceContext& ctx, uint8_t slave_id, const SixValueCommand& cmd,
                            std::span<const int16_t> values) {
    // Passes the command's control mode and FingerStatus field on with the signed values.
    return six_values_over_protobuf(ctx, slave_id, cmd.protobuf_mode, cmd.protobuf_field, values);
}

using SixValueWires = WireHandlers<Status, const SixValueCommand&, std::span<const int16_t>>;

constexpr SixValueWires kSpeedsWires{.ethercat = six_values_over_ethercat,
                                     .protobuf = six_values_over_link,
                                     .can = six_values_over_can,
                                     .registers = six_values_over_registers};
constexpr SixValueWires kCurrentsWires{.ethercat = six_values_over_ethercat,
                                       .protobuf = six_values_over_link,
                                       .can = six_values_over_can,
                                       .registers = six_values_over_registers};
// PWM lists no protobuf handler, which matches kPwms leaving its protobuf mode and field unset.
constexpr SixValueWires kPwmsWires{.ethercat = six_values_over_ethercat,
                                   .can = six_values_over_can,
                                   .registers = six_values_over_registers};

Status run_six_values(const SixValueCommand& cmd, const SixValueWires& wires, DeviceContext& ctx,
                      uint8_t slave_id, std::span<const int16_t> values) {
    // A wrong count fails before anything is logged or any wire is picked.
    VELMO_CHECK(check_six_values(cmd.list, values.size()));
    if (cmd.early_log == SixValueCommand::EarlyLog::BeforeWires) log_list(cmd, values);
    Result<Wire> wire = pick_wire(ctx, wires.wires());
    if (cmd.early_log == SixValueCommand::EarlyLog::AfterEtherCat &&
        !(wire.ok() && *wire == Wire::EtherCat))
        log_list(cmd, values);
    // A failed pick returns only after the AfterEtherCat log above has run.
    if (!wire) return wire.error();
    return wires.handler(*wire)(ctx, slave_id, cmd, values);
}

// ---- positions -----------------------------------------------------------------

Status positions_over_can(DeviceContext& ctx, uint8_t slave_id,
                          std::span<const uint16_t> positions) {
    // Positions use the unsigned conversion; a conversion error stops the send.
    VELMO_TRY(std::vector<uint8_t> bytes, to_device_unsigned_bytes(ctx, slave_id, positions));
    return send_can_command(slave_id, CanCommand::Position, kCanWholeHand,
                            whole_hand_payload(std::move(bytes)));
}

Status positions_over_registers(DeviceContext& ctx, uint8_t slave_id,
                                std::span<const uint16_t> positions) {
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    // Types 0..2 take device-converted positions at the first address. Every other type takes
    // three packed words at the second address.
    if (uses_first_register(hardware_type)) {
        VELMO_TRY(std::vector<uint16_t> converted, to_device_registers(ctx, slave_id, positions));
        return ctx.write_multiple_registers(slave_id, motion_reg::kPositions.first, converted,
                                            kMotionRetry);
    }
    // The fixed-extent subspan relies on set_finger_positions having checked for six values.
    const std::array<uint16_t, 3> packed = pack_positions(positions.first<kFingerCount>());
    LOG_DEBUG(kTarget, "set_finger_positions, positions: {}, reg_values: {}", list_of(positions),
              list_of<uint16_t>(packed));
    return ctx.write_multiple_registers(slave_id, motion_reg::kPositions.second, packed,
                                        kMotionRetry);
}

// Positions have no EtherCAT handler.
constexpr WireHandlers<Status, std::span<const uint16_t>> kPositionsWires{
    .protobuf = positions_over_protobuf,
    .can = positions_over_can,
    .registers = positions_over_registers,
};

// ---- positions with speeds or durations ------------------------------------------

struct PairedCommand {
    std::string_view second_list;  // "speeds" or "durations"
    // Only hands beyond types 0..2 use this address, because run_paired sends first-generation
    // hands plain positions instead.
    uint16_t second_gen_register;  // twelve interleaved values
    uint8_t ethercat_mode;
};

constexpr PairedCommand kWithSpeeds{"speeds", motion_reg::kPositionsAndSpeeds,
                                    ec::kModePositionSpeed};
constexpr PairedCommand kWithDurations{"durations", motion_reg::kPositionsAndDurations,
                                       ec::kModePositionDuration};

Status paired_over_ethercat(DeviceContext&, uint8_t slave_id, const PairedCommand& cmd,
                            std::span<const uint16_t> positions, std::span<const uint16_t> second) {
    // Positions and the second list go to the process-data write unconverted.
    const FingerCommand c = six_finger_command(cmd.ethercat_mode, positions, second);
    return run_pdo_write(slave_id, c.ctrl, c.entries);
}

Status paired_over_registers(DeviceContext& ctx, uint8_t slave_id, const PairedCommand& cmd,
                             std::span<const uint16_t> positions,
                             std::span<const uint16_t> second) {
    LOG_DEBUG(kTarget, "set_finger_positions: {}, {}: {}", list_of(positions), cmd.second_list,
              list_of(second));
    // Twelve words in finger order, each position followed by its speed or duration:
    // {p0,s0,p1,s1,…}.
    return ctx.write_multiple_registers(slave_id, cmd.second_gen_register,
                                        interleave(positions, second), kMotionRetry);
}

// Two frames, the first carrying the positions, the second the durations in
// units of 10 ms; the second is not sent when the first fails.
Status durations_over_can(DeviceContext& ctx, uint8_t slave_id, const PairedCommand&,
                          std::span<const uint16_t> positions,
                          std::span<const uint16_t> durations) {
    // Builds an eight-byte payload: the frame number, a zero, then six scaled bytes. For example,
    // frame(0x12, positions) gives {0x12, 0, b0..b5}.
    auto frame = [](uint8_t number, std::span<const uint16_t> values) {
        std::vector<uint8_t> payload{number, 0};
        for (uint16_t v : values) payload.push_back(scaled_byte(v));
        return payload;
    };
    VELMO_CHECK(send_can_command(slave_id, CanCommand::PositionWithDuration, kCanWholeHand,
                                 frame(kDurationFrameOne, positions)));
    return send_can_command(slave_id, CanCommand::PositionWithDuration, kCanWholeHand,
                            frame(kDurationFrameTwo, durations));
}

using PairedWires = WireHandlers<Status, const PairedCommand&, std::span<const uint16_t>,
                                 std::span<const uint16_t>>;

// Positions with speeds have no CAN or protobuf handler.
constexpr PairedWires kWithSpeedsWires{.ethercat = paired_over_ethercat,
                                       .registers = paired_over_registers};
constexpr PairedWires kWithDurationsWires{.ethercat = paired_over_ethercat,
                                          .can = durations_over_can,
                                          .registers = paired_over_registers};

Status run_paired(const PairedCommand& cmd, const PairedWires& wires, DeviceContext& ctx,
                  uint8_t slave_id, std::span<const uint16_t> positions,
                  std::span<const uint16_t> second) {
    VELMO_CHECK(check_six_values("positions", positions.size()));
    // Both lists are checked before the hardware look-up, so first-generation hands also reject a
    // wrong second list.
    VELMO_CHECK(check_six_values(cmd.second_list, second.size()));
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    // First-generation hands have no paired command; they take the positions.
    if (uses_first_register(hardware_type)) return set_finger_positions(ctx, slave_id, positions);
    return run_on_wire(wires, ctx, slave_id, cmd, positions, second);
}

}  // namespace

// Packs two fingers per word, the odd finger in the high byte. For example, if fingers 0 and 1
// scale to 10 and 20, word 0 is 20×256+10 = 5130.
std::array<uint16_t, 3> pack_positions(std::span<const uint16_t, 6> positions) {
    std::array<uint16_t, 3> packed{};
    for (size_t k = 0; k < packed.size(); ++k)
        packed[k] = static_cast<uint16_t>(scaled_byte(positions[2 * k + 1]) << 8 |
                                          scaled_byte(positions[2 * k]));
    return packed;
}

Status set_finger_positions(DeviceContext& ctx, uint8_t slave_id,
                            std::span<const uint16_t> positions) {
    // Wrong counts fail before the log line and before any wire is picked.
    VELMO_CHECK(check_six_values("positions", positions.size()));
    LOG_DEBUG(kTarget, "set_finger_positions: {}", list_of(positions));
    return run_on_wire(kPositionsWires, ctx, slave_id, positions);
}

Status set_finger_speeds(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> speeds) {
    return run_six_values(kSpeeds, kSpeedsWires, ctx, slave_id, speeds);
}

Status set_finger_currents(DeviceContext& ctx, uint8_t slave_id,
                           std::span<const int16_t> currents) {
    return run_six_values(kCurrents, kCurrentsWires, ctx, slave_id, currents);
}

Status set_finger_pwms(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> pwms) {
    return run_six_values(kPwms, kPwmsWires, ctx, slave_id, pwms);
}

Status set_finger_positions_and_speeds(DeviceContext& ctx, uint8_t slave_id,
                                       std::span<const uint16_t> positions,
                                       std::span<const uint16_t> speeds) {
    // Routes through run_paired with the speeds command and its wire table, which has EtherCAT and
    // register handlers only.
    return run_paired(kWithSpeeds, kWithSpeedsWires, ctx, slave_id, positions, speeds);
}

Status set_finger_positions_and_durations(DeviceContext& ctx, uint8_t slave_id,
                                          std::span<const uint16_t> positions,
                                          std::span<const uint16_t> durations) {
    // Routes through run_paired with the durations command, whose wire table adds the two-frame
    // CAN send.
    return run_paired(kWithDurations, kWithDurationsWires, ctx, slave_id, positions, durations);
}

}  // namespace velmo::hand
