// One raw request of the firmware upgrade to a hand on a CAN link, and its reply.
//
// CAN FD: the request goes out unchecked as one CAN FD frame (identifier and
// padding as for register exchanges) and the first frame from that slave and
// master is the reply, padding included. CAN 2.0: the request goes out as one
// frame with identifier slave_id << 7, and the first frame under any identifier
// that starts with a bootloader command byte (0xF0 to 0xF4) is the reply (the
// bootloader's identifier is not fixed); other frames are skipped while the
// wait lasts. On either link a caller's `is_answer` may refuse a frame as no
// answer to this request (a verdict that answers another command): it is
// skipped and the wait goes on as for other traffic. Blocks the calling
// thread for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/can/can_payload_text.h"

namespace velmo {

class DeviceContext;

// How long a CAN 2.0 upgrade request goes on skipping other traffic for its reply.
inline constexpr std::chrono::milliseconds kCan20DfuReplyWindow{1000};

// Judges a reply's data; false: not the answer, keep waiting.
using CanDfuReplyFilter = std::function<bool(std::span<const uint8_t>)>;

// The exchange for a context of this protocol type and CAN FD master id (the
// master id present means CAN FD, whatever the protocol type).
Result<std::vector<uint8_t>> can_dfu_request(uint8_t protocol_type,
                                             std::optional<uint8_t> canfd_master_id,
                                             uint8_t slave_id, std::span<const uint8_t> request,
                                             const CanDfuReplyFilter& is_answer = {});

// The same for a device context; reads its protocol type and master id only.
Result<std::vector<uint8_t>> can_dfu_request(const DeviceContext& ctx, uint8_t slave_id,
                                             std::span<const uint8_t> request,
                                             const CanDfuReplyFilter& is_answer = {});

}  // namespace velmo
