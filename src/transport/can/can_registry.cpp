#include "transport/can/can_registry.h"

#include <atomic>
#include <condition_variable>
#include <shared_mutex>
#include <utility>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "transport/can/can_payload_text.h"
#include "transport/host_callbacks.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::callback::callback_rs";

// Who owns the route, the transactions in flight and the route's generation.
//
// A transaction begins and ends without the lock: it counts itself in, then
// looks at `stopping`; a release sets `stopping`, then looks at the count (both
// in the one order every thread agrees on), so either the transaction sees the
// release and backs out, or the release sees the transaction and waits for it.
struct CanOwner {
    std::mutex mu;
    std::condition_variable drained;  // signalled under `mu` when in_flight drops to 0
    std::string tag{kCanOwnerExternal};
    std::atomic<uint64_t> in_flight = 0;
    // Both written under `mu`; read without it where a value of a moment ago will do.
    std::atomic<uint64_t> generation = 0;  // only grows
    std::atomic<bool> stopping = false;    // a release of the owner's route is under way
};

// Serialises releases and registrations. A release hands its hold to the guard
// it returns, which the caller may drop on another thread: a lock any thread may
// release, unlike a mutex.
class RegistrationLock {
  public:
    void lock() {
        std::unique_lock lk(mu_);
        if (held_) {
            rt::BlockingRegion region;  // a pool worker waiting here lets another take its tasks
            free_.wait(lk, [&] { return !held_; });
        }
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard lk(mu_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;
};

// One handler slot. While it is empty (the host's callbacks are the route) a
// frame finds that out from a flag, without taking the slot's lock.
template <typename Fn>
class HandlerSlot {
  public:
    std::shared_ptr<const Fn> load() const {
        if (!set_.load(std::memory_order_acquire)) return nullptr;
        std::shared_lock lk(mu_);
        return handler_;
    }
    // The handler before; the caller drops it outside every lock (a call still
    // running on it keeps its own reference). `while_locked` runs before the
    // slot's lock is released.
    template <typename F>
    std::shared_ptr<const Fn> exchange(std::shared_ptr<const Fn> next, F&& while_locked) {
        std::unique_lock lk(mu_);
        set_.store(next != nullptr, std::memory_order_release);
        auto previous = std::exchange(handler_, std::move(next));
        std::forward<F>(while_locked)();
        return previous;
    }

  private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const Fn> handler_;
    std::atomic<bool> set_ = false;
};

struct Registry {
    RegistrationLock registration;
    HandlerSlot<CanSendFn> send;
    HandlerSlot<CanReceiveFn> receive;
    CanOwner owner;
};

// Created on first use and never destroyed: frames may still pass while the
// process exits.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

void bump_generation() {
    CanOwner& owner = registry().owner;
    std::lock_guard lk(owner.mu);
    ++owner.generation;
}

template <typename Fn>
void store_handler(HandlerSlot<Fn>& slot, Fn handler) {
    std::shared_ptr<const Fn> next;
    if (handler) next = std::make_shared<const Fn>(std::move(handler));
    // The previous handler goes at the end of this statement, outside every lock.
    (void)slot.exchange(std::move(next), [] { bump_generation(); });
}

}  // namespace

// --- Transactions ---

Status begin_can_transaction(std::optional<uint64_t> expected_generation) {
    CanOwner& owner = registry().owner;
    owner.in_flight.fetch_add(1);
    if (owner.stopping.load()) {
        end_can_transaction();
        return Error("CAN callbacks are stopping");
    }
    if (expected_generation && *expected_generation != owner.generation.load()) {
        end_can_transaction();
        return Error("CAN connection changed while the transaction was pending");
    }
    return {};
}

void end_can_transaction() {
    CanOwner& owner = registry().owner;
    uint64_t n = owner.in_flight.load();
    do {
        if (n == 0) return;  // an end without its begin counts nothing
    } while (!owner.in_flight.compare_exchange_weak(n, n - 1));
    if (n != 1 || !owner.stopping.load()) return;
    // A release waits for the count under the lock: taking it before the wake-up
    // means the release is either not yet looking or already waiting.
    std::lock_guard lk(owner.mu);
    owner.drained.notify_all();
}

namespace {
// CanTransaction scopes open on this thread.
thread_local int t_open_transactions = 0;
}  // namespace

Result<CanTransaction> CanTransaction::begin(std::optional<uint64_t> expected_generation) {
    const bool nested = t_open_transactions > 0 && !expected_generation;
    if (nested) {
        if (registry().owner.stopping.load()) return Error("CAN callbacks are stopping");
    } else {
        VELMO_CHECK(begin_can_transaction(expected_generation));
    }
    ++t_open_transactions;
    return CanTransaction(nested);
}

CanTransaction::~CanTransaction() {
    if (!open_) return;  // moved from
    --t_open_transactions;
    if (!nested_) end_can_transaction();
}

// --- The frame path ---

namespace {

// A frame inside an open transaction still stops for a release under way.
Status check_not_stopping() {
    if (registry().owner.stopping.load()) return Error("CAN callbacks are stopping");
    return {};
}

// One frame onto the route, inside a transaction the caller holds. `owned`
// gives the payload as a list of its own, which only a registered back end's
// handler needs.
template <typename Owned>
Status send_on_route(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data,
                     Owned&& owned) {
    // No frame carries more; cutting or wrapping the payload would put another
    // message on the bus than the caller built.
    if (data.size() > kCanFdMaxPayload) return Error("Data length exceeds 64 bytes");
    static constexpr uint8_t kEmptyPayload[1] = {0x00};
    if (data.empty()) data = kEmptyPayload;
    LOG_DEBUG(kTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id, can_id,
              can_payload_for_log(data));
    if (auto handler = registry().send.load())
        return (*handler)(slave_id, can_id, std::forward<Owned>(owned)(data));
    return call_c_can_tx_callback(slave_id, can_id, data);
}

}  // namespace

Status send_can_frame(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    VELMO_TRY(CanTransaction transaction, CanTransaction::begin());
    return send_on_route(slave_id, can_id, data, [&](std::span<const uint8_t> sent) {
        if (data.empty()) return std::vector<uint8_t>(sent.begin(), sent.end());
        return std::move(data);
    });
}

Status send_can_bytes(const CanTransaction&, uint8_t slave_id, uint32_t can_id,
                      std::span<const uint8_t> data) {
    VELMO_CHECK(check_not_stopping());
    return send_on_route(slave_id, can_id, data, [](std::span<const uint8_t> sent) {
        return std::vector<uint8_t>(sent.begin(), sent.end());
    });
}

Result<CanFrame> receive_can_frame(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    VELMO_TRY(CanTransaction transaction, CanTransaction::begin());
    if (auto handler = registry().receive.load()) return (*handler)(slave_id, expected_can_id, flag);
    VELMO_TRY(HostCanFrame frame, call_c_can_rx_callback(slave_id, expected_can_id, flag));
    return CanFrame{frame.can_id, std::move(frame.data)};
}

Result<CanFrameView> receive_can_frame_into(const CanTransaction&, uint8_t slave_id,
                                            uint32_t expected_can_id, uint8_t flag,
                                            CanReceiveBuffer& buffer) {
    VELMO_CHECK(check_not_stopping());
    if (auto handler = registry().receive.load()) {
        VELMO_TRY(buffer.owned, (*handler)(slave_id, expected_can_id, flag));
        return CanFrameView{buffer.owned.can_id, buffer.owned.data};
    }
    uint32_t can_id = 0;
    VELMO_TRY(size_t length,
              call_c_can_rx_callback_into(slave_id, expected_can_id, flag, can_id, buffer.bytes));
    return CanFrameView{can_id, std::span<const uint8_t>(buffer.bytes).first(length)};
}

// --- The route ---

uint64_t current_can_generation() {
    return registry().owner.generation.load();
}

std::string can_owner_tag() {
    CanOwner& owner = registry().owner;
    std::lock_guard lk(owner.mu);
    return owner.tag;
}

uint64_t can_transactions_in_flight() {
    return registry().owner.in_flight.load();
}

void set_can_send_handler(CanSendFn handler) {
    store_handler(registry().send, std::move(handler));
}

void set_can_receive_handler(CanReceiveFn handler) {
    store_handler(registry().receive, std::move(handler));
}

void bump_external_generation() {
    CanOwner& owner = registry().owner;
    std::lock_guard lk(owner.mu);
    if (owner.tag == kCanOwnerExternal) ++owner.generation;
}

void set_host_can_rx_callback(CanRxFn fn) {
    store_can_rx_callback(fn, [] { bump_external_generation(); });
}

void set_host_can_tx_callback(CanTxFn fn) {
    store_can_tx_callback(fn, [] { bump_external_generation(); });
}

CanBackendGuard::~CanBackendGuard() {
    if (!held_) return;  // moved from
    {
        CanOwner& owner = registry().owner;
        std::lock_guard lk(owner.mu);
        owner.stopping = false;
    }
    registry().registration.unlock();
}

std::optional<CanBackendGuard> release_can_backend(std::string_view tag) {
    Registry& r = registry();
    std::unique_lock registration(r.registration);
    {
        std::unique_lock lk(r.owner.mu);
        if (r.owner.tag != tag) return std::nullopt;
        r.owner.stopping = true;
        ++r.owner.generation;
        rt::BlockingRegion region;  // a pool worker waiting here lets another take its tasks
        r.owner.drained.wait(lk, [&] { return r.owner.in_flight == 0; });
        r.owner.tag = std::string(kCanOwnerExternal);
    }
    // The handlers go outside every lock.
    auto receive = r.receive.exchange(nullptr, [] {});
    auto send = r.send.exchange(nullptr, [] {});
    registration.release();  // the guard holds it from here on
    return CanBackendGuard();
}

CanBackendRegistration::CanBackendRegistration(std::string_view tag)
    : tag_(tag), guard_(release_can_backend(tag)) {}

void CanBackendRegistration::install(CanSendFn send, CanReceiveFn receive) {
    // Without a guard of its own, the registration still takes the registration
    // lock: a release of the previous owner running at the same time would
    // otherwise finish after this tag change, set the tag back to "external"
    // and empty the slots under the newly registered back end.
    std::unique_lock<RegistrationLock> registration;
    if (!guard_) registration = std::unique_lock(registry().registration);
    {
        CanOwner& owner = registry().owner;
        std::lock_guard lk(owner.mu);
        owner.tag = tag_;
        ++owner.generation;
    }
    set_can_send_handler(std::move(send));
    set_can_receive_handler(std::move(receive));
}

}  // namespace velmo
