#include "transport/can/raw_can_request.h"

#include <fmt/format.h>

#include "device/device_context.h"
#include "device/enums.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/can20_exchange.h"
#include "transport/can/can_registry.h"
#include "transport/can/canfd_context.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::modbus::device_ctx";

// Slave ids a CAN 2.0 identifier has room for (bits 7 to 10).
constexpr uint8_t kMaxCan20SlaveId = 15;
constexpr unsigned kCan20SlaveShift = 7;
// The bootloader's command bytes: every response starts with the one it answers.
constexpr uint8_t kFirstDfuCommand = 0xF0;
constexpr uint8_t kLastDfuCommand = 0xF4;

// The identifier the bootloader answers under is not fixed, so a reply may come under any;
// only a frame that starts with a bootloader command byte can be one. Whether it is taken as
// the answer is the exchange's to judge.
bool may_be_reply(const CanFrame& frame) {
    return frame.data[0] >= kFirstDfuCommand && frame.data[0] <= kLastDfuCommand;
}

Result<std::vector<uint8_t>> can20_request(uint8_t slave_id, std::span<const uint8_t> request,
                                           const CanDfuReplyFilter& is_answer) {
    if (slave_id > kMaxCan20SlaveId) return Error("Invalid slave ID");
    // One CAN 2.0 frame carries 8 bytes; an adapter would cut a longer request
    // or spread it over frames the hand reads as separate requests.
    if (request.size() > kCan20MaxPayload) return Error("Data length exceeds 8 bytes");
    const uint32_t can_id = uint32_t{slave_id} << kCan20SlaveShift;
    Can20Request exchange{slave_id, can_id, {request.begin(), request.end()}};
    exchange.other_traffic = [slave_id, &is_answer](const CanFrame& frame) {
        if (may_be_reply(frame)) return is_answer && !is_answer(frame.data);
        LOG_DEBUG(kTarget, "CAN DFU frame skipped while waiting for slave {}: ID=0x{}", slave_id,
                  fmtx::hex_upper(frame.can_id));
        return true;
    };
    exchange.other_traffic_window = kCan20DfuReplyWindow;
    VELMO_TRY(CanFrame reply, can20_exchange(std::move(exchange)));
    LOG_DEBUG(kTarget, "CAN DFU response from slave {}: ID=0x{}, data={}", slave_id,
              fmtx::hex_upper(reply.can_id),
              fmtx::debug_str(fmt::format("{:#04x}", fmt::join(reply.data, ", "))));
    if (reply.empty()) return Error(kNoCanFdResponseText);
    return std::move(reply.data);
}

}  // namespace

Result<std::vector<uint8_t>> can_dfu_request(uint8_t protocol_type,
                                             std::optional<uint8_t> canfd_master_id,
                                             uint8_t slave_id, std::span<const uint8_t> request,
                                             const CanDfuReplyFilter& is_answer) {
    if (canfd_master_id) {
        // Not under the CAN FD turn of the register exchanges: the exchange
        // state inside still keeps this exchange apart from all others.
        const uint64_t generation = current_can_generation();
        return run_canfd_transaction(*canfd_master_id, true, slave_id, request, generation,
                                     is_answer);
    }
    if (protocol_type == static_cast<uint8_t>(ProtocolType::Can))
        return can20_request(slave_id, request, is_answer);
    return Error("CAN interface not available");
}

Result<std::vector<uint8_t>> can_dfu_request(const DeviceContext& ctx, uint8_t slave_id,
                                             std::span<const uint8_t> request,
                                             const CanDfuReplyFilter& is_answer) {
    return can_dfu_request(ctx.protocol_type, ctx.canfd_master_id, slave_id, request, is_answer);
}

}  // namespace velmo
