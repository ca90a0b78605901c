/*
 * Holds the register operations' shared checks and retry loop. OpLabel::text formats a label only
 * when a log line or an error needs it. The size checks turn bad counts into errors before a
 * request is sent or after a reply arrives. run_attempts drives an Attempt callable and bounds
 * each try by kAttemptTimeout or the thread's ScopedDeadline, whichever comes first. It logs each
 * failure through log_failed_attempt and stops early on an exception reply when the policy asks
 * for that.
 */
#include "device/register_attempts.h"

#include <fmt/format.h>

#include "runtime/fmt_helpers.h"

namespace velmo::regs {

std::string OpLabel::text() const {
    switch (kind_) {
        case Kind::ReadHolding:
            return fmt::format("slave[{}] read_holding_registers(address: {}, count: {})",
                               slave_id_, address_, number_);
        case Kind::ReadInput:
            return fmt::format("slave[{}] read_input_registers(address: {}, count: {})", slave_id_,
                               address_, number_);
        case Kind::WriteSingle:
            return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave_id_,
                               address_, number_);
        case Kind::WriteMultiple:
            return fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})",
                               slave_id_, address_, fmtx::dec_list(values_));
    }
    // Reached only when kind_ holds none of the listed enumerators; the label text is then empty.
    return {};
}

Status check_request_size(const OpLabel& label, size_t count, uint16_t max) {
    // Both ends are refused: with max = 29, counts 0 and 30 fail, while 1 and 29 pass.
    if (count == 0 || count > max)
        return Error::format("{} refused: one Modbus request carries 1 to {} registers, not {}",
                             label.text(), max, count);
    return {};
}

Status check_reply_size(uint8_t slave_id, uint16_t address, uint16_t asked, size_t got) {
    if (got != asked)
        return Error::format(
            "slave[{}] reply to a read of {} registers at address {} carries {} registers",
            slave_id, asked, address, got);
    return {};
}

Error exception_error(uint8_t code) {
    return Error::format("Modbus exception: {}", modbus_exception_name(code));
}

Status check_deadline() {
    if (ScopedDeadline::passed()) return Error(kDeadlineElapsed);
    return {};
}

namespace {

void log_failed_attempt(const OpLabel& label, const AttemptPolicy& policy, const ModbusFault& fault,
                        int attempt) {
    const int n = policy.attempts;
    const bool lone = n == 1;
    switch (fault.kind) {
        case ModbusFault::Kind::Timeout:
            if (lone)
                VELMO_LOG(policy.lone_timeout_level, kTarget, "{} timeout", label.text());
            else
                LOG_WARN(kTarget, "{} timeout, retry {}/{}", label.text(), attempt, n);
            return;
        case ModbusFault::Kind::Exception: {
            // The exception name is looked up only when a warn line can be written.
            if (!log::enabled(log::Level::Warn)) return;
            auto name = modbus_exception_name(fault.exception_code);
            if (lone)
                LOG_WARN(kTarget, "{} failed with exception: {}", label.text(), name);
            else
                LOG_WARN(kTarget, "{} failed with exception: {}, retry {}/{}", label.text(), name,
                         attempt, n);
            return;
        }
        case ModbusFault::Kind::Protocol:
        case ModbusFault::Kind::Transport:
            if (lone)
                LOG_WARN(kTarget, "{} failed: {}", label.text(), fault.describe());
            else
                LOG_WARN(kTarget, "{} failed: {}, retry {}/{}", label.text(), fault.describe(),
                         attempt, n);
            return;
    }
}

}  // namespace

Result<std::vector<uint16_t>> run_attempts(const OpLabel& label, const AttemptPolicy& policy,
                                           const Attempt& attempt) {
    // A policy of zero or negative attempts still makes one attempt; the clamped copy p lets the
    // log lines show the real count.
    const int n = policy.attempts < 1 ? 1 : policy.attempts;
    const AttemptPolicy p{n, policy.lone_timeout_level, policy.exception_ends};
    for (int i = 0; i < n; ++i) {
        VELMO_CHECK(check_deadline());
        Clock::time_point until = Clock::now() + kAttemptTimeout;
        // The attempt ends at the earlier of 100 ms from now and the thread's scoped deadline.
        if (auto d = ScopedDeadline::current(); d && *d < until) until = *d;
        RegistersOutcome outcome = attempt(until);
        if (auto* values = std::get_if<std::vector<uint16_t>>(&outcome)) return std::move(*values);
        const auto& fault = std::get<ModbusFault>(outcome);
        log_failed_attempt(label, p, fault, i);
        // An exception reply ends the loop only with exception_ends; otherwise it counts as one
        // failed attempt.
        if (fault.kind == ModbusFault::Kind::Exception && p.exception_ends)
            return exception_error(fault.exception_code);
        // Checked again after a failure, so an elapsed deadline returns "deadline has elapsed"
        // instead of starting another attempt or giving the generic failure.
        VELMO_CHECK(check_deadline());
    }
    if (n == 1) return Error::format("{} failed", label.text());
    return Error::format("{} failed after {} attempts", label.text(), n);
}

}  // namespace velmo::regs
