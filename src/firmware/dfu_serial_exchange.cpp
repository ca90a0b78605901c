/*
 * Turns the bytes the listener hands in into upgrade steps. Arrivals are appended to a receive
 * buffer, and the buffer is scanned for frames that start with the serial header. Each parsed
 * response goes through the exchange rule, and the command that rule produces is queued on the
 * writer. The buffer, the exchange track and the last-progress time are guarded by buffer_mu_. The
 * session lock is taken inside that lock, never the other way round.
 */
#include "firmware/dfu_serial_exchange.h"

#include "device/enums.h"
#include "firmware/dfu_exchange_rules.h"
#include "firmware/dfu_idle_limit.h"
#include "firmware/dfu_write_bound.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {
constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
constexpr uint8_t kSerialLink = static_cast<uint8_t>(ProtocolType::Modbus);
// Below four bytes no frame can be whole, so the scan stops and the remainder waits for the next
// arrival.
constexpr size_t kMinFrame = 4;

}  // namespace

// track_ is built from image_.size() rather than from the moved-from parameter; this works only
// because image_ is declared before track_.
DfuSerialExchange::DfuSerialExchange(std::vector<uint8_t> image,
                                     std::shared_ptr<DfuCommandWriter> writer,
                                     std::shared_ptr<DfuSession> session,
                                     std::shared_ptr<CancelToken> token, uint8_t slave_id)
    : image_(std::move(image)),
      track_(image_.size()),
      writer_(std::move(writer)),
      session_(std::move(session)),
      token_(std::move(token)),
      slave_id_(slave_id) {
    // This is only a starting capacity, so ordinary reads append without reallocating; the buffer
    // still grows past it if bytes pile up.
    buffer_.reserve(kReceiveBufferRoom);
}

size_t DfuSerialExchange::buffered() const {
    std::lock_guard lk(buffer_mu_);
    return buffer_.size();
}

bool DfuSerialExchange::on_dfu_serial_data(std::span<const uint8_t> bytes) {
    LOG_DEBUG(kTarget, "[{}] Received {} bytes from device: {}", slave_id_, bytes.size(),
              fmtx::hex_list(bytes));
    std::lock_guard lk(buffer_mu_);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Erasing once at the end shifts the vector a single time, however many frames or junk bytes
    // were taken this round.
    size_t at = 0;  // bytes taken from the front, removed once at the end
    bool progressed = false;
    while (buffer_.size() - at >= kMinFrame) {
        // Bytes before a header are dropped one at a time; for example, 00 13 A5 … moves `at` to 2
        // before the first parse.
        if (buffer_[at] != dfu::kSerialHeader) {
            ++at;
            continue;
        }
        const auto rest = std::span<const uint8_t>(buffer_).subspan(at);
        auto parsed = dfu::parse_dfu_serial_frame(rest);
        if (parsed.ok()) {
            LOG_DEBUG(kTarget, "[{}] Successfully parsed DFU response, consumed {} bytes",
                      slave_id_, parsed.consumed);
            at += parsed.consumed;
            // The OR keeps `progressed` true if any frame in this arrival moved the transfer on.
            // The session lock is taken in here while buffer_mu_ is still held.
            progressed |= handle_dfu_response(std::move(*parsed.response));
            continue;
        }
        if (parsed.incomplete) {
            // Kept until the frame is whole. A damaged length byte holds the search here until
            // the bytes it states have come; a hand that waits for the command its reply asks
            // for sends none, and the idle limit ends the upgrade.
            LOG_DEBUG(kTarget, "[{}] Not enough data to parse, waiting for more...", slave_id_);
            break;
        }
        LOG_WARN(kTarget, "[{}] Parse error: {}, discarding first byte", slave_id_,
                 parsed.error_debug());
        // Skipping just the header byte lets the search find a real header that sits inside the
        // rejected bytes.
        ++at;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    // Only progress moves the idle window; a valid but repeated response leaves last_progress_
    // alone.
    if (progressed) last_progress_ = std::chrono::steady_clock::now();
    return progressed;
}

std::chrono::steady_clock::time_point DfuSerialExchange::idle_due(
    std::chrono::milliseconds limit) const {
    std::lock_guard lk(buffer_mu_);
    // For example, progress at T with a 30 s limit gives T+30 s.
    return last_progress_ + limit;
}

bool DfuSerialExchange::handle_dfu_response(dfu::DfuResponse response) {
    std::lock_guard lk(session_->mu);
    // A finished or stopped upgrade answers nothing more, nor does it answer for the next one.
    if (token_->cancelled() || !dfu_state_is_active(session_->state())) return false;
    // The rule reads the response against the image and updates track_, which is safe because
    // buffer_mu_ is held by the caller.
    auto step = dfu::dfu_exchange_rule(response, image_, slave_id_, kSerialLink, track_);
    switch (step.end) {
        case dfu::DfuStep::End::Finish: {
            // A failed finish is only logged. The step returns false in every End case, so
            // finishing never counts as progress.
            auto finished = session_->finish_transfer(step.status);
            if (!finished.ok())
                LOG_ERROR(kTarget, "[{}] {}", slave_id_, finished.error().message());
            return false;
        }
        case dfu::DfuStep::End::Exit:
            session_->set_state(DfuState::Aborted);
            return false;
        case dfu::DfuStep::End::Skipped:
            return false;
        case dfu::DfuStep::End::None:
            break;
    }
    // An empty command means nothing to send. A refused write means the writer's queue is full, so
    // the upgrade is aborted rather than left waiting.
    if (!step.command.empty() && !writer_->write_spawn(std::move(step.command))) {
        LOG_ERROR(kTarget, "[{}] {}, upgrade aborted", slave_id_, kDfuWritesRefused);
        session_->set_state(DfuState::Aborted);
        return false;
    }
    // The session is moved on only after the command has been queued.
    if (step.enter) session_->enter(*step.enter);
    if (step.progress) session_->report_progress(*step.progress);
    return step.progressed;
}

void DfuSerialExchange::abort_active(const std::string& why) {
    abort_if_active(*session_, slave_id_, why, &token_->token());
}

void DfuSerialExchange::on_idle() {
    {
        std::lock_guard lk(buffer_mu_);
        // Resetting the time first makes the next idle deadline a full limit away, instead of one
        // already past that would fire again at once.
        last_progress_ = std::chrono::steady_clock::now();
    }
    abort_active(kDfuIdleAbortText);
}

void DfuSerialExchange::on_listener_end(const std::string& why) {
    abort_active("Serial listener ended (" + why + ")");
}

}  // namespace velmo
