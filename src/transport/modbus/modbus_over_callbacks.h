// Modbus RTU carried by the host: one complete request frame goes to the host's
// operation callback, and the host later hands the raw response back through
// `modbus_operation_complete`, which checks it against the request and turns it
// into registers or an error for the waiting request.
//
// The completion context the host receives is a token, not a pointer: a number
// the library looks up in its table of pending operations and retires on the
// first completion (or when the host refuses the request). Tokens are never
// reused, so a second completion, or one with a token the library never gave
// out, finds nothing and is ignored with a warning.
//
// There is no deadline: a request the host accepted waits until the host
// completes it, and the register operation that issued it (with its handle's
// lock) waits as long. Every accepted request must be completed exactly once.
// The pending table is never destroyed, so a completion that comes late, even
// while the process exits or after the handle was closed, still finds valid
// memory and does no harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace velmo {

// Hands `request` (a complete RTU frame with its CRC) to the host and blocks the
// calling thread until the host completes it. Reads yield the registers of the
// reply, writes an empty list.
Result<std::vector<uint16_t>> send_modbus_operation(std::vector<uint8_t> request);

// Pairs of bytes as big-endian 16-bit values; an odd last byte is ignored.
std::vector<uint16_t> bytes_to_registers(std::span<const uint8_t> bytes);

// Operations accepted by the host and not yet completed (diagnostics and tests).
size_t pending_modbus_operations();

}  // namespace velmo

// The completion function handed to the host with every request. Callable from
// any thread, also from inside the host's operation callback before it returns.
// A null `response` with a non-zero `length`, or a negative `length`, counts as
// an empty response.
extern "C" void modbus_operation_complete(const uint8_t* response, int32_t length, int32_t status,
                                          void* context) noexcept;
