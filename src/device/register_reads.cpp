// Register reads of the device context. A read goes to the first back end the
// context and the host offer: CAN FD, the host's read callback of that register
// kind, the host's Modbus operation callback, and last the Modbus RTU client,
// the only one with a deadline per attempt and a retry. Once a Modbus or protobuf
// handle is closed, its context skips the host's callbacks (they serve every
// handle, not this one's link) and fails on its own closed link.
#include <fmt/format.h>

#include "device/canfd_registers.h"
#include "device/device_context.h"
#include "device/register_attempts.h"
#include "device/register_chunks.h"
#include "device/register_text.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/host_callbacks.h"
#include "transport/modbus/modbus_client.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/modbus/modbus_over_callbacks.h"

namespace velmo {

namespace {

using regs::kTarget;

// Input reads through the host's operation callback go out in frames of at
// most this many registers; holding reads go out as one frame.
constexpr uint16_t kOperationCallbackMaxInputRegisters = 1024;

enum class ReadKind { Holding, Input };

uint8_t function_of(ReadKind kind) {
    return kind == ReadKind::Holding ? kFnReadHoldingRegisters : kFnReadInputRegisters;
}

ModbusRequest request_of(ReadKind kind, uint16_t address, uint16_t count) {
    return kind == ReadKind::Holding ? ModbusRequest::read_holding_registers(address, count)
                                     : ModbusRequest::read_input_registers(address, count);
}

Result<Registers> read_over_canfd(uint8_t master_id, ReadKind kind, uint8_t slave_id,
                                  uint16_t address, uint16_t count) {
    if (count == 0) return Error("register count must be positive");
    if (uint32_t{address} + count - 1 > 0xFFFF)
        return Error::format("register range exceeds address space: address={}, count={}", address,
                             count);
    return regs::read_in_chunks(
        slave_id, address, count, kCanFdMaxReadRegisters, [&](uint16_t a, uint16_t n) {
            return canfd_read_registers(master_id, slave_id, function_of(kind), a, n);
        });
}

Result<Registers> read_over_operation_callback(ReadKind kind, uint8_t slave_id, uint16_t address,
                                               uint16_t count) {
    auto one_frame = [&](uint16_t a, uint16_t n) -> Result<Registers> {
        VELMO_TRY(std::vector<uint8_t> frame,
                  build_modbus_rtu_frame(request_of(kind, a, n), slave_id));
        return send_modbus_operation(std::move(frame));
    };
    if (kind == ReadKind::Holding) return one_frame(address, count);
    return regs::read_in_chunks(slave_id, address, count, kOperationCallbackMaxInputRegisters,
                                one_frame);
}

Result<Registers> read_over_rtu_client(DeviceContext& ctx, ReadKind kind,
                                       const regs::OpLabel& label, uint8_t slave_id,
                                       uint16_t address, uint16_t count, bool retry) {
    VELMO_CHECK(regs::check_request_size(label, count, kMaxReadRegisters));
    ctx.set_slave(slave_id);
    ModbusClient& client = *ctx.modbus_client;
    regs::AttemptPolicy policy{retry ? 2 : 1, log::Level::Debug, false};
    return regs::run_attempts(label, policy, [&](Clock::time_point deadline) {
        return kind == ReadKind::Holding ? client.read_holding_registers(address, count, deadline)
                                         : client.read_input_registers(address, count, deadline);
    });
}

// The back-end choice. The values are those the back end gave; the callers
// check their number.
Result<Registers> read_registers(DeviceContext& ctx, ReadKind kind, uint8_t slave_id,
                                 uint16_t address, uint16_t count, bool retry) {
    if (ctx.canfd_master_id)
        return read_over_canfd(*ctx.canfd_master_id, kind, slave_id, address, count);

    const auto label = regs::OpLabel::read(kind == ReadKind::Holding, slave_id, address, count);
    LOG_TRACE(kTarget, "{}", fmtx::debug_str(label.text()));

    if (!ctx.handle_closed()) {
        if (kind == ReadKind::Holding && has_modbus_read_holding_callback())
            return callback_read_holding_registers(slave_id, address, count);
        if (kind == ReadKind::Input && has_modbus_read_input_callback())
            return callback_read_input_registers(slave_id, address, count);
        if (has_modbus_operation_callback())
            return read_over_operation_callback(kind, slave_id, address, count);
    }
    if (!ctx.modbus_client) return Error(regs::kNoBackEnd);
    return read_over_rtu_client(ctx, kind, label, slave_id, address, count, retry);
}

// A block read hands on exactly the registers asked for, or an error.
Result<Registers> read_block(DeviceContext& ctx, ReadKind kind, uint8_t slave_id, uint16_t address,
                             uint16_t count, bool retry) {
    VELMO_TRY(Registers values, read_registers(ctx, kind, slave_id, address, count, retry));
    VELMO_CHECK(regs::check_reply_size(slave_id, address, count, values.size()));
    return values;
}

}  // namespace

Result<Registers> DeviceContext::read_holding_registers(uint8_t slave_id, uint16_t address,
                                                        uint16_t count) {
    return read_block(*this, ReadKind::Holding, slave_id, address, count, true);
}

Result<Registers> DeviceContext::read_input_registers(uint8_t slave_id, uint16_t address,
                                                      uint16_t count, bool retry) {
    return read_block(*this, ReadKind::Input, slave_id, address, count, retry);
}

Result<Registers> DeviceContext::read_input_registers_with_retry(uint8_t slave_id, uint16_t address,
                                                                 uint16_t count) {
    return read_input_registers(slave_id, address, count, true);
}

Result<Registers> DeviceContext::read_input_registers_no_retry(uint8_t slave_id, uint16_t address,
                                                               uint16_t count) {
    return read_input_registers(slave_id, address, count, false);
}

Status DeviceContext::read_input_registers_into(uint8_t slave_id, uint16_t address,
                                                std::span<uint16_t> out) {
    const auto count = static_cast<uint16_t>(out.size());
    // The back ends that can write straight into `out`, taken in read_registers'
    // order and with its checks and trace line; any other reads a list and copies it.
    if (canfd_master_id && count > 0 && count <= kCanFdMaxReadRegisters &&
        uint32_t{address} + count - 1 <= 0xFFFF)
        return canfd_read_input_registers_into(*canfd_master_id, slave_id, address, out);
    if (!canfd_master_id && count > 0 && !handle_closed() && has_modbus_read_input_callback()) {
        const auto label = regs::OpLabel::read(false, slave_id, address, count);
        LOG_TRACE(kTarget, "{}", fmtx::debug_str(label.text()));
        return callback_read_input_registers_into(slave_id, address, out);
    }
    if (!canfd_master_id && count > 0 && !has_modbus_operation_callback() && modbus_client &&
        modbus_client->reads_into()) {
        // The serial client decodes the reply into `out`, with read_over_rtu_client's
        // checks, trace line and single attempt.
        const auto label = regs::OpLabel::read(false, slave_id, address, count);
        LOG_TRACE(kTarget, "{}", fmtx::debug_str(label.text()));
        VELMO_CHECK(regs::check_request_size(label, count, kMaxReadRegisters));
        set_slave(slave_id);
        ModbusClient& client = *modbus_client;
        regs::AttemptPolicy policy{1, log::Level::Debug, false};
        VELMO_TRY(Registers none,
                  regs::run_attempts(label, policy, [&](Clock::time_point deadline) {
                      if (auto fault = client.read_registers_into(
                              ModbusRequest::read_input_registers(address, count), out, deadline))
                          return RegistersOutcome(std::move(*fault));
                      return RegistersOutcome(std::vector<uint16_t>{});
                  }));
        (void)none;
        return {};
    }
    VELMO_TRY(Registers values, read_input_registers_no_retry(slave_id, address, count));
    std::copy(values.begin(), values.end(), out.begin());
    return {};
}

// The single-register reads judge the reply themselves, so that a back end that
// answers with no value gets its own message.
Result<uint16_t> DeviceContext::read_holding_register(uint8_t slave_id, uint16_t address) {
    auto values = read_registers(*this, ReadKind::Holding, slave_id, address, 1, true);
    if (!values) return Error::format("Failed, {}", values.error().message());
    if (values->empty())
        return Error::format("No values returned when reading register at address {} from slave {}",
                             address, slave_id);
    return values->front();
}

Result<uint16_t> DeviceContext::read_input_register(uint8_t slave_id, uint16_t address) {
    auto values = read_registers(*this, ReadKind::Input, slave_id, address, 1, true);
    if (!values) return Error::format("Failed, {}", values.error().message());
    if (values->empty())
        return Error::format("No values returned when reading register at address {} from slave {}",
                             fmtx::hex_byte(address), slave_id);
    return values->front();
}

Result<bool> DeviceContext::read_holding_register_bool(uint8_t slave_id, uint16_t address) {
    VELMO_TRY(uint16_t value, read_holding_register(slave_id, address));
    return value != 0;
}

Result<std::string> DeviceContext::read_input_string(uint8_t slave_id, uint16_t address,
                                                     uint16_t count) {
    VELMO_TRY(Registers values, read_input_registers_with_retry(slave_id, address, count));
    return registers_to_string(values);
}

}  // namespace velmo
