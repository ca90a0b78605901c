// Finger values between the C interface's scale and the hand's.
//
// The C interface carries positions, speeds, currents and PWM as 16-bit values
// limited to 0..1000 (unsigned) or -1000..1000 (signed). Some hands work on a
// scale ten times coarser: first-generation hands (hardware type below 3) on the
// Modbus RTU client, and every hand on a CAN 2.0 link. Outgoing values are
// limited and, for such a slave in Normalized unit mode, divided by 10 toward
// zero; incoming register words from such a slave are multiplied by 10.
//
// Every function reads the slave's per-slave entry and fails for slave ids
// above 247 before converting anything. The context is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo {

// ---- per-value rules (pure) --------------------------------------------------

// True when the slave works on the coarse scale: hardware type below 3 on a
// context with a Modbus RTU client, or any slave on a CAN 2.0 context.
bool uses_coarse_scale(const DeviceContext& ctx, const SlaveEntry& entry);

// Limit to -1000..1000, then divide by 10 toward zero when `divide`.
int16_t limit_signed(int16_t value, bool divide);
// Limit to at most 1000, then divide by 10 when `divide`.
uint16_t limit_unsigned(uint16_t value, bool divide);

// One CAN payload byte from a converted value, saturated to the byte's range.
uint8_t saturate_signed_byte(int16_t value);     // -128..127, two's complement
uint8_t saturate_unsigned_byte(uint16_t value);  // 0..255

// ---- outgoing values ---------------------------------------------------------

// Single values, for the one-finger commands.
Result<int16_t> to_device_signed(DeviceContext& ctx, uint8_t slave_id, int16_t value);
Result<uint16_t> to_device_unsigned(DeviceContext& ctx, uint8_t slave_id, uint16_t value);
Result<uint8_t> to_device_signed_byte(DeviceContext& ctx, uint8_t slave_id, int16_t value);
Result<uint8_t> to_device_unsigned_byte(DeviceContext& ctx, uint8_t slave_id, uint16_t value);

// Lists, one result per value in order: CAN payload bytes (speeds, currents,
// PWMs signed; positions unsigned) and holding-register values (positions).
Result<std::vector<uint8_t>> to_device_signed_bytes(DeviceContext& ctx, uint8_t slave_id,
                                                    std::span<const int16_t> values);
Result<std::vector<uint8_t>> to_device_unsigned_bytes(DeviceContext& ctx, uint8_t slave_id,
                                                      std::span<const uint16_t> values);
Result<std::vector<uint16_t>> to_device_registers(DeviceContext& ctx, uint8_t slave_id,
                                                  std::span<const uint16_t> values);

// ---- incoming values ---------------------------------------------------------

// One register word read from the hand: times 10 (low 16 bits) on the coarse
// scale, else unchanged. The unit mode plays no part.
Result<uint16_t> from_device_units(DeviceContext& ctx, uint8_t slave_id, uint16_t word);

// A window of register words: at most `take` words from position `skip` on,
// never past the end of `words`, each converted as above.
Result<std::vector<uint16_t>> from_device_units(DeviceContext& ctx, uint8_t slave_id,
                                                std::span<const uint16_t> words, size_t skip,
                                                size_t take);
// The same into `out`, taking at most out.size() words: the number converted.
Result<size_t> from_device_units_into(DeviceContext& ctx, uint8_t slave_id,
                                      std::span<const uint16_t> words, size_t skip,
                                      std::span<uint16_t> out);

}  // namespace velmo
