/*
 * Implements a hand's getters and commands on the protobuf wire. Getters are ProtobufGetter
 * entries run through run_protobuf_getter; each pairs a request field and a timeout with a pick
 * function that turns the decoded reply into the value. Commands build frames and send them over
 * the protobuf link. Finger bytes on this wire are a tenth of the host's value, so reads multiply
 * by kByteScale and writes pass through the limit and saturate helpers with division. Each command
 * here except slave_id_over_protobuf's rejected id first clears the slave's commanded_positions,
 * and only a successful position write stores new ones.
 */
#include "hand/protobuf_wire.h"

#include <algorithm>
#include <array>

#include "device/conversions.h"
#include "device/protobuf_link.h"
#include "hand/protobuf_exchange.h"
#include "protobuf/msg_builder.h"

namespace velmo::hand {

namespace {

using proto::UAppToMtr;
using proto::UMainToMtr;
using proto::UMtrToApp;
using proto::UMtrToMain;

// Requests to the motor board wait 300 ms, while hand-information requests wait 500 ms.
constexpr uint64_t kMotorBoardTimeoutMs = 300;
constexpr uint64_t kHandInfoTimeoutMs = 500;
constexpr size_t kFingers = 6;

// The device's scale on this wire: one byte per finger, a tenth of the host's value.
constexpr int32_t kByteScale = 10;

std::optional<uint16_t> pick_voltage(const UMtrToMain& reply) {
    // A reply without this field makes the getter fail with its own text.
    if (!reply.bat_volt_resp) return std::nullopt;
    return millivolts_from_volts(reply.bat_volt_resp->bat_volt);
}

std::optional<ButtonEventData> pick_button(const UMtrToMain& reply) {
    if (!reply.button_event) return std::nullopt;
    // Only the low byte of press_status is decoded, and the reply's timestamp is kept.
    const auto press = static_cast<uint8_t>(reply.button_event->press_status & 0xFF);
    return ButtonEventData{reply.button_event->timestamp, 0, press_state_from_byte(press)};
}

std::optional<SkuType> pick_sku(const UMtrToMain& reply) {
    if (!reply.hand_type_resp) return std::nullopt;
    return sku_from_hand_type(reply.hand_type_resp->hand_type);
}

std::optional<proto::HandInfoResp> pick_hand_info(const UMtrToApp& reply) {
    // The response is returned whole, so its absence is the only way this pick fails.
    return reply.hand_info_resp;
}

std::optional<ForceLevel> pick_force_level(const UMtrToApp& reply) {
    // Both the response and its force_control_paras must be present.
    if (!reply.hand_info_resp || !reply.hand_info_resp->force_control_paras) return std::nullopt;
    const int32_t level = reply.hand_info_resp->force_control_paras->force_level;
    // Only the low byte of the int32 level is used, so 259 decodes like 3.
    return force_level_from_byte(static_cast<uint8_t>(level & 0xFF));
}

// clang-format off
constexpr ProtobufGetter<UMainToMtr, MotorStatusData> kMotorStatus{
    &UMainToMtr::finger_status_req, kMotorBoardTimeoutMs, motor_status_from_feedback,
    "Failed to parse finger status response"};
constexpr ProtobufGetter<UMainToMtr, uint16_t> kVoltage{
    &UMainToMtr::bat_volt_req, kMotorBoardTimeoutMs, pick_voltage,
    "Failed to parse voltage response"};
constexpr ProtobufGetter<UMainToMtr, ButtonEventData> kButtonEvent{
    &UMainToMtr::button_req, kMotorBoardTimeoutMs, pick_button,
    "Failed to parse button event response"};
constexpr ProtobufGetter<UMainToMtr, SkuType> kSku{
    &UMainToMtr::hand_type_req, kMotorBoardTimeoutMs, pick_sku,
    "Failed to parse hand type response"};
constexpr ProtobufGetter<UAppToMtr, proto::HandInfoResp> kHandInfo{
    &UAppToMtr::hand_info_req, kHandInfoTimeoutMs, pick_hand_info,
    "Failed to parse device info response"};
// kForceLevel asks the same hand_info_req as kHandInfo and differs only in what it picks, so each
// call makes its own request.
constexpr ProtobufGetter<UAppToMtr, ForceLevel> kForceLevel{
    &UAppToMtr::hand_info_req, kHandInfoTimeoutMs, pick_force_level,
    "Failed to parse force level response"};
// clang-format on

int16_t times_ten_signed(uint8_t byte) {
    // The byte is read as signed: 0xFB is -5 and gives -50, and 0x7F gives 1270.
    return static_cast<int16_t>(static_cast<int8_t>(byte) * kByteScale);
}

Status send_frame(const DeviceContext& ctx, std::span<const uint8_t> frame) {
    // A missing link returns its error before anything is sent.
    VELMO_TRY(auto link, protobuf_link(ctx));
    return link->send(frame);
}

}  // namespace

std::optional<MotorStatusData> motor_status_from_feedback(const UMtrToMain& reply) {
    // Fails when the feedback is missing or its status list is empty.
    if (!reply.motor_feedback || reply.motor_feedback->current_finger_status.empty())
        return std::nullopt;
    // Only the first FingerStatus is decoded, and later entries are ignored.
    const proto::FingerStatus& first = reply.motor_feedback->current_finger_status.front();
    MotorStatusData out;
    for (uint8_t b : first.positions)
        out.positions.push_back(static_cast<uint16_t>(b * kByteScale));
    for (uint8_t b : first.speeds) out.speeds.push_back(times_ten_signed(b));
    for (uint8_t b : first.currents) out.currents.push_back(times_ten_signed(b));
    // This reply carries no motor states, so six zeros are filled in.
    out.states.assign(kFingers, 0);
    return out;
}

uint16_t millivolts_from_volts(float volts) {
    // NaN maps to 0. Otherwise the product is clamped to 0..65535 and truncated: 12.5 V gives
    // 12500, -1 V gives 0, and 70 V gives 65535.
    if (std::isnan(volts)) return 0;
    const double mv = std::clamp(static_cast<double>(volts) * 1000.0, 0.0, 65535.0);
    return static_cast<uint16_t>(mv);
}

SkuType sku_from_hand_type(int32_t hand_type) {
    // Only the two right-hand types give MediumRight. Every other value, unknown ones included,
    // falls to MediumLeft.
    if (hand_type == proto::num(proto::HandType::REGULAR_RIGHT) ||
        hand_type == proto::num(proto::HandType::MINI_RIGHT))
        return SkuType::MediumRight;
    return SkuType::MediumLeft;
}

Result<MotorStatusData> motor_status_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
    return run_protobuf_getter(ctx, slave_id, kMotorStatus);
}

Result<uint16_t> voltage_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
    return run_protobuf_getter(ctx, slave_id, kVoltage);
}

Result<ButtonEventData> button_event_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
    return run_protobuf_getter(ctx, slave_id, kButtonEvent);
}

Result<SkuType> sku_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
    return run_protobuf_getter(ctx, slave_id, kSku);
}

Result<ForceLevel> force_level_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
    return run_protobuf_getter(ctx, slave_id, kForceLevel);
}

Result<DeviceInfo> device_info_over_protobuf(DeviceContext& ctx, uint8_t slave_id) {
    // A failed hand-info exchange ends the call before the SKU is asked for.
    VELMO_TRY(proto::HandInfoResp answer, run_protobuf_getter(ctx, slave_id, kHandInfo));
    // The SKU is a second question; the information stands without it.
    Result<SkuType> sku = sku_over_protobuf(ctx, slave_id);
    DeviceInfo info;
    // A failed SKU question falls back to MediumLeft rather than failing the call.
    info.sku_type = sku ? *sku : SkuType::MediumLeft;
    info.hand_type = hand_side(info.sku_type);
    info.hardware_type = HardwareType::Tavo1Protobuf;
    info.serial_number = std::move(answer.board_sn);
    info.firmware_version = std::move(answer.fw_version);
    // A slave entry is required. Without one, the gathered information is dropped and the lookup's
    // error is returned; with one, its hardware type is set to Tavo1Protobuf.
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    entry->hardware_type = static_cast<uint8_t>(HardwareType::Tavo1Protobuf);
    return info;
}

void forget_commanded_positions(DeviceContext& ctx, uint8_t slave_id) {
    // Does nothing for a slave without an entry.
    if (auto entry = ctx.slave(slave_id)) (*entry)->commanded_positions = {};
}

Status positions_over_protobuf(DeviceContext& ctx, uint8_t slave_id,
                               std::span<const uint16_t> positions) {
    // positions[0..5] are read, so the span must hold at least six values.
    std::array<uint8_t, kFingers> bytes{};
    for (size_t i = 0; i < kFingers; ++i)
        bytes[i] = saturate_unsigned_byte(limit_unsigned(positions[i], /*divide=*/true));
    // Forgotten first: a write that fails may still have reached the hand in part.
    forget_commanded_positions(ctx, slave_id);
    VELMO_CHECK(send_frame(ctx, proto::build_finger_positions_frame(slave_id, bytes)));
    // New positions are stored only after a successful send, and only when the slave has an entry.
    if (auto entry = ctx.slave(slave_id))
        std::copy_n(positions.begin(), kFingers, (*entry)->commanded_positions.begin());
    return {};
}

Status six_values_over_protobuf(DeviceContext& ctx, uint8_t slave_id, proto::CtrlMode mode,
                                std::vector<uint8_t> proto::FingerStatus::*field,
                                std::span<const int16_t> values) {
    // Speeds and currents move the fingers away from any position told before.
    forget_commanded_positions(ctx, slave_id);
    UMainToMtr message;
    proto::MtrCmd& cmd = message.mtr_cmd.emplace();
    cmd.ctrl_mode = proto::num(mode);
    // field chooses which FingerStatus list receives the six bytes, for example speeds or
    // currents. mode goes out alongside as ctrl_mode.
    std::vector<uint8_t>& bytes = cmd.expect_status.emplace().*field;
    // values[0..5] are read, each divided and saturated to a signed byte.
    for (size_t i = 0; i < kFingers; ++i)
        bytes.push_back(saturate_signed_byte(limit_signed(values[i], /*divide=*/true)));
    return send_frame(ctx, proto::encode_mcu_to_mtr(message, slave_id));
}

Status force_level_command_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint8_t level) {
    forget_commanded_positions(ctx, slave_id);
    // The hand confirms a factory request; the confirmation is nobody's answer.
    VELMO_TRY(auto link, protobuf_link(ctx));
    return link->send_answered(proto::build_force_level_frame(slave_id, level));
}

Status serial_rate_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint32_t bps) {
    forget_commanded_positions(ctx, slave_id);
    VELMO_TRY(auto link, protobuf_link(ctx));
    // The current configuration is read so that its id is sent back unchanged and only the rate
    // changes.
    VELMO_TRY(SerialPortConfig current, link->get_serial_port_config(slave_id));
    return link->set_serial_port_config(slave_id, current.id, bps);
}

Status slave_id_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint8_t new_id) {
    // A new_id outside kFirstProtobufSlaveId..kLastProtobufSlaveId fails before anything is
    // cleared or sent.
    if (new_id < kFirstProtobufSlaveId || new_id > kLastProtobufSlaveId)
        return Error::format("invalid slave id for Protobuf: {} (must be 10-247)", new_id);
    forget_commanded_positions(ctx, slave_id);
    // Positions remembered under either id are cleared.
    forget_commanded_positions(ctx, new_id);
    VELMO_TRY(auto link, protobuf_link(ctx));
    VELMO_TRY(SerialPortConfig current, link->get_serial_port_config(slave_id));
    // The current baud rate is read back and resent, so only the id changes.
    return link->set_serial_port_config(slave_id, new_id, current.baudrate);
}

}  // namespace velmo::hand
