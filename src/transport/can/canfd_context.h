// Modbus registers carried over CAN FD: one complete Modbus RTU request frame
// (with its CRC) travels as the payload of one CAN FD frame, and the hand
// answers with one Modbus RTU reply frame in one CAN FD frame.
//
// The 29-bit identifier of an exchange is
//   slave_id << 16 | master_id << 8 | request length before padding (1 to 64);
// a reply is recognised by its slave and master bytes only. A request longer
// than 8 bytes is padded with zero bytes to the next CAN FD frame length
// (12, 16, 20, 24, 32, 48, 64).
//
// Register exchanges take the process-wide CAN FD turn (one at a time, served in
// arrival order, across every handle and hand); every exchange, raw ones of the
// firmware upgrade included, also holds the exchange state for its whole run:
// before it sends to a slave and master whose earlier reply was never taken, it
// drains what that reply may have left. A caller's deadline (can_deadline.h)
// bounds every wait of an exchange, and the exchange ends with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace velmo {

// The text of the error of an exchange that got no reply at all.
inline constexpr const char* kNoCanFdResponseText = "No response from slave";

// The error of an exchange that its caller's deadline ended (transport/can_deadline.h).
inline constexpr const char* kCanFdDeadlineText = "CAN FD exchange deadline has elapsed";

// The error of a CAN FD exchange started by a thread that is already inside one
// (a host CAN callback calling an export): the bus is shared, so the inner
// exchange cannot run until the outer one ends, and waiting would never end.
inline constexpr const char* kCanFdBusInUseText = "CAN FD bus is in use by the calling thread";

// Reads and writes of one device context in CAN FD mode; refers to nothing but
// the context's CAN FD master id.
class CanFdContext {
  public:
    explicit CanFdContext(uint8_t master_id) : master_id_(master_id) {}
    uint8_t master_id() const { return master_id_; }

    // Exactly `count` registers (the caller keeps reads within 29, so that the
    // reply fits one frame).
    Result<std::vector<uint16_t>> read_holding_registers(uint8_t slave_id, uint16_t address,
                                                         uint16_t count) const;
    Result<std::vector<uint16_t>> read_input_registers(uint8_t slave_id, uint16_t address,
                                                       uint16_t count) const;
    // The same into `out` (out.size() registers, 1 to 29), with no heap copy.
    Status read_input_registers_into(uint8_t slave_id, uint16_t address,
                                     std::span<uint16_t> out) const;
    // Function 0x10; the caller keeps writes within 27 registers (63 bytes).
    Status write_multiple_registers(uint8_t slave_id, uint16_t address,
                                    std::span<const uint16_t> values) const;
    // Runs a complete write request frame. A hand that does not answer at all
    // counts as written; every other failure is the write's error.
    Status write_request(std::span<const uint8_t> request, uint8_t slave_id) const;
    // Runs a complete request frame under the CAN FD turn; the reply's registers.
    Result<std::vector<uint16_t>> transact(std::span<const uint8_t> request,
                                           uint8_t slave_id) const;

  private:
    uint8_t master_id_;
};

// Judges a raw reply's data: false, the frame is no answer to this request (a
// late or repeated answer to an earlier one) and the wait goes on.
using CanFdRawReplyFilter = std::function<bool(std::span<const uint8_t>)>;

// One exchange on the calling thread, blocking: `generation` is the route's
// generation the caller read before it waited for its turn. Modbus mode checks
// the reply against the request and gives its data bytes; raw mode gives the
// whole data (padding included) of the first frame from that slave and master
// that `is_answer` (when given) takes; the frames it refuses count among the
// exchange's receive calls, like other exchanges' frames.
Result<std::vector<uint8_t>> run_canfd_transaction(uint8_t master_id, bool raw, uint8_t slave_id,
                                                   std::span<const uint8_t> request,
                                                   uint64_t generation,
                                                   const CanFdRawReplyFilter& is_answer = {});

// Big-endian pairs of bytes as registers (callers pass even counts).
std::vector<uint16_t> canfd_bytes_to_registers(std::span<const uint8_t> bytes);

// The identifier of an exchange: slave_id << 16 | master_id << 8 | length.
uint32_t canfd_identifier(uint8_t slave_id, uint8_t master_id, uint8_t length);

// The CAN FD frame length a payload of `n` bytes goes out as; 0 when no frame
// carries it (n = 0 or n > 64).
size_t canfd_padded_length(size_t n);

// Whether the calling thread holds the CAN FD turn or the exchange state (it
// is inside a CAN FD exchange, in one of the host's CAN callbacks).
bool canfd_bus_held_by_this_thread();
// The error (kCanFdBusInUseText) of such a call, after a warn line that names it.
Error canfd_bus_in_use();

// For tests: exchanges waiting for the CAN FD turn (not counting the one that has it).
size_t canfd_turn_waiters();

}  // namespace velmo
