#include "transport/can/canfd_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "transport/can/can_deadline.h"
#include "transport/can/can_payload_text.h"
#include "transport/can/can_registry.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::modbus::canfd_ctx";

// Receive calls of one drain and of one wait for the reply.
constexpr int kReceiveCalls = 4;
// The receive hint of every CAN FD exchange.
constexpr uint8_t kReceiveFlag = 1;
// Under a caller's deadline, how long each receive of the stale-reply drain may
// wait: a full receive would spend the whole deadline finding nothing.
constexpr std::chrono::milliseconds kDeadlineDrainWindow{20};

// The CAN FD bus as the exchanges share it, under one lock:
//  - the turn of the register exchanges: one at a time, granted strictly in the
//    order the callers asked for it; a caller whose deadline passes gives up its
//    ticket, and the turn skips it;
//  - the exchange state, which every exchange, raw ones of the firmware upgrade
//    included, holds for its whole run (a flag under the lock rather than a
//    timed mutex: a caller with a deadline waits for it at most until then).
// A register exchange takes its turn and the state in one step and gives both
// back in one step.
class CanFdBus {
  public:
    // Waits for the state (and, `in_turn`, for the turn first). False: the
    // deadline passed first and the caller holds nothing.
    bool enter(bool in_turn, std::optional<CanClock::time_point> deadline) {
        std::unique_lock lk(mu_);
        if (!in_turn) {
            if (!wait(lk, deadline, [&] { return !held_; })) return false;
            held_ = true;
            return true;
        }
        const uint64_t ticket = next_ticket_++;
        if (wait(lk, deadline, [&] { return serving_ == ticket && !held_; })) {
            held_ = true;
            return true;
        }
        if (serving_ == ticket) {
            // Its turn came while a raw exchange held the state: the turn goes on.
            const bool wake = pass_turn();
            lk.unlock();
            if (wake) cv_.notify_all();
        } else {
            abandoned_.insert(ticket);
        }
        return false;
    }
    void leave(bool in_turn) {
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            held_ = false;
            wake = in_turn ? pass_turn() : waiting_ > 0;
        }
        if (wake) cv_.notify_all();  // no one waiting, the usual case: no wake-up to make
    }
    size_t turn_waiters() {
        std::lock_guard lk(mu_);
        // The holder and the waiters, without the tickets given up.
        uint64_t outstanding = next_ticket_ - serving_ - abandoned_.size();
        return outstanding == 0 ? 0 : static_cast<size_t>(outstanding - 1);
    }

    // What earlier exchanges left behind on the bus, read and written only by
    // the holder of the state: the slave and master pairs whose request went out
    // and whose reply was not taken. A pair stays pending until an exchange of
    // that pair drains it, whatever other pairs exchange in between (a reply its
    // caller gave up on may come at any time after).
    uint64_t last_generation = 0;
    // One bit per (slave, master) pair: marking a pair allocates nothing.
    std::bitset<65536> pending;

  private:
    template <typename Ready>
    bool wait(std::unique_lock<std::mutex>& lk, std::optional<CanClock::time_point> deadline,
              Ready ready) {
        if (ready()) return true;
        ++waiting_;
        bool granted = true;
        if (!deadline)
            cv_.wait(lk, ready);
        else
            granted = cv_.wait_until(lk, *deadline, ready);
        --waiting_;
        return granted;
    }
    // Under the lock: the next ticket not given up is served. Whether anyone waits.
    bool pass_turn() {
        ++serving_;
        while (!abandoned_.empty() && abandoned_.erase(serving_) != 0) ++serving_;
        return waiting_ > 0;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
    std::set<uint64_t> abandoned_;
    bool held_ = false;
    size_t waiting_ = 0;  // callers inside cv_.wait, for the turn or the state
};

// Set while this thread holds the CAN FD bus: a host callback running under it
// that starts another CAN FD exchange would wait for itself.
thread_local bool t_on_canfd_bus = false;

CanFdBus& canfd_bus() {
    static CanFdBus* bus = new CanFdBus();
    return *bus;
}

uint16_t pair_key(uint8_t slave_id, uint8_t master_id) {
    return static_cast<uint16_t>(slave_id << 8 | master_id);
}

// How one received frame from the addressed slave and master stands to a
// Modbus request.
struct Verdict {
    enum class Kind { Take, Skip, Fail } kind = Kind::Skip;
    std::span<const uint8_t> payload;  // Take: inside the judged reply
    std::optional<Error> error;        // Fail

    static Verdict take(std::span<const uint8_t> payload) { return {Kind::Take, payload, {}}; }
    static Verdict skip() { return {Kind::Skip, {}, {}}; }
    static Verdict fail(Error e) { return {Kind::Fail, {}, std::move(e)}; }
};

uint16_t crc_at(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// Checks reply data `d` against `request` (at least 8 bytes, function `function`).
// Bytes after the Modbus reply are CAN FD padding and are not looked at.
Verdict judge_modbus_reply(std::span<const uint8_t> request, uint8_t function,
                           std::span<const uint8_t> d) {
    const size_t m = d.size();
    if (m < 5) return Verdict::fail(Error("Invalid Modbus response length"));
    if (d[0] != request[0]) return Verdict::skip();
    const bool exception = d[1] == static_cast<uint8_t>(function | kExceptionFlag);
    if (d[1] != function && !exception) return Verdict::skip();
    if (m > kCanFdMaxPayload) return Verdict::fail(Error("Invalid Modbus response length"));

    if (exception) {
        if (crc16_modbus(d.first(3)) != crc_at(d, 3))
            return Verdict::fail(Error("Invalid Modbus exception CRC"));
        return Verdict::fail(Error::format(
            "CAN FD Modbus exception response: function=0x{:02X}, code=0x{:02X}", function, d[2]));
    }

    switch (function) {
        case kFnReadHoldingRegisters:
        case kFnReadInputRegisters: {
            const size_t b = d[2];
            if (b % 2 != 0)
                return Verdict::fail(
                    Error::format("Invalid byte count, expected even number, got {}", b));
            if (b + 5 > m)
                return Verdict::fail(Error::format(
                    "Invalid response: requires {} bytes, but data.len={}", b + 5, m));
            const uint16_t received = crc_at(d, 3 + b);
            const uint16_t computed = crc16_modbus(d.first(3 + b));
            if (received != computed)
                return Verdict::fail(
                    Error::format("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}",
                                  received, computed));
            const size_t quantity = static_cast<size_t>(request[4] << 8 | request[5]);
            if (b != 2 * quantity) return Verdict::skip();  // the answer to another read
            return Verdict::take(d.subspan(3, b));
        }
        case kFnWriteSingleRegister:
        case kFnWriteMultipleRegisters:
            if (m == 5) return Verdict::fail(Error("Truncated write acknowledgement"));
            // The echo decides; the acknowledgement's CRC is not looked at.
            if (std::equal(d.begin(), d.begin() + 6, request.begin())) return Verdict::take({});
            return Verdict::skip();
        default:
            return Verdict::fail(Error::format("Unsupported function code: 0x{:02X}", d[1]));
    }
}

// What the caller of one exchange gives.
struct ExchangeCall {
    uint8_t master_id;
    bool raw;  // the whole data of the first frame from the slave and master, unjudged
    uint8_t slave_id;
    std::span<const uint8_t> request;
    uint64_t generation;                   // the route's, read before waiting for the bus
    const CanFdRawReplyFilter* is_answer;  // raw only; null: the first frame is the reply
};

// One exchange, run by the holder of the bus under the caller's deadline (read
// once for the whole exchange); `no_response` tells the caller that nothing at
// all answered. The payload taken (a raw exchange's whole reply, a read's
// register bytes, or nothing for a write) lies in `received`, which the caller
// keeps: no frame is copied on the heap on the way.
Result<std::span<const uint8_t>> exchange(CanFdBus& bus, const ExchangeCall& call,
                                          std::optional<CanClock::time_point> deadline,
                                          bool& no_response, CanReceiveBuffer& received) {
    const auto [master_id, raw, slave_id, request, generation, is_answer] = call;
    const auto deadline_passed = [&] { return deadline && CanClock::now() >= *deadline; };
    // Ends the transaction before the bus is left, on every path; the frames
    // below run inside it.
    VELMO_TRY(CanTransaction transaction, CanTransaction::begin(generation));
    if (generation != bus.last_generation) {
        // A new route: nothing sent on the old one can arrive here.
        bus.last_generation = generation;
        bus.pending.reset();
    }

    const size_t n = request.size();
    if (n > kCanFdMaxPayload) return Error("Data length exceeds 64 bytes");
    if (!raw && n < 8) return Error::format("Invalid Modbus request length: {}", n);
    const uint32_t can_id = canfd_identifier(slave_id, master_id, static_cast<uint8_t>(n));
    const size_t padded = canfd_padded_length(n);
    if (padded == 0) return Error::format("Invalid can_dlc length, expected 0~64 bytes, got {}", n);
    LOG_DEBUG(kTarget, "canfd send, can_id: 0x{:X}, data: {}, len: {}, dlc: {}", can_id,
              raw ? can_payload_for_log(request) : fmtx::hex_list(request), n, padded);
    std::array<uint8_t, kCanFdMaxPayload> frame{};  // zero padding after the request
    std::copy(request.begin(), request.end(), frame.begin());
    const uint8_t function = raw ? 0 : request[1];

    const uint16_t key = pair_key(slave_id, master_id);
    if (bus.pending.test(key)) {
        bool idle = false;
        for (int attempt = 0; attempt < kReceiveCalls && !idle; ++attempt) {
            // The adapters' receive loops find the window as the thread's deadline.
            std::optional<ScopedCanDeadline> window;
            if (deadline) window.emplace(CanClock::now() + kDeadlineDrainWindow);
            VELMO_TRY(CanFrameView stale, receive_can_frame_into(transaction, slave_id, can_id,
                                                                 kReceiveFlag, received));
            idle = stale.empty();
        }
        if (deadline_passed()) return Error(kCanFdDeadlineText);
        if (!idle)
            return Error("CAN FD receive queue did not become idle after draining stale responses");
    }

    bus.pending.set(key);
    VELMO_CHECK(send_can_bytes(transaction, slave_id, can_id, std::span(frame).first(padded)));

    for (int attempt = 0; attempt < kReceiveCalls; ++attempt) {
        VELMO_TRY(CanFrameView reply,
                  receive_can_frame_into(transaction, slave_id, can_id, kReceiveFlag, received));
        if (reply.empty()) {
            // The reply stays pending: the next exchange drains it if it comes late.
            if (deadline_passed()) return Error(kCanFdDeadlineText);
            if (attempt == 0) {
                no_response = true;
                return Error(kNoCanFdResponseText);
            }
            return Error("No matching CAN FD response for the current request");
        }
        if (((reply.can_id >> 16) & 0xFF) != slave_id || ((reply.can_id >> 8) & 0xFF) != master_id)
            continue;  // another exchange's frame
        if (raw) {
            if (is_answer != nullptr && *is_answer && !(*is_answer)(reply.data)) continue;
            bus.pending.reset(key);
            return reply.data;
        }
        Verdict verdict = judge_modbus_reply(request, function, reply.data);
        switch (verdict.kind) {
            case Verdict::Kind::Skip:
                continue;
            case Verdict::Kind::Fail:
                return std::move(*verdict.error);
            case Verdict::Kind::Take:
                bus.pending.reset(key);
                return verdict.payload;
        }
    }
    return Error::format("No matching CAN FD response for function 0x{:02X}", function);
}

// One exchange on the calling thread from its start to its end: the bus taken
// (`in_turn`: with the register exchanges' turn), the exchange, the bus given
// back. The thread's own state (its flag, its deadline) is looked up once here.
// A fault inside the exchange becomes its error and still gives the bus back.
Result<std::span<const uint8_t>> run_on_bus(bool in_turn, const ExchangeCall& call,
                                            bool& no_response, CanReceiveBuffer& received) {
    no_response = false;
    bool& on_bus = t_on_canfd_bus;
    if (on_bus) return canfd_bus_in_use();
    rt::BlockingRegion region;  // the bus may keep this thread for a while
    const std::optional<CanClock::time_point> deadline = can_deadline();
    CanFdBus& bus = canfd_bus();
    if (!bus.enter(in_turn, deadline)) return Error(kCanFdDeadlineText);
    on_bus = true;
    struct Leave {
        CanFdBus& bus;
        bool& on_bus;
        bool in_turn;
        ~Leave() {
            on_bus = false;
            bus.leave(in_turn);
        }
    } leave{bus, on_bus, in_turn};
    try {
        return exchange(bus, call, deadline, no_response, received);
    } catch (const std::exception& e) {
        no_response = false;
        return Error::format("CAN FD transaction task failed: {}", e.what());
    } catch (...) {
        no_response = false;
        return Error("CAN FD transaction task failed: unknown fault");
    }
}

// A register exchange under the CAN FD turn.
Result<std::span<const uint8_t>> exchange_in_turn(uint8_t master_id, uint8_t slave_id,
                                                  std::span<const uint8_t> request,
                                                  bool& no_response, CanReceiveBuffer& received) {
    // The generation is read before waiting: a route change while this request
    // waits for its turn makes it fail instead of going out on a route it was
    // not meant for. The caller's frame outlives the exchange: it goes out
    // without a copy.
    const ExchangeCall call{master_id, false, slave_id, request, current_can_generation(), nullptr};
    return run_on_bus(true, call, no_response, received);
}

Result<std::vector<uint16_t>> read_registers(const CanFdContext& ctx, uint8_t function,
                                             uint16_t address, uint16_t count, uint8_t slave_id) {
    const std::array<uint8_t, 8> frame =
        build_modbus_read_frame(function, address, count, slave_id);
    return ctx.transact(frame, slave_id);
}

}  // namespace

Result<std::vector<uint16_t>> CanFdContext::read_holding_registers(uint8_t slave_id,
                                                                   uint16_t address,
                                                                   uint16_t count) const {
    return read_registers(*this, kFnReadHoldingRegisters, address, count, slave_id);
}

Result<std::vector<uint16_t>> CanFdContext::read_input_registers(uint8_t slave_id, uint16_t address,
                                                                 uint16_t count) const {
    return read_registers(*this, kFnReadInputRegisters, address, count, slave_id);
}

Status CanFdContext::read_input_registers_into(uint8_t slave_id, uint16_t address,
                                               std::span<uint16_t> out) const {
    const std::array<uint8_t, 8> frame = build_modbus_read_frame(
        kFnReadInputRegisters, address, static_cast<uint16_t>(out.size()), slave_id);
    bool no_response = false;
    CanReceiveBuffer received;
    VELMO_TRY(std::span<const uint8_t> payload,
              exchange_in_turn(master_id_, slave_id, frame, no_response, received));
    // A taken reply carries exactly the registers asked for.
    const size_t n = std::min(out.size(), payload.size() / 2);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint16_t>(payload[2 * i] << 8 | payload[2 * i + 1]);
    return {};
}

Status CanFdContext::write_multiple_registers(uint8_t slave_id, uint16_t address,
                                              std::span<const uint16_t> values) const {
    VELMO_TRY(
        std::vector<uint8_t> frame,
        build_modbus_rtu_frame(ModbusRequest::write_multiple_registers(address, values), slave_id));
    return write_request(frame, slave_id);
}

Status CanFdContext::write_request(std::span<const uint8_t> request, uint8_t slave_id) const {
    bool no_response = false;
    CanReceiveBuffer received;
    auto reply = exchange_in_turn(master_id_, slave_id, request, no_response, received);
    // A hand that answers a write with nothing at all has taken it.
    if (!reply.ok() && !no_response) return reply.error();
    return {};
}

Result<std::vector<uint16_t>> CanFdContext::transact(std::span<const uint8_t> request,
                                                     uint8_t slave_id) const {
    bool no_response = false;
    CanReceiveBuffer received;
    VELMO_TRY(std::span<const uint8_t> payload,
              exchange_in_turn(master_id_, slave_id, request, no_response, received));
    return canfd_bytes_to_registers(payload);
}

Result<std::vector<uint8_t>> run_canfd_transaction(uint8_t master_id, bool raw, uint8_t slave_id,
                                                   std::span<const uint8_t> request,
                                                   uint64_t generation,
                                                   const CanFdRawReplyFilter& is_answer) {
    bool no_response = false;
    CanReceiveBuffer received;
    VELMO_TRY(
        std::span<const uint8_t> payload,
        run_on_bus(false, ExchangeCall{master_id, raw, slave_id, request, generation, &is_answer},
                   no_response, received));
    return std::vector<uint8_t>(payload.begin(), payload.end());
}

std::vector<uint16_t> canfd_bytes_to_registers(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> registers(bytes.size() / 2);
    for (size_t i = 0; i < registers.size(); ++i)
        registers[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return registers;
}

uint32_t canfd_identifier(uint8_t slave_id, uint8_t master_id, uint8_t length) {
    return uint32_t{slave_id} << 16 | uint32_t{master_id} << 8 | length;
}

size_t canfd_padded_length(size_t n) {
    if (n == 0 || n > kCanFdMaxPayload) return 0;
    if (n <= 8) return n;
    if (n <= 12) return 12;
    if (n <= 16) return 16;
    if (n <= 20) return 20;
    if (n <= 24) return 24;
    if (n <= 32) return 32;
    if (n <= 48) return 48;
    return 64;
}

Error canfd_bus_in_use() {
    LOG_WARN(kTarget, "{}", kCanFdBusInUseText);
    return Error(kCanFdBusInUseText);
}

bool canfd_bus_held_by_this_thread() {
    return t_on_canfd_bus;
}

size_t canfd_turn_waiters() {
    return canfd_bus().turn_waiters();
}

}  // namespace velmo
