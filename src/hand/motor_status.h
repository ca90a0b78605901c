// Motor status: position, speed, current and state of the six finger motors of
// one slave, read in one operation. Each wire has its own reply format; all of
// them end in the same record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"
#include "hand/hand_records.h"
#include "runtime/result.h"

namespace velmo::hand {

// The register block: positions, speeds, currents and states, six each.
inline constexpr uint16_t kMotorStatusAddress = 2000;
inline constexpr uint16_t kMotorStatusRegisters = 24;

// A reported state: its low byte, 4 or more becoming 255.
uint8_t motor_state(uint16_t reported);

Result<MotorStatusData> get_motor_status(DeviceContext& ctx, uint8_t slave_id);

// --- Per-wire decoding (the operation's second half, without I/O) ---

// The 24 (or more) input registers from 2000; fewer than 24 fail. Positions,
// speeds and currents are scaled up for first-generation hands on the Modbus RTU
// client; a slave id above 247 fails.
Result<MotorStatusData> motor_status_from_registers(DeviceContext& ctx, uint8_t slave_id,
                                                    std::span<const uint16_t> values);

// The replies to PositionRead, SpeedRead, CurrentRead and StateRead, in that
// order; each must be 8 bytes. Positions are bytes 2..7, speeds and currents all
// eight bytes (signed), states bytes 2..7; values are scaled up by 10.
// The 48-byte process-data image: four quarters of six little-endian u16
// (positions, speeds, currents, states); no scaling on this wire.
Result<MotorStatusData> motor_status_from_ethercat(std::span<const uint8_t> image);

Result<MotorStatusData> motor_status_from_can(DeviceContext& ctx, uint8_t slave_id,
                                              const std::array<std::vector<uint8_t>, 4>& replies);

}  // namespace velmo::hand
