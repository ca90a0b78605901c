// One raw request of the firmware upgrade to a hand on a CAN link, and its reply.
//
// CAN FD: the request goes out unchecked as one CAN FD frame (identifier and
// padding as for register exchanges) and the first frame from that slave and
// master is the reply, padding included. CAN 2.0: the request goes out as one
// frame with identifier slave_id << 7, and the first frame under any identifier
// that starts with a bootloader command byte (0xF0 to 0xF4) is the reply (the
// bootloader's identifier is not fixed); other frames are skipped while the
// wait lasts. Blocks the calling thread for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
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

// The exchange for a context of this protocol type and CAN FD master id (the
// master id present means CAN FD, whatever the protocol type).
Result<std::vector<uint8_t>> can_dfu_request(uint8_t protocol_type,
                                             std::optional<uint8_t> canfd_master_id,
                                             uint8_t slave_id, std::span<const uint8_t> request);

// The same for a device context; reads its protocol type and master id only.
Result<std::vector<uint8_t>> can_dfu_request(const DeviceContext& ctx, uint8_t slave_id,
                                             std::span<const uint8_t> request);

}  // namespace velmo
