#include "discovery/can_id_sweeps.h"

#include <array>
#include <chrono>
#include <span>

#include "discovery/detected_device.h"
#include "hand/can_protocol.h"
#include "hand/device_info.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/can_deadline.h"

namespace velmo::discovery {

namespace {

constexpr std::array<uint8_t, 2> kDefaultCanIds{1, 2};
constexpr std::array<uint8_t, 2> kDefaultCanFdIds{0x7E, 0x7F};

std::span<const uint8_t> candidates_of(const std::optional<std::vector<uint8_t>>& ids,
                                       std::span<const uint8_t> defaults) {
    return ids ? std::span<const uint8_t>(*ids) : defaults;
}

}  // namespace

std::optional<uint8_t> scan_can_ids(const std::optional<std::vector<uint8_t>>& ids,
                                    std::optional<uint64_t>) {
    const std::span<const uint8_t> candidates = candidates_of(ids, kDefaultCanIds);
    LOG_INFO(kDeviceScannerTarget, "扫描 CAN 设备，候选 ID: {}",
             fmtx::dec_list<uint8_t>(candidates));
    for (uint8_t id : candidates) {
        LOG_DEBUG(kDeviceScannerTarget, "尝试设备 ID {}...", id);
        // The read waits on this thread for the back end's own receive, so it
        // has ended (with its answer, or without) before any deadline could be
        // looked at: a probe is always whole, and a silent id is an error.
        auto reply = hand::get_can_params(id, CanParam::SkuType);
        if (reply) {
            LOG_INFO(kDeviceScannerTarget, "✅ 找到设备 ID {}, SkuType: {}", id,
                     fmtx::hex_list(*reply));
            return id;
        }
        LOG_DEBUG(kDeviceScannerTarget, "设备 ID {} 错误: {}", id, reply.error().message());
    }
    LOG_DEBUG(kDeviceScannerTarget, "未找到任何 CAN 设备");
    return std::nullopt;
}

bool scan_canfd_ids(DeviceContext& ctx, const std::optional<std::vector<uint8_t>>& ids,
                    std::optional<uint64_t> timeout_ms) {
    const std::span<const uint8_t> candidates = candidates_of(ids, kDefaultCanFdIds);
    const auto timeout = std::chrono::milliseconds(timeout_ms.value_or(kDefaultSweepTimeoutMs));
    LOG_INFO(kDeviceScannerTarget, "扫描 CANFD 设备，候选 ID: {}",
             fmtx::dec_list<uint8_t>(candidates));
    for (uint8_t id : candidates) {
        LOG_DEBUG(kDeviceScannerTarget, "尝试设备 ID 0x{:02X}...", id);
        const auto deadline = CanClock::now() + timeout;
        Result<SkuType> sku = [&] {
            ScopedCanDeadline bound(deadline);
            return hand::get_sku_type(ctx, id);
        }();
        if (sku) {
            LOG_INFO(kDeviceScannerTarget, "✅ 找到 CANFD 设备 ID 0x{:02X}, SkuType: {}", id, *sku);
            return true;
        }
        // A read that ended once the deadline had passed ended because of it.
        if (CanClock::now() >= deadline)
            LOG_DEBUG(kDeviceScannerTarget, "设备 ID 0x{:02X} 超时", id);
        else
            LOG_DEBUG(kDeviceScannerTarget, "设备 ID 0x{:02X} 错误: {}", id, sku.error().message());
    }
    LOG_DEBUG(kDeviceScannerTarget, "未找到任何 CANFD 设备");
    return false;
}

}  // namespace velmo::discovery
