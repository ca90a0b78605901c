// Register access carried over CAN FD, as the device context's register
// operations need it: one Modbus request per CAN FD frame. The register layer
// splits longer runs and checks the address range before it calls these, so
// each call here is exactly one request-reply exchange.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace velmo {

// What one CAN FD frame of 64 bytes carries: a read reply of 29 registers is
// 63 bytes, a write-multiple request of 27 registers is 63 bytes.
inline constexpr uint16_t kCanFdMaxReadRegisters = 29;
inline constexpr uint16_t kCanFdMaxWriteRegisters = 27;

// One read of `count` (1 to kCanFdMaxReadRegisters) holding (function 0x03) or
// input (0x04) registers of `slave_id`, sent under `master_id`. Yields exactly
// `count` values, or an error ("No response from slave" when the hand is silent).
Result<std::vector<uint16_t>> canfd_read_registers(uint8_t master_id, uint8_t slave_id,
                                                   uint8_t function, uint16_t address,
                                                   uint16_t count);

// One input-register read (0x04) into `out`: out.size() registers, 1 to
// kCanFdMaxReadRegisters, with no heap copy.
Status canfd_read_input_registers_into(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                       std::span<uint16_t> out);

// One write: function 0x06 with exactly one value, or 0x10 with 1 to
// kCanFdMaxWriteRegisters values. A hand that does not answer at all counts as
// written; every other failure is an error.
Status canfd_write_registers(uint8_t master_id, uint8_t slave_id, uint8_t function,
                             uint16_t address, std::span<const uint16_t> values);

}  // namespace velmo
