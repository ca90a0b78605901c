// The one process-wide route of every CAN 2.0 and CAN FD frame.
//
// The adapter opened last (SocketCAN, ZQWL, the Morvane USB adapter) carries the
// frames through the send and receive handlers it registered under its owner
// tag; while none is registered the host's CAN callbacks do. The registry counts
// the transactions in flight so that an adapter can be closed or re-opened
// without pulling its handlers away from an exchange in progress, and keeps a
// generation counter that moves on every change of the route, so that a CAN FD
// exchange notices the route changed while it waited for its turn.
//
// Lock order, outer first: the registration lock, the handler slots, the owner
// record (always innermost). The frame path takes no lock over the host's
// callbacks and only a slot's reader lock to copy a registered back end's
// handler reference; transactions are counted without a lock (can_registry.cpp
// says how a release still waits for each); no lock is held while a handler runs.
//
// An adapter's open and close go through `CanBackendRegistration`:
//
//   Status zqwl_open(...) {
//       CanBackendRegistration reg(kCanOwnerZqwl);  // releases our own route first
//       ... open the device; on failure just return the error ...
//       reg.install(send, receive);                 // we are the route now
//       return {};
//   }
//   void zqwl_close() {
//       CanBackendRegistration reg(kCanOwnerZqwl);
//       ... close the device ...
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"
#include "transport/host_callbacks.h"

namespace velmo {

// Owner tags of the route.
inline constexpr std::string_view kCanOwnerExternal = "external";  // the host's callbacks
inline constexpr std::string_view kCanOwnerSocketCan = "socketcan";
inline constexpr std::string_view kCanOwnerZqwl = "zqwl";
inline constexpr std::string_view kCanOwnerMorvane = "morvane";

// Most payload bytes one frame carries.
inline constexpr size_t kCan20MaxPayload = 8;
inline constexpr size_t kCanFdMaxPayload = 64;

// The CAN 2.0 send handlers of the adapters refuse a payload longer than a
// classic frame carries: cutting it would put another message on the bus.
inline Status check_can20_payload(const std::vector<uint8_t>& data) {
    if (data.size() > kCan20MaxPayload) return Error("Data length exceeds 8 bytes");
    return {};
}

// One received frame. `can_id` 0 or no data is the empty frame: nothing arrived
// in time. Receive handlers give it instead of an error on a time-out.
struct CanFrame {
    uint32_t can_id = 0;
    std::vector<uint8_t> data;

    bool empty() const { return can_id == 0 || data.empty(); }
    bool operator==(const CanFrame&) const = default;
};

// The two handlers a back end registers. Both may be called from any thread,
// also concurrently. `slave_id` is the slave the frame concerns; `expected_can_id`
// the identifier awaited (0: any); `flag` a receive hint passed through unchanged.
using CanSendFn =
    std::function<Status(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data)>;
using CanReceiveFn =
    std::function<Result<CanFrame>(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag)>;

// --- The frame path ---
//
// A CAN 2.0 request and its reply, and a lone CAN 2.0 frame, go through
// transport/can20_exchange.h, which takes the adapter's exchange turn; CAN FD
// exchanges through transport/canfd_context.h. These are the frame path those
// two use.

// Sends one frame through the registered back end, else the host's transmit
// callback. An empty payload goes out as the single byte 0x00; a payload longer
// than a CAN FD frame carries is refused ("Data length exceeds 64 bytes").
Status send_can_frame(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);

// Receives one frame (or the empty frame) through the registered back end, else
// the host's receive callback.
Result<CanFrame> receive_can_frame(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag);

// --- Transactions ---

// Opens one CAN transaction. Fails with "CAN callbacks are stopping" while the
// route is being released and, when a generation is given that is no longer the
// current one, with "CAN connection changed while the transaction was pending".
Status begin_can_transaction(std::optional<uint64_t> expected_generation = std::nullopt);
// Closes a transaction a successful begin opened; exactly once for each.
void end_can_transaction();

// A transaction for the length of a scope, on one thread. One begun while the
// same thread already holds one (a frame sent from inside a CAN FD exchange)
// only checks that no release is under way: the outer one keeps the route from
// being released, and nothing is counted.
class CanTransaction {
  public:
    static Result<CanTransaction> begin(std::optional<uint64_t> expected_generation = std::nullopt);
    CanTransaction(CanTransaction&& other) noexcept
        : open_(std::exchange(other.open_, false)), nested_(other.nested_) {}
    CanTransaction& operator=(CanTransaction&&) = delete;
    ~CanTransaction();

  private:
    explicit CanTransaction(bool nested) : nested_(nested) {}
    bool open_ = true;
    bool nested_ = false;
};

// --- The same without heap copies, for the frames of a CAN FD exchange ---
//
// These run inside a transaction the caller holds (`open`): they count nothing
// and look up nothing of the calling thread, and still fail with "CAN callbacks
// are stopping" once a release of the route has begun.

// Where a received frame is kept: the host's receive callback writes straight
// into `bytes`; a registered back end's frame is kept as it came.
struct CanReceiveBuffer {
    std::array<uint8_t, kHostCanRxBufferSize> bytes;
    CanFrame owned;
};

// A received frame inside a CanReceiveBuffer; valid while that buffer lives
// and is not reused.
struct CanFrameView {
    uint32_t can_id = 0;
    std::span<const uint8_t> data;

    bool empty() const { return can_id == 0 || data.empty(); }
};

// send_can_frame for a payload the caller keeps: copied only for a registered
// back end, whose handler takes its own list.
Status send_can_bytes(const CanTransaction& open, uint8_t slave_id, uint32_t can_id,
                      std::span<const uint8_t> data);

// receive_can_frame into `buffer`.
Result<CanFrameView> receive_can_frame_into(const CanTransaction& open, uint8_t slave_id,
                                            uint32_t expected_can_id, uint8_t flag,
                                            CanReceiveBuffer& buffer);

// --- The route ---

// The route's generation as it is now (it changes only under the owner record's lock).
uint64_t current_can_generation();
// The owner tag as it is now: "external" or the tag of the registered back end.
std::string can_owner_tag();
// Transactions begun and not yet ended (a begin that fails counts for a moment).
uint64_t can_transactions_in_flight();

// Install a handler, replacing (and dropping) the one before; each bumps the generation.
void set_can_send_handler(CanSendFn handler);
void set_can_receive_handler(CanReceiveFn handler);

// Bumps the generation while the host's callbacks are the route (tag "external").
void bump_external_generation();

// The host's CAN receive and transmit functions: the route while no adapter is
// registered. Each bumps the generation (as bump_external_generation) before
// the new function can be called.
void set_host_can_rx_callback(CanRxFn fn);
void set_host_can_tx_callback(CanTxFn fn);

// Proof that the caller holds the registration lock after a release of its own
// route. While it lives no transaction can begin; dropping it lets them begin
// again and releases the registration lock. The lock is not a mutex owned by a
// thread, so the guard may be handed to another thread and dropped there.
class CanBackendGuard {
  public:
    CanBackendGuard(CanBackendGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    CanBackendGuard& operator=(CanBackendGuard&&) = delete;
    ~CanBackendGuard();

  private:
    friend std::optional<CanBackendGuard> release_can_backend(std::string_view tag);
    CanBackendGuard() = default;
    bool held_ = true;
};

// When `tag` owns the route: stops new transactions, waits (without a time
// limit) until none is in flight, gives the route back to the host's callbacks,
// empties both handler slots and returns the guard. Any other tag: nothing
// changes and nothing comes back.
std::optional<CanBackendGuard> release_can_backend(std::string_view tag);

// One adapter's open or close against the registry (see the top of this file).
// Construction releases the adapter's own route if it holds it; destruction
// drops the guard, if one came back. Not movable: keep it on the stack of the
// open or close.
class CanBackendRegistration {
  public:
    explicit CanBackendRegistration(std::string_view tag);
    ~CanBackendRegistration() = default;
    CanBackendRegistration(const CanBackendRegistration&) = delete;
    CanBackendRegistration& operator=(const CanBackendRegistration&) = delete;

    // Whether this adapter owned the route and released it.
    bool released_own_route() const { return guard_.has_value(); }

    // Makes the adapter the route: the owner tag, then the send handler, then
    // the receive handler. The handlers of another back end are replaced without
    // waiting; calls already running on them finish on the old handlers. Call
    // it with the adapter's device lock released: it may wait for the
    // registration lock while another back end's release finishes.
    void install(CanSendFn send, CanReceiveFn receive);

  private:
    std::string tag_;
    std::optional<CanBackendGuard> guard_;
};

}  // namespace velmo
