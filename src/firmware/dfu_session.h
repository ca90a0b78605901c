// The upgrade session of one slave: its state, the two observers that carry
// state and progress to the host, the tokens of the upgrade's tasks, and the
// start gate every upgrade passes. Kept by the device registry for the life of
// the process; after an upgrade it stays Completed or Aborted until the next
// start.
//
// Every member function runs with `mu` held by its caller:
//
//   std::lock_guard lk(session->mu);
//   session->set_state(DfuState::Aborted);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/enums.h"
#include "firmware/cancel_token.h"
#include "runtime/result.h"

namespace velmo {

using DfuStateObserver = std::function<void(uint8_t state)>;
using DfuProgressObserver = std::function<void(float progress)>;

// An observer behind a short lock of its own, held while it runs.
template <typename Fn>
struct ObserverCell {
    explicit ObserverCell(Fn f) : fn(std::move(f)) {}
    std::mutex mu;
    Fn fn;
};

bool dfu_state_is_active(DfuState s);

class DfuSession {
  public:
    // The session lock: short, never held across I/O except the observer calls.
    std::mutex mu;

    DfuState state() const { return state_; }

    // Completed and Aborted: lowers this upgrade's share of DFU_ACTIVE, cancels
    // both tokens and, for Completed over the ZQWL adapter, closes it; then the
    // state observer. A repeated state does nothing, and an upgrade that has
    // ended keeps its outcome: a late answer after the end changes nothing.
    // Idle may still become Aborted.
    void set_state(DfuState s);
    // The host's stop: Aborted from every other state, Idle and Completed included,
    // with the same side effects and report; a session already Aborted is left as it is.
    void stop();
    // Starting, Started, Transfer: stores and reports only a change, and only
    // while the session is active: a stopped or finished upgrade's late step
    // changes nothing. Gives whether the session is (still) active.
    bool enter(DfuState s);
    void report_progress(float p);
    // Status 0: Completed; other: Aborted and "Device rejected firmware completion: status
    // 0x{:02X}".
    Status finish_transfer(uint8_t status);

    void set_state_callback(DfuStateObserver fn);
    void set_progress_callback(DfuProgressObserver fn);

    // The start gate: "dfu is not available" while an upgrade is active (its
    // observers and state untouched); else the observers go in, Starting is
    // entered and reported.
    Status start_gate(uint8_t slave_id, DfuStateObserver state_fn, DfuProgressObserver progress_fn);

    // Counts this upgrade in DFU_ACTIVE until its Completed or Aborted.
    void hold_dfu_active();
    // Completed closes the ZQWL adapter only when the upgrade ran over it.
    void set_close_zqwl_on_complete(bool close) { close_zqwl_on_complete_ = close; }

    // Tokens of the upgrade's tasks; a new one replaces (and releases) the old.
    void set_first_token(std::shared_ptr<CancelToken> t) { first_token_ = std::move(t); }
    void set_second_token(std::shared_ptr<CancelToken> t) { second_token_ = std::move(t); }
    const std::shared_ptr<CancelToken>& second_token() const { return second_token_; }

    uint32_t last_transfer_offset = 0xFFFFFFFFu;  // first-generation exchange only
    bool trigger_sent = false;                    // first-generation flow only
    // When the first trigger went out: the first-generation idle limit counts from here.
    std::optional<std::chrono::steady_clock::time_point> trigger_time;

  private:
    void notify_state(DfuState s);
    // Stores a final state with its side effects and reports it.
    void end(DfuState s);

    std::shared_ptr<ObserverCell<DfuStateObserver>> state_observer_;
    std::shared_ptr<ObserverCell<DfuProgressObserver>> progress_observer_;
    std::shared_ptr<CancelToken> first_token_;
    std::shared_ptr<CancelToken> second_token_;
    DfuState state_ = DfuState::Idle;
    bool holds_dfu_active_ = false;
    bool close_zqwl_on_complete_ = false;
};

// Takes the session lock: false once the upgrade has ended (stopped, or finished elsewhere).
bool dfu_session_active(DfuSession& session);

// Takes the session lock: an upgrade still active ends Aborted, with the error line
// "[{slave}] {why}, upgrade aborted"; one that has ended is left as it is. With `own`, the
// token of the caller's upgrade, only that upgrade: once it has ended its token is cancelled,
// and a later upgrade of the same slave, with a token of its own, is not the caller's to end.
void abort_if_active(DfuSession& session, uint8_t slave_id, const std::string& why,
                     const rt::CancellationToken* own = nullptr);

// Aborts a session left active when released armed; the flow disarms it on success.
class DfuSessionGuard {
  public:
    explicit DfuSessionGuard(std::shared_ptr<DfuSession> session) : session_(std::move(session)) {}
    ~DfuSessionGuard();
    DfuSessionGuard(const DfuSessionGuard&) = delete;
    DfuSessionGuard& operator=(const DfuSessionGuard&) = delete;
    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<DfuSession> session_;
    bool armed_ = true;
};

}  // namespace velmo
