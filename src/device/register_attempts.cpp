#include "device/register_attempts.h"

#include <fmt/format.h>

#include "runtime/fmt_helpers.h"

namespace velmo::regs {

std::string read_label(bool holding, uint8_t slave_id, uint16_t address, uint16_t count) {
    return holding ? fmt::format("slave[{}] read_holding_registers(address: {}, count: {})",
                                 slave_id, address, count)
                   : fmt::format("slave[{}] read_input_registers(address: {}, count: {})", slave_id,
                                 address, count);
}

std::string write_single_label(uint8_t slave_id, uint16_t address, uint16_t value) {
    return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave_id, address,
                       value);
}

std::string write_multiple_label(uint8_t slave_id, uint16_t address,
                                 std::span<const uint16_t> values) {
    return fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})", slave_id,
                       address, fmtx::dec_list(values));
}

Status check_request_size(const std::string& label, size_t count, uint16_t max) {
    if (count == 0 || count > max)
        return Error::format("{} refused: one Modbus request carries 1 to {} registers, not {}",
                             label, max, count);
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

namespace {

thread_local std::optional<Clock::time_point> t_deadline;

}  // namespace

ScopedDeadline::ScopedDeadline(Clock::time_point deadline) : outer_(t_deadline) {
    t_deadline = deadline;
}

ScopedDeadline::~ScopedDeadline() {
    t_deadline = outer_;
}

Status check_deadline() {
    if (t_deadline && Clock::now() >= *t_deadline) return Error(kDeadlineElapsed);
    return {};
}

namespace {

void log_failed_attempt(const std::string& label, const AttemptPolicy& policy,
                        const ModbusFault& fault, int attempt) {
    const int n = policy.attempts;
    const bool lone = n == 1;
    switch (fault.kind) {
        case ModbusFault::Kind::Timeout:
            if (lone)
                VELMO_LOG(policy.lone_timeout_level, kTarget, "{} timeout", label);
            else
                LOG_WARN(kTarget, "{} timeout, retry {}/{}", label, attempt, n);
            return;
        case ModbusFault::Kind::Exception: {
            if (!log::enabled(log::Level::Warn)) return;
            auto name = modbus_exception_name(fault.exception_code);
            if (lone)
                LOG_WARN(kTarget, "{} failed with exception: {}", label, name);
            else
                LOG_WARN(kTarget, "{} failed with exception: {}, retry {}/{}", label, name, attempt,
                         n);
            return;
        }
        case ModbusFault::Kind::Protocol:
        case ModbusFault::Kind::Transport:
            if (lone)
                LOG_WARN(kTarget, "{} failed: {}", label, fault.describe());
            else
                LOG_WARN(kTarget, "{} failed: {}, retry {}/{}", label, fault.describe(), attempt,
                         n);
            return;
    }
}

}  // namespace

Result<std::vector<uint16_t>> run_attempts(const std::string& label, const AttemptPolicy& policy,
                                           const Attempt& attempt) {
    const int n = policy.attempts < 1 ? 1 : policy.attempts;
    const AttemptPolicy p{n, policy.lone_timeout_level, policy.exception_ends};
    for (int i = 0; i < n; ++i) {
        VELMO_CHECK(check_deadline());
        Clock::time_point until = Clock::now() + kAttemptTimeout;
        if (t_deadline && *t_deadline < until) until = *t_deadline;
        RegistersOutcome outcome = attempt(until);
        if (auto* values = std::get_if<std::vector<uint16_t>>(&outcome)) return std::move(*values);
        const auto& fault = std::get<ModbusFault>(outcome);
        log_failed_attempt(label, p, fault, i);
        if (fault.kind == ModbusFault::Kind::Exception && p.exception_ends)
            return exception_error(fault.exception_code);
        VELMO_CHECK(check_deadline());
    }
    if (n == 1) return Error::format("{} failed", label);
    return Error::format("{} failed after {} attempts", label, n);
}

}  // namespace velmo::regs
