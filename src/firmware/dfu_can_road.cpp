// The CAN road of a second-generation upgrade: one request and one reply at a
// time over the context's raw upgrade request, until the hand completes or
// leaves the upgrade. A stop is noticed before each request; a hand that keeps
// answering without moving the transfer on ends at the idle limit.
#include <chrono>

#include "firmware/dfu_exchange_rules.h"
#include "firmware/dfu_flow.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_protocol.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/raw_can_request.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";

// One command and the reply that decides the next one. A transfer-done that does not answer a
// transfer-done command is skipped and the wait goes on, within the request's own wait.
Result<std::vector<uint8_t>> request(DeviceContext& ctx, uint8_t slave_id,
                                     const std::vector<uint8_t>& command,
                                     const dfu::DfuExchangeTrack& track) {
    LOG_TRACE(kTarget, "[{}] CAN DFU request: {}", slave_id, dfu::masked_hex_list(command, false));
    return can_dfu_request(ctx, slave_id, command, [&](std::span<const uint8_t> reply) {
        return dfu::dfu_reply_taken(track, reply, slave_id);
    });
}

}  // namespace

Status run_dfu_can_road(DeviceContext& ctx, DfuSession& session, uint8_t slave_id,
                        std::span<const uint8_t> image, uint8_t link) {
    if (!dfu_session_active(session)) return {};
    dfu::DfuExchangeTrack track(image.size());
    // Every request is bounded, but a hand that answers each one without moving the transfer on
    // (asking for the same offset again and again) would keep the caller here for ever.
    const std::chrono::milliseconds idle = dfu_idle_timeout();
    auto last_progress = std::chrono::steady_clock::now();
    VELMO_TRY(std::vector<uint8_t> reply,
              request(ctx, slave_id, dfu::build_dfu_get_info(slave_id, link), track));
    for (;;) {
        VELMO_TRY(dfu::DfuResponse response, dfu::parse_dfu_response(slave_id, reply));
        dfu::DfuStep step;
        {
            std::lock_guard lk(session.mu);
            if (!dfu_state_is_active(session.state())) return {};
            step = dfu::dfu_exchange_rule(response, image, slave_id, link, track);
            switch (step.end) {
                case dfu::DfuStep::End::Finish:
                    return session.finish_transfer(step.status);
                case dfu::DfuStep::End::Exit:
                    session.set_state(DfuState::Aborted);
                    return {};
                case dfu::DfuStep::End::Skipped:
                    // The request's filter lets no such reply through; should one pass, no
                    // command is in flight to wait for any more.
                    return Error("Unexpected response from the bootloader");
                case dfu::DfuStep::End::None:
                    break;
            }
            // Starting and Started before the command; Transfer once its reply is in.
            if (step.enter && *step.enter != DfuState::Transfer) session.enter(*step.enter);
        }
        if (step.progressed) {
            last_progress = std::chrono::steady_clock::now();
        } else if (idle.count() > 0 && std::chrono::steady_clock::now() - last_progress >= idle) {
            abort_if_active(session, slave_id, kDfuIdleAbortText);
            return Error(kDfuIdleAbortText);
        }
        if (step.command.empty()) return {};
        if (!dfu_session_active(session)) return {};
        VELMO_TRY(reply, request(ctx, slave_id, step.command, track));
        if (step.enter == DfuState::Transfer) {
            std::lock_guard lk(session.mu);
            if (!session.enter(DfuState::Transfer)) return {};
            if (step.progress) session.report_progress(*step.progress);
        }
    }
}

}  // namespace velmo
