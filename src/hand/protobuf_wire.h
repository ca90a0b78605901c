// The protobuf wire of the hand operations: what a first-generation hand on the protobuf serial
// link is asked and told. Each function is the `.protobuf` handler of its operation's table;
// getters run one exchange (protobuf_exchange.h), commands send one frame and read nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "device/device_context.h"
#include "device/enums.h"
#include "hand/device_info.h"
#include "hand/motor_status.h"
#include "hand/peripherals.h"
#include "protobuf/messages.h"
#include "runtime/result.h"

namespace velmo::hand {

// ---- what a reply's field means ----

// The first FingerStatus: every position, speed and current byte times 10 (speeds and currents
// signed), six zero states. Nothing when the feedback or its list is missing.
std::optional<MotorStatusData> motor_status_from_feedback(const proto::UMtrToMain& reply);
// Volts to millivolts, clamped to 0..65535 and truncated; not a number gives 0.
uint16_t millivolts_from_volts(float volts);
// REGULAR_RIGHT and MINI_RIGHT are right hands; every other value reads as a left hand.
SkuType sku_from_hand_type(int32_t hand_type);

// ---- getters ----

Result<MotorStatusData> motor_status_over_protobuf(DeviceContext& ctx, uint8_t slave_id);
Result<uint16_t> voltage_over_protobuf(DeviceContext& ctx, uint8_t slave_id);
Result<ButtonEventData> button_event_over_protobuf(DeviceContext& ctx, uint8_t slave_id);
Result<SkuType> sku_over_protobuf(DeviceContext& ctx, uint8_t slave_id);
Result<ForceLevel> force_level_over_protobuf(DeviceContext& ctx, uint8_t slave_id);
// Serial number and firmware version from the hand-information answer, the SKU from a second
// exchange (MediumLeft when that fails); stores Tavo1Protobuf as the slave's hardware type.
Result<DeviceInfo> device_info_over_protobuf(DeviceContext& ctx, uint8_t slave_id);

// ---- commands ----
//
// A position command keeps the six positions it sent (SlaveEntry::commanded_positions); every
// other command that reaches the hand, and one that fails, forgets them.

// Forgets the positions last commanded to the slave (no entry: nothing to forget).
void forget_commanded_positions(DeviceContext& ctx, uint8_t slave_id);

// Six positions on the 0..100 scale in one POSITION command.
Status positions_over_protobuf(DeviceContext& ctx, uint8_t slave_id,
                               std::span<const uint16_t> positions);
// Six signed values on the -100..100 scale in one command of `mode`, carried in the
// FingerStatus field `field` (speeds or currents).
Status six_values_over_protobuf(DeviceContext& ctx, uint8_t slave_id, proto::CtrlMode mode,
                                std::vector<uint8_t> proto::FingerStatus::*field,
                                std::span<const int16_t> values);
// The level as given, 1..3 or not.
Status force_level_command_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint8_t level);

// RS-485 settings: the hand's pair is read, one value changed and sent back; no restart.
inline constexpr uint8_t kFirstProtobufSlaveId = 10;
inline constexpr uint8_t kLastProtobufSlaveId = 247;  // the protobuf open refuses higher ids
Status serial_rate_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint32_t bps);
Status slave_id_over_protobuf(DeviceContext& ctx, uint8_t slave_id, uint8_t new_id);

}  // namespace velmo::hand
