/*
 * Puts a DfuBootloader behind the host CAN callbacks for one slave, on a CAN FD or a CAN 2.0 bus.
 * send records every frame and ignores frames for other slaves. It switches the hand into its
 * bootloader on the enter request, passes later commands to on_command and queues the replies,
 * with optional stray frames and repeats ahead of them. ota_ is read once at the top of send, so
 * the frame that switches the hand is never itself a bootloader command. receive takes queued
 * frames out in order.
 */
#include "sim/dfu_can_bus.h"

#include <algorithm>

#include "transport/can/canfd_context.h"

namespace velmo::sim {

namespace {

constexpr uint32_t kEnterOtaLow7 = 9 << 3 | 6;

// A write of 1 to register 0x0384 (900), checked from byte 1 on; byte 0 is not checked.
bool is_write_900(std::span<const uint8_t> m) {
    return m.size() >= 6 && m[1] == 0x06 && m[2] == 0x03 && m[3] == 0x84 && m[4] == 0 && m[5] == 1;
}

}  // namespace

DfuCanBus::DfuCanBus(bool fd, uint8_t slave_id, uint16_t guard_code)
    : fd_(fd), slave_id_(slave_id), bootloader_(guard_code) {}

DfuCanBus::~DfuCanBus() {
    uninstall();
}

bool DfuCanBus::in_bootloader() const {
    std::lock_guard lk(mu_);
    return ota_;
}

void DfuCanBus::silent_enter_ota(bool silent) {
    std::lock_guard lk(mu_);
    silent_enter_ota_ = silent;
}

void DfuCanBus::stray_frames(bool on) {
    std::lock_guard lk(mu_);
    stray_ = on;
}

void DfuCanBus::stray_transfer_done(bool on) {
    std::lock_guard lk(mu_);
    stray_transfer_done_ = on;
}

void DfuCanBus::reply_identifier(std::optional<uint32_t> can_id) {
    std::lock_guard lk(mu_);
    reply_identifier_ = can_id;
}

Status DfuCanBus::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    record_sent(slave_id, can_id, data);
    bool ota;
    {
        std::lock_guard lk(mu_);
        ota = ota_;
    }
    if (fd_) {
        // CAN FD identifier: target slave in bits 16..23, master in bits 8..15, length in the low
        // byte. Capping at the data size drops the padding.
        const uint8_t to = static_cast<uint8_t>(can_id >> 16);
        const uint8_t master = static_cast<uint8_t>(can_id >> 8);
        const size_t len = std::min<size_t>(can_id & 0xFF, data.size());
        if (to != slave_id_) return {};
        std::span<const uint8_t> body(data.data(), len);
        if (!ota) {
            if (!is_write_900(body)) return {};
            std::lock_guard lk(mu_);
            // When silent, the write gets no echo and the hand stays out of its bootloader.
            if (silent_enter_ota_) return {};
            ota_ = true;
            // The echo goes back under an identifier built from the same slave, master and length.
            queue_.push_back(CanFrame{canfd_identifier(to, master, static_cast<uint8_t>(len)),
                                      std::vector<uint8_t>(body.begin(), body.end())});
            return {};
        }
        auto reply = bootloader_.on_command(body);
        if (!reply) return {};
        // The identifier carries the unpadded length n, while the data is padded to a CAN FD
        // length.
        const uint8_t n = static_cast<uint8_t>(reply->size());
        reply->resize(canfd_padded_length(reply->size()), 0);
        std::lock_guard lk(mu_);
        if (stray_) {
            const auto other = static_cast<uint8_t>(to + 1);
            // Two stray transfer-done frames go ahead of the reply: one to the next slave and one
            // to the next master.
            queue_.push_back(CanFrame{canfd_identifier(other, master, 2), {0xF3, 0}});
            queue_.push_back(
                CanFrame{canfd_identifier(to, static_cast<uint8_t>(master + 1), 2), {0xF3, 0}});
        }
        for (size_t i = 0; i < bootloader_.deliveries(); ++i)
            queue_.push_back(CanFrame{canfd_identifier(to, master, n), *reply});
        return {};
    }
    // CAN 2.0 identifier: slave in bits 7..10; the low 7 bits select the enter request
    // (kEnterOtaLow7) or a bootloader command (0).
    const uint8_t to = static_cast<uint8_t>(can_id >> 7 & 0x0F);
    if (to != slave_id_) return {};
    // The hand enters its bootloader even when silent; only the echo is left out.
    if ((can_id & 0x7F) == kEnterOtaLow7 && data.size() >= 2 && data[0] == 14 && data[1] == 1) {
        std::lock_guard lk(mu_);
        ota_ = true;
        if (!silent_enter_ota_) queue_.push_back(CanFrame{can_id, {14, 1}});
        return {};
    }
    // Commands are taken only on low bits 0, and only once the hand is in its bootloader.
    if ((can_id & 0x7F) != 0 || !ota) return {};
    auto reply = bootloader_.on_command(data);
    if (!reply) return {};
    std::lock_guard lk(mu_);
    // Identifier base of the next slave, wrapping 15 to 0.
    const uint32_t other = uint32_t{static_cast<uint8_t>((to + 1) & 0x0F)} << 7;
    if (stray_) {
        queue_.push_back(CanFrame{other | kEnterOtaLow7, {0x0E, 0x01}});
        queue_.push_back(CanFrame{can_id | kEnterOtaLow7, {0x0E, 0x01}});
    }
    if (stray_transfer_done_ && data[0] == 0xF2)
        queue_.push_back(CanFrame{other | 0x01, {0xF3, 0}});
    for (size_t i = 0; i < bootloader_.deliveries(); ++i)
        queue_.push_back(CanFrame{reply_identifier_.value_or(can_id), *reply});
    return {};
}

Result<CanFrame> DfuCanBus::receive(uint8_t, uint32_t expected_can_id, uint8_t) {
    std::lock_guard lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        // CAN FD: the library matches slave and master itself.
        if (!fd_ && expected_can_id != 0 && it->can_id != expected_can_id) continue;
        CanFrame f = std::move(*it);
        queue_.erase(it);
        return f;
    }
    // When nothing matches, the empty frame is given at once.
    return CanFrame{};
}

}  // namespace velmo::sim
