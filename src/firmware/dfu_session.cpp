/*
 * Implements the session's state machine. start_gate moves a session that is not active into
 * Starting, and enter advances it through Started and Transfer only while it is active. set_state,
 * stop and finish_transfer route final states through end, which releases DFU_ACTIVE, cancels both
 * task tokens and reports the change. Observers run under their own cell lock, apart from the
 * session lock.
 */
#include "firmware/dfu_session.h"

#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/dfu_active.h"

namespace velmo {

namespace {
constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";
}  // namespace

// Idle, Completed and Aborted are the states in which start_gate lets a new upgrade begin.
bool dfu_state_is_active(DfuState s) {
    return s == DfuState::Starting || s == DfuState::Started || s == DfuState::Transfer;
}

void DfuSession::notify_state(DfuState s) {
    // The local copy keeps the cell alive for the whole call, even if the member is replaced
    // meanwhile.
    if (auto cell = state_observer_) {
        std::lock_guard lk(cell->mu);
        if (cell->fn) cell->fn(static_cast<uint8_t>(s));
    }
}

bool dfu_session_active(DfuSession& session) {
    std::lock_guard lk(session.mu);
    return dfu_state_is_active(session.state());
}

void abort_if_active(DfuSession& session, uint8_t slave_id, const std::string& why,
                     const rt::CancellationToken* own) {
    std::lock_guard lk(session.mu);
    if (!dfu_state_is_active(session.state())) return;
    if (own && own->is_cancelled()) return;
    LOG_ERROR(kTarget, "[{}] {}, upgrade aborted", slave_id, why);
    session.set_state(DfuState::Aborted);
}

void DfuSession::set_state(DfuState s) {
    // Example: after Completed, a late Aborted stops at the second check, so the outcome stays
    // Completed.
    if (s == state_) return;
    if (state_ == DfuState::Completed || state_ == DfuState::Aborted) return;
    end(s);
}

void DfuSession::stop() {
    if (state_ == DfuState::Aborted) return;
    end(DfuState::Aborted);
}

void DfuSession::end(DfuState s) {
    state_ = s;
    // The flag makes each hold_dfu_active lower DFU_ACTIVE at most once, so a later end on the
    // same session does not lower it again.
    if (holds_dfu_active_) {
        holds_dfu_active_ = false;
        dfu_active_lower();
    }
    // Cancelling the tokens wakes the upgrade's listener tasks so they return instead of applying
    // further answers.
    if (first_token_) first_token_->cancel();
    if (second_token_) second_token_->cancel();
    if (s == DfuState::Completed && close_zqwl_on_complete_) zqwl_close();
    // Cleared on every end so that the next upgrade, which may not use the adapter, does not
    // inherit the setting.
    close_zqwl_on_complete_ = false;
    notify_state(s);
}

bool DfuSession::enter(DfuState s) {
    if (!dfu_state_is_active(state_)) return false;
    if (s != state_) {
        state_ = s;
        notify_state(s);
    }
    return true;
}

void DfuSession::report_progress(float p) {
    if (auto cell = progress_observer_) {
        std::lock_guard lk(cell->mu);
        if (cell->fn) cell->fn(p);
    }
}

Status DfuSession::finish_transfer(uint8_t status) {
    if (status == 0) {
        set_state(DfuState::Completed);
        return {};
    }
    set_state(DfuState::Aborted);
    return Error::format("Device rejected firmware completion: status 0x{:02X}", status);
}

void DfuSession::set_state_callback(DfuStateObserver fn) {
    state_observer_ = std::make_shared<ObserverCell<DfuStateObserver>>(std::move(fn));
}

void DfuSession::set_progress_callback(DfuProgressObserver fn) {
    progress_observer_ = std::make_shared<ObserverCell<DfuProgressObserver>>(std::move(fn));
}

Status DfuSession::start_gate(uint8_t slave_id, DfuStateObserver state_fn,
                              DfuProgressObserver progress_fn) {
    if (dfu_state_is_active(state_)) {
        LOG_WARN(kTarget, "[{}] start_dfu, while dfu is not available, state: {}", slave_id,
                 name_of(state_));
        return Error("dfu is not available");
    }
    set_state_callback(std::move(state_fn));
    set_progress_callback(std::move(progress_fn));
    if (state_ != DfuState::Starting) {
        state_ = DfuState::Starting;
        notify_state(state_);
    }
    return {};
}

void DfuSession::hold_dfu_active() {
    // Paired with the lowering in end: there is one raise per upgrade, however often this is
    // called.
    if (holds_dfu_active_) return;
    holds_dfu_active_ = true;
    dfu_active_raise();
}

DfuSessionGuard::~DfuSessionGuard() {
    // A disarmed guard leaves the session alone; only an armed one takes mu and aborts an upgrade
    // that is still active.
    if (!armed_ || !session_) return;
    std::lock_guard lk(session_->mu);
    if (dfu_state_is_active(session_->state())) session_->set_state(DfuState::Aborted);
}

}  // namespace velmo
