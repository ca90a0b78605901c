/*
 * Reads the position, speed, current and state of a slave's six finger motors over whichever wire
 * the context offers, and turns each wire's reply into one MotorStatusData. get_motor_status gives
 * kMotorStatusWires to run_on_wire, which picks a handler. The CAN and register handlers fetch raw
 * data and pass it to the public decoders, which can also be called without I/O. Positions, speeds
 * and currents from CAN and registers are scaled in a single from_device_units_into call per
 * reply, so the slave's entry is looked up once. The EtherCAT image is taken unscaled, and states
 * are never scaled on any wire.
 */
#include "hand/motor_status.h"

#include <algorithm>

#include "device/conversions.h"
#include "device/enums.h"
#include "hand/byte_conversions.h"
#include "hand/can_protocol.h"
#include "hand/ethercat_wire.h"
#include "hand/operation.h"
#include "hand/protobuf_wire.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::motor_status";

constexpr size_t kFingers = 6;
// Every CAN status reply must be this long. Positions and states take bytes 2..7, while speeds and
// currents use all eight bytes.
constexpr size_t kCanStatusReply = 8;
// Four quarters of six little-endian u16 words: 4 × 6 × 2 = 48 bytes.
constexpr size_t kEthercatStatusImage = 48;

// The four whole-hand reads of the CAN 2.0 wire, in the order they are sent.
constexpr std::array<CanCommand, 4> kCanStatusReads = {
    CanCommand::PositionRead, CanCommand::SpeedRead, CanCommand::CurrentRead,
    CanCommand::StateRead};

// Register words as the signed values they carry (the list's cast).
void assign_signed(StatusList<int16_t>& out, std::span<const uint16_t> words) {
    // Each word becomes int16 through the list's element type, so 0xFFFE is stored as -2.
    out.assign(words.begin(), words.end());
}

void assign_states(StatusList<uint8_t>& out, std::span<const uint16_t> reported) {
    std::array<uint8_t, 8> states{};
    // The fixed buffer caps n at eight, so a longer span is cut to its first eight entries.
    const size_t n = std::min(reported.size(), states.size());
    // Each state is reduced by motor_state: 0x0102 gives 2, and 0x0004 gives 255.
    std::transform(reported.begin(), reported.begin() + n, states.begin(), motor_state);
    out.assign(states.begin(), states.begin() + n);
}

// Words scaled as the slave's values are read (one look-up of the slave for all
// of them); at most N.
template <size_t N>
Result<std::array<uint16_t, N>> scaled(DeviceContext& ctx, uint8_t slave_id,
                                       std::span<const uint16_t> words) {
    std::array<uint16_t, N> out{};
    // Scaling writes into out from offset 0. A failure returns its error before out is used.
    VELMO_CHECK(from_device_units_into(ctx, slave_id, words, 0, out));
    return out;
}

Result<MotorStatusData> status_over_can(DeviceContext& ctx, uint8_t slave_id) {
    // The scaling needs the slave's entry: without one nothing is sent.
    VELMO_CHECK(ctx.slave(slave_id));
    // Replies are kept in send order (positions, speeds, currents, states), which is the order
    // motor_status_from_can expects. The first failing read ends the loop with its error, so no
    // partial record is decoded.
    std::array<std::vector<uint8_t>, 4> replies;
    for (size_t i = 0; i < kCanStatusReads.size(); ++i) {
        VELMO_TRY(replies[i], send_can_cmd(slave_id, kCanStatusReads[i], kCanWholeHand));
    }
    // Raw bytes are logged before their lengths are checked, so malformed replies still appear in
    // the log.
    LOG_DEBUG(kTarget,
              "create_motor_status_from_can, finger_positions: {}, finger_speeds: {}, "
              "finger_currents: {}, finger_states: {}",
              fmtx::dec_list<uint8_t>(replies[0]), fmtx::dec_list<uint8_t>(replies[1]),
              fmtx::dec_list<uint8_t>(replies[2]), fmtx::dec_list<uint8_t>(replies[3]));
    return motor_status_from_can(ctx, slave_id, replies);
}

Result<MotorStatusData> status_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    std::array<uint16_t, kMotorStatusRegisters> values;
    // Exactly the 24-register block from 2000 is read. A failed read returns its error unchanged.
    VELMO_CHECK(ctx.read_input_registers_into(slave_id, kMotorStatusAddress, values));
    return motor_status_from_registers(ctx, slave_id, values);
}

Result<MotorStatusData> status_over_ethercat(DeviceContext&, uint8_t slave_id) {
    // No context is used on this wire, because the image is decoded without scaling.
    VELMO_TRY(std::vector<uint8_t> image, run_pdo_read(slave_id, PdoRead::MotorStatus));
    return motor_status_from_ethercat(image);
}

// All four wires are filled in and no fallthrough is set, so a context offering none of them gets
// pick_wire's error.
constexpr WireHandlers<Result<MotorStatusData>> kMotorStatusWires{
    .ethercat = status_over_ethercat,
    .protobuf = motor_status_over_protobuf,
    .can = status_over_can,
    .registers = status_over_registers,
};

}  // namespace

// The high byte is ignored: 0x0302 keeps 2, and 0x0105 gives 255.
uint8_t motor_state(uint16_t reported) {
    const auto low = static_cast<uint8_t>(reported & 0xFF);
    return low <= 3 ? low : 255;
}

Result<MotorStatusData> get_motor_status(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kMotorStatusWires, ctx, slave_id);
}

Result<MotorStatusData> motor_status_from_registers(DeviceContext& ctx, uint8_t slave_id,
                                                    std::span<const uint16_t> values) {
    // Registers past the 24th are ignored.
    if (values.size() < kMotorStatusRegisters)
        return Error::format("get_motor_status: invalid values length, {}", values.size());
    // Positions, speeds and currents scaled in one pass.
    VELMO_TRY(const auto words, scaled<3 * kFingers>(ctx, slave_id, values.first(3 * kFingers)));
    const std::span<const uint16_t> all(words);
    MotorStatusData out;
    // Positions stay unsigned, while speeds and currents are reread as signed after scaling.
    out.positions.assign(all.begin(), all.begin() + kFingers);
    assign_signed(out.speeds, all.subspan(kFingers, kFingers));
    assign_signed(out.currents, all.subspan(2 * kFingers, kFingers));
    // States come from the raw values rather than the scaled words, because only the first 18
    // registers were scaled.
    assign_states(out.states, values.subspan(3 * kFingers, kFingers));
    return out;
}

Result<MotorStatusData> motor_status_from_ethercat(std::span<const uint8_t> image) {
    // The image must be exactly 48 bytes. Both shorter and longer images fail.
    if (image.size() != kEthercatStatusImage)
        return Error::format("ec_get_motor_status: invalid bytes length, {}", image.size());
    const std::vector<uint16_t> words = le_bytes_to_u16s(image);
    const std::span<const uint16_t> all(words);
    MotorStatusData out;
    out.positions.assign(all.begin(), all.begin() + kFingers);
    assign_signed(out.speeds, all.subspan(kFingers, kFingers));
    assign_signed(out.currents, all.subspan(2 * kFingers, kFingers));
    // The last quarter, words 18..23, holds the states as reported.
    assign_states(out.states, all.subspan(3 * kFingers, kFingers));
    return out;
}

Result<MotorStatusData> motor_status_from_can(DeviceContext& ctx, uint8_t slave_id,
                                              const std::array<std::vector<uint8_t>, 4>& replies) {
    // Every reply is checked before any is read. The error names the command, so a 7-byte
    // SpeedRead reply fails naming SpeedRead.
    for (size_t i = 0; i < replies.size(); ++i)
        if (replies[i].size() != kCanStatusReply)
            return Error::format("get_motor_status: invalid {} reply length, {}",
                                 kCanStatusReads[i], replies[i].size());
    // Positions and states skip the first two bytes of their replies.
    const std::span<const uint8_t> positions(replies[0].data() + 2, kFingers);
    const std::span<const uint8_t> states(replies[3].data() + 2, kFingers);

    // CAN reply bytes as register words, scaled in one pass: the position bytes
    // unsigned, the speed and current bytes (all eight) sign-extended, so that
    // the scaling keeps the sign.
    constexpr size_t kWords = kFingers + 2 * kCanStatusReply;
    // The buffer holds 22 words: 6 positions at 0..5, 8 speeds at 6..13 and 8 currents at 14..21.
    std::array<uint16_t, kWords> words{};
    std::copy(positions.begin(), positions.end(), words.begin());
    // Sign extension keeps negatives through the scaling. Byte 0xFE becomes int8 -2 and then word
    // 0xFFFE.
    const auto sign_extended = [](uint8_t b) {
        return static_cast<uint16_t>(static_cast<int8_t>(b));
    };
    std::transform(replies[1].begin(), replies[1].end(), words.begin() + kFingers, sign_extended);
    std::transform(replies[2].begin(), replies[2].end(), words.begin() + kFingers + kCanStatusReply,
                   sign_extended);
    VELMO_TRY(const auto values, scaled<kWords>(ctx, slave_id, words));
    const std::span<const uint16_t> all(values);

    MotorStatusData out;
    out.positions.assign(all.begin(), all.begin() + kFingers);
    // Speeds and currents each end up with eight entries, not six, because all eight reply bytes
    // were converted.
    assign_signed(out.speeds, all.subspan(kFingers, kCanStatusReply));
    assign_signed(out.currents, all.subspan(kFingers + kCanStatusReply, kCanStatusReply));
    // State bytes bypass scaling, and any byte above 3 becomes 255.
    for (uint8_t s : states) out.states.push_back(motor_state(s));
    return out;
}

}  // namespace velmo::hand
