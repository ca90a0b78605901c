#include "transport/modbus/modbus_rtu_client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::serial::modbus_transport";

// Silence that ends a frame: 3.5 characters of 11 bits, and never less than a
// few milliseconds, since USB serial adapters hand bytes over in bursts.
std::chrono::microseconds inter_frame_gap(uint32_t baud_rate) {
    constexpr std::chrono::microseconds kFloor{5000};
    if (baud_rate == 0) return kFloor;
    auto gap = std::chrono::microseconds(38'500'000ull / baud_rate + 1);
    return std::max(gap, kFloor);
}

std::optional<ModbusFault> refuse(const ModbusRequest& request) {
    if (request.is_read() && (request.count == 0 || request.count > kMaxReadRegisters))
        return ModbusFault::protocol(fmt::format(
            "refused: a read of {} registers (1 to {} allowed)", request.count, kMaxReadRegisters));
    if (request.kind == ModbusRequest::Kind::WriteMultipleRegisters &&
        (request.values.empty() || request.values.size() > kMaxWriteRegisters))
        return ModbusFault::protocol(
            fmt::format("refused: a write of {} registers (1 to {} allowed)", request.values.size(),
                        kMaxWriteRegisters));
    return std::nullopt;
}

// The longest reply `request` can get: its whole answer (an exception reply is shorter).
size_t longest_reply(const ModbusRequest& request) {
    if (request.is_read()) return std::max(kReplyHeadLength, size_t{5} + 2 * size_t{request.count});
    return 8;  // a write's echo
}

WriteOutcome to_write_outcome(RegistersOutcome outcome) {
    if (auto* fault = std::get_if<ModbusFault>(&outcome)) return *fault;
    return std::nullopt;
}

}  // namespace

RtuClient::RtuClient(std::unique_ptr<SerialPort> port, uint8_t slave_id, bool drain_on_flush)
    : port_(std::move(port)), slave_id_(slave_id), drain_on_flush_(drain_on_flush) {}

RtuClient::~RtuClient() = default;

RegistersOutcome RtuClient::read_holding_registers(uint16_t address, uint16_t count,
                                                   Clock::time_point deadline) {
    return exchange(ModbusRequest::read_holding_registers(address, count), deadline);
}

RegistersOutcome RtuClient::read_input_registers(uint16_t address, uint16_t count,
                                                 Clock::time_point deadline) {
    return exchange(ModbusRequest::read_input_registers(address, count), deadline);
}

std::optional<ModbusFault> RtuClient::read_registers_into(const ModbusRequest& read,
                                                          std::span<uint16_t> out,
                                                          Clock::time_point deadline) {
    read_into_ = out;
    RegistersOutcome outcome = exchange(read, deadline);
    read_into_ = {};
    if (auto* fault = std::get_if<ModbusFault>(&outcome)) return *fault;
    return std::nullopt;
}

WriteOutcome RtuClient::write_single_register(uint16_t address, uint16_t value,
                                              Clock::time_point deadline) {
    return to_write_outcome(
        exchange(ModbusRequest::write_single_register(address, value), deadline));
}

WriteOutcome RtuClient::write_multiple_registers(uint16_t address, std::span<const uint16_t> values,
                                                 Clock::time_point deadline) {
    return to_write_outcome(
        exchange(ModbusRequest::write_multiple_registers(address, values), deadline));
}

Status RtuClient::disconnect() {
    if (!port_) return {};
    std::unique_ptr<SerialPort> port = std::move(port_);
    // Every request has already waited for its reply, so there is nothing of
    // ours left in flight; with drain mode the line is drained once more anyway.
    Status drained = drain_on_flush_ ? port->drain() : Status{};
    Status closed = port->close();
    if (!drained) return drained;
    return closed;
}

RegistersOutcome RtuClient::exchange(const ModbusRequest& request, Clock::time_point deadline) {
    if (!port_) return ModbusFault::transport("disconnected");
    if (auto refusal = refuse(request)) return *refusal;
    // A read's frame is built on the stack (the status read's path); a write's
    // as a list.
    std::array<uint8_t, 8> read_frame;
    std::vector<uint8_t> write_frame;
    std::span<const uint8_t> frame;
    if (request.is_read()) {
        read_frame = build_modbus_read_frame(*modbus_function_code(request.kind), request.address,
                                             request.count, slave_id_);
        frame = read_frame;
    } else {
        auto built = build_modbus_rtu_frame(request, slave_id_);
        if (!built) return ModbusFault::protocol(built.error().message());
        write_frame = std::move(*built);
        frame = write_frame;
    }
    if (Clock::now() >= deadline) return ModbusFault::timeout();

    // The request's own time starts once the line has settled.
    deadline += settle_before(frame);
    if (auto fault = send(frame, deadline)) return *fault;
    RegistersOutcome outcome = receive(request, deadline);
    note_outcome(frame, outcome);
    return outcome;
}

Clock::duration RtuClient::settle_before(std::span<const uint8_t> frame) {
    if (unsettled_frame_.empty() || frame.empty()) return Clock::duration::zero();
    if (frame[0] != unsettled_frame_[0]) return Clock::duration::zero();
    if (std::ranges::equal(frame, unsettled_frame_)) return Clock::duration::zero();
    unsettled_frame_.clear();

    const auto start = Clock::now();
    const auto limit = start + 2 * kLateReplyQuiet;
    auto quiet_until = unsettled_at_ + kLateReplyQuiet;
    uint8_t scratch[256];
    for (;;) {
        auto n = port_->read_some(scratch, std::min(quiet_until, limit));
        if (!n || *n == 0) break;  // quiet (a port fault shows in the send that follows)
        auto now = Clock::now();
        if (now >= limit) break;
        quiet_until = now + kLateReplyQuiet;
    }
    return Clock::now() - start;
}

void RtuClient::note_outcome(std::span<const uint8_t> frame, const RegistersOutcome& outcome) {
    const auto* fault = std::get_if<ModbusFault>(&outcome);
    if (fault != nullptr &&
        (fault->kind == ModbusFault::Kind::Timeout || fault->kind == ModbusFault::Kind::Protocol)) {
        unsettled_frame_.assign(frame.begin(), frame.end());
        unsettled_at_ = Clock::now();
        return;
    }
    // A reply came: the slave's earlier late answer can no longer be confused with it.
    if (fault == nullptr || fault->kind == ModbusFault::Kind::Exception) {
        if (!unsettled_frame_.empty() && unsettled_frame_[0] == frame[0]) unsettled_frame_.clear();
    }
}

std::optional<ModbusFault> RtuClient::send(std::span<const uint8_t> frame,
                                           Clock::time_point deadline) {
    // Whatever is waiting now (a late reply to an earlier request, line noise)
    // must not be taken for the answer to this one.
    if (Status st = port_->discard_input(); !st)
        return ModbusFault::transport(st.error().message());

    auto written = port_->write_all(frame, deadline);
    if (!written) return ModbusFault::transport(written.error().message());
    if (*written < frame.size()) return ModbusFault::timeout();

    if (drain_on_flush_) {
        if (Status st = port_->drain(); !st) return ModbusFault::transport(st.error().message());
    }
    return std::nullopt;
}

RegistersOutcome RtuClient::receive(const ModbusRequest& request, Clock::time_point deadline) {
    // The reply lands in a buffer on the stack. The first read waits before it
    // reads (the request has only just gone out) and takes as much of the reply
    // as has come, usually all of it: one poll and one read per reply. Bytes
    // past the reply's end in that read are dropped, as the next request's
    // discard would drop them.
    std::array<uint8_t, 256> buffer;
    const std::span<uint8_t> reply(buffer);
    auto first = port_->wait_and_read_some(reply.first(longest_reply(request)), deadline);
    if (!first) return ModbusFault::transport(first.error().message());
    size_t have = *first;
    if (have < kReplyHeadLength) {
        auto got = port_->read_exact(reply.subspan(have, kReplyHeadLength - have), deadline);
        if (!got) return ModbusFault::transport(got.error().message());
        have += *got;
        if (have < kReplyHeadLength) return ModbusFault::timeout();
    }

    auto length = reply_frame_length(request, slave_id_, reply.first(kReplyHeadLength));
    if (auto* fault = std::get_if<ModbusFault>(&length)) {
        skip_until_quiet(deadline);
        return *fault;
    }

    const size_t total = std::min(std::get<size_t>(length), reply.size());
    if (have < total) {
        auto got = port_->read_exact(reply.subspan(have, total - have), deadline);
        if (!got) return ModbusFault::transport(got.error().message());
        if (have + *got < total) return ModbusFault::timeout();
    }

    RegistersOutcome outcome = std::vector<uint16_t>{};  // an empty list allocates nothing
    if (!read_into_.empty() && request.is_read()) {
        if (auto fault =
                parse_modbus_rtu_read_into(request, slave_id_, reply.first(total), read_into_))
            outcome = *fault;
    } else {
        outcome = parse_modbus_rtu_reply(request, slave_id_, reply.first(total));
    }
    if (auto* fault = std::get_if<ModbusFault>(&outcome);
        fault != nullptr && fault->kind == ModbusFault::Kind::Protocol)
        skip_until_quiet(deadline);
    return outcome;
}

// After a rejected reply, swallow the rest of that frame, so that its tail
// cannot arrive after the next request has cleared the input and be read as
// that request's answer. Bounded by the request's deadline.
void RtuClient::skip_until_quiet(Clock::time_point deadline) {
    auto gap = inter_frame_gap(port_->baud_rate());
    uint8_t scratch[256];
    for (;;) {
        auto until = std::min(deadline, Clock::now() + gap);
        auto n = port_->read_some(scratch, until);
        if (!n || *n == 0) return;
    }
}

DrainSetting drain_on_flush_from_value(const char* value) {
    if (value == nullptr) return {false, false};
    if (std::strcmp(value, "0") == 0) return {false, false};
    if (std::strcmp(value, "1") == 0) return {true, false};
    return {true, true};
}

bool drain_on_flush_setting(const char* value) {
    DrainSetting setting = drain_on_flush_from_value(value);
    if (setting.invalid)
        LOG_WARN(kTarget, "Invalid VELMO_MODBUS_DRAIN_ON_FLUSH; using compatibility drain mode");
    return setting.drain;
}

bool drain_on_flush_from_env() {
    return drain_on_flush_setting(std::getenv("VELMO_MODBUS_DRAIN_ON_FLUSH"));
}

}  // namespace velmo
