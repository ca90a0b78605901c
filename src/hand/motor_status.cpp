#include "hand/motor_status.h"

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
constexpr size_t kCanStatusReply = 8;
constexpr size_t kEthercatStatusImage = 48;

// The four whole-hand reads of the CAN 2.0 wire, in the order they are sent.
constexpr std::array<CanCommand, 4> kCanStatusReads = {
    CanCommand::PositionRead, CanCommand::SpeedRead, CanCommand::CurrentRead,
    CanCommand::StateRead};

std::vector<int16_t> as_signed(const std::vector<uint16_t>& words) {
    return std::vector<int16_t>(words.begin(), words.end());
}

// CAN reply bytes as register words: unsigned bytes as they are, signed bytes
// sign-extended, so that the scaling keeps the sign.
std::vector<uint16_t> unsigned_words(std::span<const uint8_t> bytes) {
    return std::vector<uint16_t>(bytes.begin(), bytes.end());
}
std::vector<uint16_t> signed_words(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(static_cast<uint16_t>(static_cast<int8_t>(b)));
    return out;
}

std::vector<uint8_t> states_of(std::span<const uint16_t> reported) {
    std::vector<uint8_t> out;
    out.reserve(reported.size());
    for (uint16_t r : reported) out.push_back(motor_state(r));
    return out;
}

Result<MotorStatusData> status_over_can(DeviceContext& ctx, uint8_t slave_id) {
    // The scaling needs the slave's entry: without one nothing is sent.
    VELMO_CHECK(ctx.slave(slave_id));
    std::array<std::vector<uint8_t>, 4> replies;
    for (size_t i = 0; i < kCanStatusReads.size(); ++i) {
        VELMO_TRY(replies[i], send_can_cmd(slave_id, kCanStatusReads[i], kCanWholeHand));
    }
    LOG_DEBUG(kTarget,
              "create_motor_status_from_can, finger_positions: {}, finger_speeds: {}, "
              "finger_currents: {}, finger_states: {}",
              fmtx::dec_list<uint8_t>(replies[0]), fmtx::dec_list<uint8_t>(replies[1]),
              fmtx::dec_list<uint8_t>(replies[2]), fmtx::dec_list<uint8_t>(replies[3]));
    return motor_status_from_can(ctx, slave_id, replies);
}

Result<MotorStatusData> status_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(Registers values, ctx.read_input_registers_no_retry(slave_id, kMotorStatusAddress,
                                                                  kMotorStatusRegisters));
    return motor_status_from_registers(ctx, slave_id, values);
}

Result<MotorStatusData> status_over_ethercat(DeviceContext&, uint8_t slave_id) {
    VELMO_TRY(std::vector<uint8_t> image, run_pdo_read(slave_id, PdoRead::MotorStatus));
    return motor_status_from_ethercat(image);
}

constexpr WireHandlers<Result<MotorStatusData>> kMotorStatusWires{
    .ethercat = status_over_ethercat,
    .protobuf = motor_status_over_protobuf,
    .can = status_over_can,
    .registers = status_over_registers,
};

}  // namespace

uint8_t motor_state(uint16_t reported) {
    const auto low = static_cast<uint8_t>(reported & 0xFF);
    return low <= 3 ? low : 255;
}

Result<MotorStatusData> get_motor_status(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kMotorStatusWires, ctx, slave_id);
}

Result<MotorStatusData> motor_status_from_registers(DeviceContext& ctx, uint8_t slave_id,
                                                    std::span<const uint16_t> values) {
    if (values.size() < kMotorStatusRegisters)
        return Error::format("get_motor_status: invalid values length, {}", values.size());
    MotorStatusData out;
    // Positions, speeds and currents scaled in one pass; the scaled block then
    // becomes the positions (its first six words), so a status read allocates
    // only the record's own lists.
    VELMO_TRY(std::vector<uint16_t> scaled,
              from_device_units(ctx, slave_id, values, 0, 3 * kFingers));
    const auto speeds = std::span<const uint16_t>(scaled).subspan(kFingers, kFingers);
    const auto currents = std::span<const uint16_t>(scaled).subspan(2 * kFingers, kFingers);
    out.speeds.assign(speeds.begin(), speeds.end());
    out.currents.assign(currents.begin(), currents.end());
    out.states = states_of(values.subspan(3 * kFingers, kFingers));
    scaled.resize(kFingers);
    out.positions = std::move(scaled);
    return out;
}

Result<MotorStatusData> motor_status_from_ethercat(std::span<const uint8_t> image) {
    if (image.size() != kEthercatStatusImage)
        return Error::format("ec_get_motor_status: invalid bytes length, {}", image.size());
    const std::vector<uint16_t> words = le_bytes_to_u16s(image);
    const std::span<const uint16_t> all(words);
    MotorStatusData out;
    out.positions.assign(all.begin(), all.begin() + kFingers);
    out.speeds =
        as_signed(std::vector<uint16_t>(all.begin() + kFingers, all.begin() + 2 * kFingers));
    out.currents =
        as_signed(std::vector<uint16_t>(all.begin() + 2 * kFingers, all.begin() + 3 * kFingers));
    out.states = states_of(all.subspan(3 * kFingers, kFingers));
    return out;
}

Result<MotorStatusData> motor_status_from_can(DeviceContext& ctx, uint8_t slave_id,
                                              const std::array<std::vector<uint8_t>, 4>& replies) {
    for (size_t i = 0; i < replies.size(); ++i)
        if (replies[i].size() != kCanStatusReply)
            return Error::format("get_motor_status: invalid {} reply length, {}",
                                 kCanStatusReads[i], replies[i].size());
    const std::span<const uint8_t> positions(replies[0].data() + 2, kFingers);
    const std::span<const uint8_t> states(replies[3].data() + 2, kFingers);

    MotorStatusData out;
    const std::vector<uint16_t> position_words = unsigned_words(positions);
    VELMO_TRY(out.positions, from_device_units(ctx, slave_id, position_words, 0, kFingers));
    const std::vector<uint16_t> speed_words = signed_words(replies[1]);
    VELMO_TRY(std::vector<uint16_t> speeds,
              from_device_units(ctx, slave_id, speed_words, 0, kCanStatusReply));
    const std::vector<uint16_t> current_words = signed_words(replies[2]);
    VELMO_TRY(std::vector<uint16_t> currents,
              from_device_units(ctx, slave_id, current_words, 0, kCanStatusReply));
    out.speeds = as_signed(speeds);
    out.currents = as_signed(currents);
    out.states.reserve(kFingers);
    for (uint8_t s : states) out.states.push_back(motor_state(s));
    return out;
}

}  // namespace velmo::hand
