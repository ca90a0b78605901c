// What the register reads and writes of the device context share: the log
// target, the operation labels, the size limits of one Modbus RTU request, and
// the attempt loop on the Modbus RTU client with its deadline, retry and log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "runtime/function_ref.h"
#include "runtime/log.h"
#include "runtime/result.h"
#include "runtime/thread_deadline.h"
#include "transport/modbus/modbus_client.h"

namespace velmo::regs {

inline constexpr const char* kTarget = "qz_velmo_sdk::modbus::device_ctx";

// Each attempt on the Modbus RTU client gets this long, from its own start.
inline constexpr std::chrono::milliseconds kAttemptTimeout{100};

inline constexpr const char* kNoBackEnd = "Modbus RTU context is not initialized";

// The label of one register operation, the first placeholder of every log line
// and error of that call. It keeps only the operation's arguments: the text is
// made by text() when a line that shows it is written or an error carries it,
// so a call that succeeds below the trace level formats nothing.
class OpLabel {
  public:
    static OpLabel read(bool holding, uint8_t slave_id, uint16_t address, uint16_t count) {
        return OpLabel(holding ? Kind::ReadHolding : Kind::ReadInput, slave_id, address, count, {});
    }
    static OpLabel write_single(uint8_t slave_id, uint16_t address, uint16_t value) {
        return OpLabel(Kind::WriteSingle, slave_id, address, value, {});
    }
    // `values` must outlive the label.
    static OpLabel write_multiple(uint8_t slave_id, uint16_t address,
                                  std::span<const uint16_t> values) {
        return OpLabel(Kind::WriteMultiple, slave_id, address, 0, values);
    }

    // "slave[1] read_holding_registers(address: 1000, count: 6)" and the like.
    std::string text() const;

  private:
    enum class Kind : uint8_t { ReadHolding, ReadInput, WriteSingle, WriteMultiple };
    OpLabel(Kind kind, uint8_t slave_id, uint16_t address, uint16_t number,
            std::span<const uint16_t> values)
        : kind_(kind), slave_id_(slave_id), address_(address), number_(number), values_(values) {}
    Kind kind_;
    uint8_t slave_id_;
    uint16_t address_;
    uint16_t number_;  // the count of a read, the value of a single write
    std::span<const uint16_t> values_;
};

// A request that one Modbus RTU frame cannot carry (`count` outside 1..`max`)
// is refused before anything is sent.
Status check_request_size(const OpLabel& label, size_t count, uint16_t max);

// A reply that does not carry the registers asked for is never handed on.
Status check_reply_size(uint8_t slave_id, uint16_t address, uint16_t asked, size_t got);

struct AttemptPolicy {
    int attempts = 1;  // 1, or 2 with the retry flag
    // Level of "{} timeout" for a lone attempt (with retries it is always warn).
    log::Level lone_timeout_level = log::Level::Debug;
    // An exception reply ends the call at once with the exception's own error
    // (multiple-register writes); otherwise it is a failed attempt like any other.
    bool exception_ends = false;
};

// One attempt: the client request, bounded by `deadline`.
using Attempt = FunctionRef<RegistersOutcome(Clock::time_point deadline)>;

// Runs up to `policy.attempts` attempts, each with a fresh deadline 100 ms from
// its start and no pause between them; returns the first values. Every failed
// attempt is logged; the final error carries only the label:
// "{} failed" (one attempt) or "{} failed after {} attempts".
Result<std::vector<uint16_t>> run_attempts(const OpLabel& label, const AttemptPolicy& policy,
                                           const Attempt& attempt);

// A caller's deadline over every register attempt its thread makes while the
// scope lives (the scanners' bounded identity reads): each attempt waits at
// most until the deadline, and past it the operation ends with
// "deadline has elapsed". Scopes nest; the inner one holds while it lives.
using ScopedDeadline =
    ScopedThreadDeadline<struct RegisterDeadlineTag, DeadlineNesting::InnerHolds>;

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

// "deadline has elapsed" once the calling thread's deadline has passed; else ok
// (always ok without a deadline).
Status check_deadline();

// The error a Modbus exception reply becomes when it ends a write.
Error exception_error(uint8_t code);

}  // namespace velmo::regs
