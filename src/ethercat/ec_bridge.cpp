/*
 * Passes requests for EtherCAT PDO reads and finger-control writes from caller threads to a cyclic
 * serving loop, with one current request per slave position. Posting functions build an
 * ECOperationState and post it to the process-wide SlaveStateMap, which returns a ticket. In
 * process_slave_pdo, the loop claims a slave's pending request, picks its RequestKind and serves
 * it against the domain image: it reads the target index's entries or writes the mapped
 * finger-control values, then completes the request. Callers collect the answer by polling, or by
 * waiting on their ticket with a timeout read once from the environment. Per-slot loop counts let
 * a waiter fail at once when no loop serves its slave.
 */
#include "ethercat/ec_bridge.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "ethercat/ec_master_port.h"
#include "ethercat/ec_settings.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::ec {

namespace {

constexpr std::string_view kServeTarget = "qz_velmo_sdk::ethercat::ec_pdo_multi_fw";
constexpr std::string_view kWriteTarget = "qz_velmo_sdk::ethercat::ec_pdo";

constexpr const char* kRequestTimeoutVariable = "VELMO_EC_REQUEST_TIMEOUT_MS";
constexpr std::chrono::milliseconds kDefaultRequestTimeout{1000};
// One hour in milliseconds: the largest timeout the environment variable may set.
constexpr std::chrono::milliseconds kMaxRequestTimeout{3'600'000};

// The pressure hands report 0x6010:6 with a bit length cut to eight bits; it holds 92 bytes.
constexpr PdoKey kPalmEntry{0x6010, 6};
// slice_pdo_entry uses this length for 0x6010:6 instead of bit_length / 8, which would give 1 for
// an 8-bit length.
constexpr size_t kPalmEntryBytes = 92;

// Each kind lists the target index, its name, the expected entry count, the expected total bytes
// (std::nullopt for writes) and the error text used when an entry lies outside the image. Example:
// motor status expects 4 entries at 0x6000 that sum to 48 bytes.
constexpr RequestKind kMotorStatus{0x6000, "motor_status", 4, 48, "Failed to read PDO data"};
constexpr RequestKind kTouchStatus{0x6010, "touch_status", 5, 60, "Failed to read Touch PDO data"};
constexpr RequestKind kTouchModulus{0x6010, "touch_modulus", 7, 194,
                                    "Failed to read Touch Modulus PDO data"};
constexpr const char* kWriteFailed = "Failed to write PDO data";

// Little-endian pairs: the value 0x1234 becomes the bytes 0x34, 0x12.
std::vector<uint8_t> le16(std::span<const uint16_t> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 2);
    for (uint16_t v : values) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

size_t entry_bytes(const RegisteredPdoEntry& e) {
    // Integer division truncates: a 12-bit entry counts as 1 byte, and an entry under 8 bits
    // counts as 0.
    return e.bit_length / 8u;
}

// The pointer to member selects which of the three read flags is set, so one helper builds all
// three read requests.
ECOperationState read_request(uint8_t slave, bool ECOperationState::*flag, uint8_t entries) {
    ECOperationState s;
    s.slave_pos = slave;
    s.*flag = true;
    s.expected_entries = entries;
    return s;
}

// The walk ended without a complete answer: the warn line and the error, by case.
Error mismatch(uint8_t slave, const RequestKind& kind, size_t have_entries, size_t have_bytes,
               uint8_t expected_entries) {
    // Four messages come from two questions: is this a read or a write, and was any entry
    // registered at the target index at all.
    const bool read = kind.expected_bytes.has_value();
    if (read && have_entries > 0) {
        LOG_WARN(kServeTarget,
                 "从站 {} {}: 目标 PDO 0x{:04X} 映射不匹配：实际 entry 数={}、bit_len 总字节={}，"
                 "但期望 entry 数={}、期望读取字节数={}。返回错误以避免挂起",
                 slave, kind.name, kind.target, have_entries, have_bytes, expected_entries,
                 *kind.expected_bytes);
        return Error::format(
            "PDO mapping mismatch for idx 0x{:04X} ({}): have {} entries/{} bytes, expect {} "
            "entries/{} bytes, slave {}",
            kind.target, kind.name, have_entries, have_bytes, expected_entries,
            *kind.expected_bytes, slave);
    }
    if (read) {
        LOG_WARN(kServeTarget,
                 "从站 {} {}: 未找到目标 PDO 0x{:04X} 的 entry（期望字节数: {}，期望 entry 数: "
                 "{}），返回错误以避免挂起",
                 slave, kind.name, kind.target, *kind.expected_bytes, expected_entries);
        return Error::format(
            "No PDO entries with idx 0x{:04X} ({}), expected {} entries and {} "
            "bytes, slave {}",
            kind.target, kind.name, expected_entries, *kind.expected_bytes, slave);
    }
    if (have_entries > 0) {
        LOG_WARN(kServeTarget,
                 "从站 {} 写 {}: 目标 PDO 0x{:04X} 映射不匹配：实际 entry 数={}、bit_len "
                 "总字节={}，但期望 entry 数={}。返回错误以避免挂起",
                 slave, kind.name, kind.target, have_entries, have_bytes, expected_entries);
        return Error::format(
            "PDO mapping mismatch for write idx 0x{:04X} ({}): have {} "
            "entries/{} bytes, expect {} entries, slave {}",
            kind.target, kind.name, have_entries, have_bytes, expected_entries, slave);
    }
    LOG_WARN(kServeTarget,
             "从站 {} 写 {}: 未找到目标 PDO 0x{:04X} 的 entry（期望 entry 数: {}），"
             "返回错误以避免挂起",
             slave, kind.name, kind.target, expected_entries);
    return Error::format(
        "No PDO entries with idx 0x{:04X} for write ({}), expected {} entries, slave {}",
        kind.target, kind.name, expected_entries, slave);
}

}  // namespace

std::string finger_ctrl_text(const ECFingerCtrl& c) {
    // A nonzero multi-finger mode decides which set of fields is printed, the same test that
    // finger_ctrl_write_map uses.
    if (c.multi_finger_ctrl_mode != 0)
        return fmt::format(
            "ECFingerCtrl {{ multi_finger_ctrl_mode: {}, multi_finger_param1: {}, "
            "multi_finger_param2: {} }}",
            c.multi_finger_ctrl_mode, fmtx::dec_list<uint16_t>(c.multi_finger_param1),
            fmtx::dec_list<uint16_t>(c.multi_finger_param2));
    return fmt::format(
        "ECFingerCtrl {{ single_finger_ctrl_mode: {}, single_finger_id: {}, single_finger_param1: "
        "{}, single_finger_param2: {} }}",
        c.single_finger_ctrl_mode, c.single_finger_id, c.single_finger_param1,
        c.single_finger_param2);
}

// Multi-finger mode writes to index 0x7000, single-finger mode to 0x7010, with one map entry per
// subindex that must be written. Each uint16_t value becomes two little-endian bytes.
std::map<PdoKey, std::vector<uint8_t>> finger_ctrl_write_map(const ECFingerCtrl& c) {
    std::map<PdoKey, std::vector<uint8_t>> out;
    if (c.multi_finger_ctrl_mode != 0) {
        const uint16_t mode = c.multi_finger_ctrl_mode;
        // The mode is sent as a two-byte value.
        out[{0x7000, 1}] = le16(std::span<const uint16_t>(&mode, 1));
        out[{0x7000, 2}] = le16(c.multi_finger_param1);
        // Speed, current and PWM carry one value per finger.
        if (mode != kModeSpeed && mode != kModeCurrent && mode != kModePwm)
            out[{0x7000, 3}] = le16(c.multi_finger_param2);
        return out;
    }
    out[{0x7010, 1}] = {c.single_finger_ctrl_mode};
    out[{0x7010, 2}] = {c.single_finger_id};
    out[{0x7010, 3}] = le16(std::span<const uint16_t>(&c.single_finger_param1, 1));
    out[{0x7010, 4}] = le16(std::span<const uint16_t>(&c.single_finger_param2, 1));
    return out;
}

std::string operation_state_text(const ECOperationState& s) {
    // Only the first flag that is set is shown, in the same priority order that request_kind uses.
    const char* flag = s.motor_stat_read      ? "motor_stat_read"
                       : s.touch_stat_read    ? "touch_stat_read"
                       : s.touch_modulus_read ? "touch_modulus_read"
                                              : nullptr;
    if (flag != nullptr)
        return fmt::format("ECOperationState {{ slave_pos: {}, {}: true, completed: {} }}",
                           s.slave_pos, flag, s.completed);
    return fmt::format(
        "ECOperationState {{ slave_pos: {}, motor_ctrl_param: {}, completed: {} }}", s.slave_pos,
        s.motor_ctrl_param ? finger_ctrl_text(*s.motor_ctrl_param) : "None", s.completed);
}

// Priority runs motor status, then touch status, then touch modulus, then a write when a control
// parameter is present. With none of these, process_slave_pdo leaves the request claimed but
// uncompleted.
std::optional<RequestKind> request_kind(const ECOperationState& s) {
    if (s.motor_stat_read) return kMotorStatus;
    if (s.touch_stat_read) return kTouchStatus;
    if (s.touch_modulus_read) return kTouchModulus;
    if (!s.motor_ctrl_param) return std::nullopt;
    // A write expects as many entries as its poster stated. It targets 0x7010 unless the
    // multi-finger mode is set.
    RequestKind write{0x7010, "write", s.expected_entries, std::nullopt, kWriteFailed};
    if (s.motor_ctrl_param->multi_finger_ctrl_mode != 0) write.target = 0x7000;
    return write;
}

// --- The map ---

Error request_replaced(uint8_t slave) {
    return Error::format("EtherCAT request replaced by a newer one for slave {}", slave);
}

// Runs with the slot's mutex held, either by Claim or by the map's own methods. The notify wakes
// every waiter on this slot.
void SlaveStateMap::Slot::complete(Result<std::vector<uint8_t>> result) {
    state->completed = true;
    state->result = std::move(result);
    cv.notify_all();
}

// Each kept answer pairs a ticket with its result, and taking it erases it, so each answer can be
// taken only once.
std::optional<Result<std::vector<uint8_t>>> SlaveStateMap::Slot::take_answer(uint64_t t) {
    auto it =
        std::find_if(answered.begin(), answered.end(), [t](const auto& a) { return a.first == t; });
    if (it == answered.end()) return std::nullopt;
    Result<std::vector<uint8_t>> out = std::move(it->second);
    answered.erase(it);
    return out;
}

void SlaveStateMap::Claim::complete(Result<std::vector<uint8_t>> result) {
    slot_->complete(std::move(result));
}

// The ticket counter only needs to be unique, so relaxed ordering is enough; the slot mutex orders
// the state itself.
uint64_t SlaveStateMap::post(ECOperationState state) {
    Slot& slot = slots_[state.slave_pos];
    const uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lk(slot.mu);
        // Answered, but not taken yet: the answer stays its poster's.
        if (slot.state && slot.state->completed && slot.state->result) {
            // At most kKeptAnswers answers are kept, and the oldest is dropped first; its waiter
            // then sees request_replaced.
            if (slot.answered.size() == kKeptAnswers) slot.answered.erase(slot.answered.begin());
            slot.answered.emplace_back(slot.ticket, std::move(*slot.state->result));
        }
        // The new request overwrites any older one, pending or not. An older pending request is
        // never served, and its waiter gets request_replaced.
        slot.state = std::move(state);
        slot.ticket = ticket;
    }
    slot.cv.notify_all();  // a replaced waiter learns it at once
    return ticket;
}

std::optional<SlaveStateMap::Claim> SlaveStateMap::claim(uint8_t slave) {
    Slot& slot = slots_[slave];
    std::unique_lock lk(slot.mu);
    // The Claim takes over the held lock. post, complete, wait and poll on this slot block until
    // the Claim is destroyed.
    if (!slot.pending()) return std::nullopt;
    return Claim(slot, std::move(lk));
}

// Gives the ticket of the request still waiting to be served, or nullopt when there is none.
std::optional<uint64_t> SlaveStateMap::pending(uint8_t slave) {
    Slot& slot = slots_[slave];
    std::lock_guard lk(slot.mu);
    if (!slot.pending()) return std::nullopt;
    return slot.ticket;
}

void SlaveStateMap::complete(uint8_t slave, uint64_t ticket, Result<std::vector<uint8_t>> result) {
    Slot& slot = slots_[slave];
    std::lock_guard lk(slot.mu);
    // An answer for a ticket that has been replaced, withdrawn or already completed is dropped
    // silently.
    if (slot.ticket == ticket && slot.pending()) slot.complete(std::move(result));
}

// Takes no ticket: it consumes the current request's result, so a second poll returns "no result".
std::optional<Result<std::vector<uint8_t>>> SlaveStateMap::poll(uint8_t slave) {
    Slot& slot = slots_[slave];
    std::lock_guard lk(slot.mu);
    if (!slot.state) return Result<std::vector<uint8_t>>(Error("no such slave state"));
    if (!slot.state->completed) return std::nullopt;
    if (!slot.state->result) return Result<std::vector<uint8_t>>(Error("no result"));
    auto out = std::move(*slot.state->result);
    slot.state->result.reset();
    return out;
}

// Waits until this ticket is answered, replaced, withdrawn or timed out. The deadline is fixed
// once, so spurious wakeups do not extend it.
Result<std::vector<uint8_t>> SlaveStateMap::wait(uint8_t slave, uint64_t ticket,
                                                 std::chrono::milliseconds timeout) {
    Slot& slot = slots_[slave];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(slot.mu);
    // Ends the wait without an answer: the request goes with it, so no later
    // cycle, of this loop or of one started later, writes what was reported failed.
    auto withdraw = [&](Error error) -> Result<std::vector<uint8_t>> {
        slot.state.reset();
        return error;
    };
    for (;;) {
        // An answer that a newer post moved aside is found before anything else.
        if (auto answer = slot.take_answer(ticket)) return std::move(*answer);
        // The ticket changed and no kept answer exists, so a newer post has replaced this request.
        if (slot.ticket != ticket) return request_replaced(slave);
        if (!slot.state) return Error("no such slave state");
        if (slot.state->completed) {
            if (!slot.state->result) return Error("no result");
            auto out = std::move(*slot.state->result);
            slot.state->result.reset();
            return out;
        }
        // With no loop serving the slot, the wait fails at once instead of running out the whole
        // timeout.
        if (slot.loops == 0) return withdraw(Error(kLoopNotRunning));
        // A timeout counts only if the same request is still pending. If it was completed or
        // replaced meanwhile, the loop goes round again and returns that outcome instead.
        if (slot.cv.wait_until(lk, deadline) == std::cv_status::timeout && slot.ticket == ticket &&
            slot.pending())
            return withdraw(Error::format("EtherCAT request timed out after {} ms, slave {}",
                                          timeout.count(), slave));
    }
}

// Positions are folded into slot indexes by their low byte: position 258 uses slot 2.
void SlaveStateMap::loop_started(std::span<const uint16_t> positions) {
    for (uint16_t p : positions) {
        Slot& slot = slots_[p & 0xFF];
        std::lock_guard lk(slot.mu);
        // Posted while nobody served the position: its poster has been told, or
        // is about to be, that no loop runs; the new loop must not write it.
        if (slot.loops == 0 && slot.pending()) slot.complete(Error(kLoopNotRunning));
        ++slot.loops;
    }
}

void SlaveStateMap::loop_ended(std::span<const uint16_t> positions) {
    for (uint16_t p : positions) {
        Slot& slot = slots_[p & 0xFF];
        std::lock_guard lk(slot.mu);
        // Clamped so that an extra loop_ended call never drives the count below zero.
        slot.loops = std::max(0, slot.loops - 1);
        // When the last loop leaves, a pending request fails with kLoopNotRunning instead of
        // waiting for its timeout.
        if (slot.loops == 0 && slot.pending()) slot.complete(Error(kLoopNotRunning));
        slot.cv.notify_all();
    }
}

bool SlaveStateMap::served(uint8_t slave) {
    Slot& slot = slots_[slave];
    std::lock_guard lk(slot.mu);
    return slot.loops > 0;
}

// Clears requests, kept answers and tickets, but not the loop counts, so loops still running keep
// serving their slots.
void SlaveStateMap::reset() {
    for (Slot& slot : slots_) {
        std::lock_guard lk(slot.mu);
        slot.state.reset();
        slot.answered.clear();
        slot.ticket = 0;
        slot.cv.notify_all();
    }
}

SlaveStateMap& slave_state_map() {
    static auto* map = new SlaveStateMap();  // never destroyed: the loop may outlive statics
    return *map;
}

// --- Posting side ---

uint64_t request_motor_stat_read(uint8_t slave) {
    // Each read request sets only its own flag and copies the entry count from its kind.
    return slave_state_map().post(
        read_request(slave, &ECOperationState::motor_stat_read, kMotorStatus.expected_entries));
}
uint64_t request_touch_stat_read(uint8_t slave) {
    return slave_state_map().post(
        read_request(slave, &ECOperationState::touch_stat_read, kTouchStatus.expected_entries));
}
uint64_t request_touch_modulus_read(uint8_t slave) {
    return slave_state_map().post(
        read_request(slave, &ECOperationState::touch_modulus_read, kTouchModulus.expected_entries));
}
// The expected entry count comes from the caller, and serve uses it to decide when a write is
// done.
uint64_t request_motor_ctrl_param(uint8_t slave, const ECFingerCtrl& ctrl,
                                  uint8_t expected_entries) {
    ECOperationState s;
    s.slave_pos = slave;
    s.motor_ctrl_param = ctrl;
    s.expected_entries = expected_entries;
    return slave_state_map().post(std::move(s));
}

std::optional<Result<std::vector<uint8_t>>> poll_operation_result(uint8_t slave) {
    return slave_state_map().poll(slave);
}

Result<std::vector<uint8_t>> await_operation_result(uint8_t slave, uint64_t ticket) {
    return slave_state_map().wait(slave, ticket, request_timeout());
}

// Asks number_setting for a value between 1 and 3,600,000 ms, with 1000 ms as the default.
std::chrono::milliseconds request_timeout_from(const char* value) {
    constexpr NumberSetting kSetting{kRequestTimeoutVariable, 1, kMaxRequestTimeout.count(),
                                     kDefaultRequestTimeout.count(), false};
    return std::chrono::milliseconds(number_setting(kSetting, value));
}

std::chrono::milliseconds request_timeout() {
    // The environment is read on the first call only; later changes to the variable have no
    // effect.
    static const std::chrono::milliseconds t =
        request_timeout_from(std::getenv(kRequestTimeoutVariable));
    return t;
}

// --- Serving side ---

void complete_operation(uint8_t slave, uint64_t ticket, Result<std::vector<uint8_t>> result) {
    // The answer is dropped if the ticket is no longer the slot's current pending request.
    slave_state_map().complete(slave, ticket, std::move(result));
}

Result<std::vector<uint8_t>> slice_pdo_entry(std::span<const uint8_t> image,
                                             const RegisteredPdoEntry& e) {
    const size_t length =
        PdoKey{e.index, e.subindex} == kPalmEntry ? kPalmEntryBytes : entry_bytes(e);
    // Example: an offset of 40 with the 92-byte palm entry needs 132 bytes, so a 120-byte image
    // gives "Invalid offset".
    if (size_t{e.byte_offset} + length > image.size()) return Error("Invalid offset");
    const auto* at = image.data() + e.byte_offset;
    return std::vector<uint8_t>(at, at + length);
}

Status write_pdo_entry(std::span<uint8_t> image, const RegisteredPdoEntry& e,
                       std::span<const uint8_t> bytes) {
    LOG_DEBUG(kWriteTarget, "write pdo entry 0x{:04X}:{} = {}", e.index, e.subindex,
              fmtx::dec_list(bytes));
    // A value longer than its entry would overwrite the entries after it.
    if (bytes.size() > entry_bytes(e) || size_t{e.byte_offset} + bytes.size() > image.size())
        return Error(kWriteFailed);
    std::copy(bytes.begin(), bytes.end(), image.begin() + e.byte_offset);
    return {};
}

namespace {

// The answer to one request from this cycle's image: the bytes read, nothing
// for a command written, or the error that completes it.
Result<std::vector<uint8_t>> serve(std::span<uint8_t> image, uint8_t slave,
                                   const ECOperationState& state, const RequestKind& kind,
                                   std::span<const RegisteredPdoEntry> entries) {
    // These totals only feed the mismatch message; serving itself walks the entries again below.
    size_t have_entries = 0;
    size_t have_bytes = 0;
    for (const RegisteredPdoEntry& e : entries)
        if (e.index == kind.target) {
            ++have_entries;
            have_bytes += entry_bytes(e);
        }

    const bool read = kind.expected_bytes.has_value();
    // The write map is built once per serve, not once per entry.
    const auto writes = read ? std::map<PdoKey, std::vector<uint8_t>>{}
                             : finger_ctrl_write_map(*state.motor_ctrl_param);
    std::vector<uint8_t> collected;
    // Counts down once per target entry that is read or written. Example: a speed-mode write
    // expecting 2 entries writes subindexes 1 and 2, then succeeds; subindex 3 has no map entry
    // and is skipped without counting. With an expected count of 0 the count never reaches zero,
    // and the walk ends in mismatch.
    int remaining = state.expected_entries;
    for (const RegisteredPdoEntry& e : entries) {
        if (e.index != kind.target) continue;
        if (read) {
            Result<std::vector<uint8_t>> bytes = slice_pdo_entry(image, e);
            // The entry's own error is wrapped with the kind's text.
            if (!bytes) return Error(kind.outside_image_text, bytes.error());
            collected.insert(collected.end(), bytes->begin(), bytes->end());
        } else {
            auto it = writes.find({e.index, e.subindex});
            if (it == writes.end()) continue;
            // An entry value that does not fit ends serve with the write error.
            VELMO_CHECK(write_pdo_entry(image, e, it->second));
        }
        if (--remaining != 0) continue;
        if (!read) {
            LOG_DEBUG(kServeTarget, "从站 {} write success: {}", slave,
                      operation_state_text(state));
            return std::vector<uint8_t>{};
        }
        // The bytes read must add up exactly: motor status needs 48 bytes from its 4 entries.
        if (collected.size() == *kind.expected_bytes) {
            LOG_DEBUG(kServeTarget, "从站 {} {}, read_bytes {}, read_bytes={}", slave, kind.name,
                      operation_state_text(state), fmtx::dec_list<uint8_t>(collected));
            return collected;
        }
        LOG_WARN(kServeTarget, "从站 {} {}, read_bytes length mismatch, expected {}, got {}", slave,
                 kind.name, *kind.expected_bytes, collected.size());
        // A length mismatch falls through to the same mismatch report as too few entries.
        break;
    }
    // Reached when fewer target entries were found than expected, or when a read's byte total
    // differs from the expected bytes.
    return mismatch(slave, kind, have_entries, have_bytes, state.expected_entries);
}

}  // namespace

Status process_slave_pdo(EcMasterPort& port, uint32_t domain, uint8_t slave,
                         std::span<const RegisteredPdoEntry> entries) {
    // The claim holds the request from the first look to its completion.
    std::optional<SlaveStateMap::Claim> claim = slave_state_map().claim(slave);
    // No pending request for this slave, so there is nothing to serve this cycle.
    if (!claim) return {};
    std::optional<RequestKind> kind = request_kind(claim->state());
    // The claim is released without completing the request, so it stays pending.
    if (!kind) return {};
    // If the image is unavailable, the request stays pending and the error goes to the loop.
    VELMO_TRY(std::span<uint8_t> image, port.domain_image(domain));
    // Success or error, serve's result completes the request while the claim still holds the slot.
    claim->complete(serve(image, slave, claim->state(), *kind, entries));
    return {};
}

}  // namespace velmo::ec
