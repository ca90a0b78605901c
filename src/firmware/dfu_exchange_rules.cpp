/*
 * Turns each decoded bootloader response into the next step: a state to enter, a framed command, a
 * progress fraction or an end. Replies are first filtered raw by dfu_reply_taken, then decoded and
 * passed to dfu_exchange_rule. Both consult one DfuExchangeTrack, which the rule updates with the
 * command it produces. The track also records which image bytes went out and the offset the device
 * asked for last, which is how a step is judged to have moved the transfer on.
 */
#include "firmware/dfu_exchange_rules.h"

#include <algorithm>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::dfu {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";

// Merges several lambdas into one callable so std::visit below can pick a handler per response
// alternative; the guide that follows lets the braces deduce the lambda types.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The command byte of a framed command: first on CAN, after the serial header.
uint8_t command_byte(const std::vector<uint8_t>& framed, uint8_t link) {
    // Serial frames put header, device id and length ahead of the command, hence index 3; only
    // non-empty commands reach here.
    constexpr size_t kSerialPayloadAt = 3;
    return framed[link_is_can(link) ? 0 : kSerialPayloadAt];
}

void log_skipped(uint8_t slave_id, uint8_t answered, uint8_t awaiting) {
    LOG_DEBUG(kTarget,
              "[{}] Skipped the response to command {} ({}) while waiting for the response to "
              "command {} ({})",
              slave_id, answered, dfu_command_name(answered), awaiting, dfu_command_name(awaiting));
}

}  // namespace

void DfuExchangeTrack::bytes_sent(size_t offset, size_t length) {
    // Clipped at the image end and counted once per byte: for a 100-byte image, bytes_sent(96, 60)
    // marks 96..99 and adds 4, so never_sent cannot underflow.
    for (size_t i = offset; i < offset + length && i < sent_.size(); ++i) {
        if (sent_[i]) continue;
        sent_[i] = true;
        ++sent_count_;
    }
}

bool DfuExchangeTrack::takes(uint8_t command) const {
    constexpr auto kDone = static_cast<uint8_t>(DfuCommand::TransferDone);
    return command != kDone || awaiting_ == kDone;
}

bool DfuExchangeTrack::asked(uint32_t offset) {
    // last_asked_ starts empty, so the device's first request for any offset, even 0, counts as
    // movement.
    const bool moved = last_asked_ != offset;
    last_asked_ = offset;
    return moved;
}

bool dfu_reply_taken(const DfuExchangeTrack& track, std::span<const uint8_t> payload,
                     uint8_t slave_id) {
    // Only a payload whose first byte is a known command can be refused here; anything else is
    // left for decoding.
    if (payload.empty() || !is_dfu_command_byte(payload[0]) || track.takes(payload[0])) return true;
    log_skipped(slave_id, payload[0], track.awaiting());
    return false;
}

DfuStep dfu_exchange_rule(const DfuResponse& r, std::span<const uint8_t> image, uint8_t slave_id,
                          uint8_t link, DfuExchangeTrack& track) {
    const bool can = link_is_can(link);
    const auto size = static_cast<uint32_t>(image.size());
    const std::string id = fmtx::hex_byte(r.device_id);
    DfuStep step;
    const uint8_t answered = response_command(r);
    // Which command comes next depends only on the response in hand, whatever went out last:
    // a bootloader may ask for a chunk again in answer to the transfer-done command. The one
    // outcome taken only as an answer is the transfer-done: a late or stray one would report a
    // completion the hand never gave for this transfer.
    if (!track.takes(answered)) {
        log_skipped(slave_id, answered, track.awaiting());
        // The track is left as it is, so the command in hand is still awaited and no progress is
        // counted.
        step.end = DfuStep::End::Skipped;
        return step;
    }
    std::visit(
        Overloaded{
            [&](const DeviceInfoResponse& info) {
                LOG_INFO(kTarget, "Device ID: {}, Firmware Version: {}, Hardware Version: {}", id,
                         info.firmware_version, info.hardware_version);
                step.enter = DfuState::Starting;
                step.progressed = track.first_info();
                step.command = build_dfu_start_upgrade(slave_id, size, link);
            },
            [&](const StartUpgradeResponse& start) {
                LOG_INFO(kTarget, "Device ID: {}, Start Upgrade: {}", id, start.status);
                if (start.status == 0) {
                    LOG_INFO(kTarget, "Start Upgrade: success");
                    step.enter = DfuState::Started;
                    step.progressed = track.first_start();
                    // Offset 0 goes out with the accepted start; on CAN 2.0 (chunk 4) a 100-byte
                    // image sends bytes 0 to 3.
                    const size_t len = std::min(chunk_size(link), image.size());
                    step.command = build_dfu_transfer_data(slave_id, 0, image.first(len), link);
                    track.bytes_sent(0, len);
                    return;
                }
                if (!can && start.status == 1) LOG_INFO(kTarget, "Start Upgrade: pwd error");
                if (!can && start.status != 1)
                    LOG_INFO(kTarget, "Start Upgrade: failed, status: {}", start.status);
                // Any non-zero status answers with an exit command of unknown reason and no state
                // change; the log lines above are serial-only.
                step.command = build_dfu_exit_upgrade(slave_id, kExitReasonUnknown, link);
            },
            [&](const TransferDataResponse& data) {
                const uint32_t offset = data.next_offset;
                step.progressed = track.asked(offset);
                // An offset at or past the image size means the device has all it asked for: the
                // image CRC goes back in the transfer-done, addressed with the response's device
                // id.
                if (offset >= size) {
                    // The device's checksum verdict decides; a gap is only made visible.
                    if (const size_t gap = track.never_sent(); gap != 0)
                        LOG_WARN(kTarget, "transfer done with {} of {} bytes never sent", gap,
                                 size);
                    LOG_INFO(kTarget, "Send Transfer Done");
                    step.command =
                        build_dfu_transfer_done(r.device_id, dfu_image_crc32(image), link);
                    return;
                }
                if (can)
                    LOG_TRACE(kTarget, "Device ID: {}, Transfer Data: {}/{}", id, offset, size);
                // The last chunk is cut to what remains: serial chunk 60, size 130, offset 120
                // gives 10 bytes and progress (120 + 10) / 130 = 1.0.
                const size_t len = std::min<size_t>(chunk_size(link), size - offset);
                step.enter = DfuState::Transfer;
                step.command =
                    build_dfu_transfer_data(slave_id, offset, image.subspan(offset, len), link);
                track.bytes_sent(offset, len);
                step.progress = (static_cast<float>(offset) + static_cast<float>(len)) /
                                static_cast<float>(size);
            },
            [&](const TransferDoneResponse& done) {
                LOG_INFO(kTarget, "Device ID: {}, Transfer Done, status: {}", id, done.status);
                step.end = DfuStep::End::Finish;
                step.status = done.status;
            },
            [&](const ExitUpgradeResponse& exit) {
                if (can)
                    LOG_INFO(kTarget, "Device ID: {}, Exit Upgrade: {}", id, exit.reason);
                else
                    LOG_ERROR(kTarget, "Device ID: {}, Exit Upgrade with reason: {} ({})", id,
                              exit.reason, fmtx::debug_str(exit_reason_name(exit.reason)));
                step.end = DfuStep::End::Exit;
            },
        },
        r.body);
    // Recording the command byte here is what lets takes accept a transfer-done reply only once
    // the transfer-done command has gone out.
    if (!step.command.empty()) track.command_sent(command_byte(step.command, link));
    return step;
}

}  // namespace velmo::dfu
