// Register writes of the device context. A write goes to the first back end the
// host and the context offer: the host's write callback, the host's Modbus
// operation callback, CAN FD, and last the Modbus RTU client, the only one with
// a deadline per attempt and a retry. Once a Modbus or protobuf handle is closed,
// its context skips the host's callbacks (they serve every handle, not this one's
// link) and fails on its own closed link.
#include <fmt/format.h>

#include <vector>

#include "device/canfd_registers.h"
#include "device/device_context.h"
#include "device/register_attempts.h"
#include "device/register_chunks.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/host_callbacks.h"
#include "transport/modbus/modbus_client.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/modbus/modbus_over_callbacks.h"

namespace velmo {

namespace {

using regs::kTarget;

RegistersOutcome as_registers_outcome(WriteOutcome outcome) {
    if (outcome) return *outcome;
    return Registers{};
}

// Hands one request frame to the host; a write's reply carries no registers.
Status write_over_operation_callback(const ModbusRequest& request, uint8_t slave_id) {
    VELMO_TRY(std::vector<uint8_t> frame, build_modbus_rtu_frame(request, slave_id));
    VELMO_TRY(Registers ignored, send_modbus_operation(std::move(frame)));
    (void)ignored;
    return {};
}

Status write_chunks_over_canfd(uint8_t master_id, uint8_t slave_id, uint16_t address,
                               std::span<const uint16_t> values) {
    if (values.empty()) return Error("register count must be positive");
    if (size_t{address} + values.size() > 0x10000)
        return Error::format("register range exceeds address space: address={}, count={}", address,
                             values.size());
    // One after the other; the chunks before a failed one stay written.
    for (const regs::Chunk& c : regs::plan_chunks(address, values.size(), kCanFdMaxWriteRegisters))
        VELMO_CHECK(canfd_write_registers(master_id, slave_id, kFnWriteMultipleRegisters, c.address,
                                          values.subspan(c.offset, c.count)));
    return {};
}

Status attempts_on_rtu_client(DeviceContext& ctx, uint8_t slave_id, const regs::OpLabel& label,
                              const regs::AttemptPolicy& policy, const regs::Attempt& attempt) {
    ctx.set_slave(slave_id);
    VELMO_TRY(Registers ignored, regs::run_attempts(label, policy, attempt));
    (void)ignored;
    return {};
}

}  // namespace

Status DeviceContext::write_single_register(uint8_t slave_id, uint16_t address, uint16_t value,
                                            bool retry) {
    const auto label = regs::OpLabel::write_single(slave_id, address, value);
    LOG_TRACE(kTarget, "{}", fmtx::debug_str(label.text()));

    if (!handle_closed()) {
        if (has_modbus_write_callback())
            return callback_write_registers(slave_id, address, std::vector<uint16_t>{value});
        if (has_modbus_operation_callback())
            return write_over_operation_callback(
                ModbusRequest::write_single_register(address, value), slave_id);
    }
    if (canfd_master_id)
        return canfd_write_registers(*canfd_master_id, slave_id, kFnWriteSingleRegister, address,
                                     std::span<const uint16_t>(&value, 1));
    if (!modbus_client) return Error(regs::kNoBackEnd);

    ModbusClient& client = *modbus_client;
    regs::AttemptPolicy policy{retry ? 2 : 1, log::Level::Debug, false};
    return attempts_on_rtu_client(*this, slave_id, label, policy, [&](Clock::time_point deadline) {
        return as_registers_outcome(client.write_single_register(address, value, deadline));
    });
}

Status DeviceContext::write_multiple_registers(uint8_t slave_id, uint16_t address,
                                               std::span<const uint16_t> values, bool retry) {
    const auto label = regs::OpLabel::write_multiple(slave_id, address, values);
    LOG_TRACE(kTarget, "{}", label.text());

    if (!handle_closed()) {
        if (has_modbus_write_callback())
            return callback_write_registers(slave_id, address,
                                            std::vector<uint16_t>(values.begin(), values.end()));
        if (has_modbus_operation_callback()) {
            // The frame's byte count is one byte: a longer run cannot be framed.
            if (values.size() > kMaxWriteRegisters)
                return regs::check_request_size(label, values.size(), kMaxWriteRegisters);
            return write_over_operation_callback(
                ModbusRequest::write_multiple_registers(address, values), slave_id);
        }
    }
    if (canfd_master_id)
        return write_chunks_over_canfd(*canfd_master_id, slave_id, address, values);
    if (!modbus_client) return Error(regs::kNoBackEnd);

    VELMO_CHECK(regs::check_request_size(label, values.size(), kMaxWriteRegisters));
    ModbusClient& client = *modbus_client;
    // Without retry a timed-out or failed attempt is an error like any other:
    // the caller must not take an unacknowledged write for a done one.
    regs::AttemptPolicy policy{retry ? 2 : 1, log::Level::Warn, true};
    return attempts_on_rtu_client(*this, slave_id, label, policy, [&](Clock::time_point deadline) {
        return as_registers_outcome(client.write_multiple_registers(address, values, deadline));
    });
}

Status DeviceContext::write_single_register_once(uint8_t slave_id, uint16_t address,
                                                 uint8_t value) {
    return write_single_register(slave_id, address, value, false);
}

Status DeviceContext::write_multiple_registers_with_retry(uint8_t slave_id, uint16_t address,
                                                          std::span<const uint16_t> values) {
    return write_multiple_registers(slave_id, address, values, true);
}

}  // namespace velmo
