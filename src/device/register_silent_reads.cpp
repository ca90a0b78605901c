// Quiet register reads for hosts that scan addresses or slave ids and expect
// many requests to fail: Modbus RTU client only, one attempt of 100 ms, no log
// line, and every failure folded into one error.
#include <algorithm>
#include <span>

#include "device/device_context.h"
#include "device/register_attempts.h"
#include "transport/modbus_client.h"
#include "transport/modbus_frame.h"

namespace velmo {

namespace {

constexpr const char* kSilentReadFailed = "Read failed (silent mode for scanning)";

// One attempt of out.size() registers into `out`: straight from the reply where
// the client can, else through its list, copied only when it has every register.
Status silent_read_into(DeviceContext& ctx, bool holding, uint8_t slave_id, uint16_t address,
                        std::span<uint16_t> out) {
    if (!ctx.modbus_client) return Error(regs::kNoBackEnd);
    const size_t count = out.size();
    if (count == 0 || count > kMaxReadRegisters)
        return Error::format(
            "Read refused (silent mode for scanning): one Modbus request carries 1 to {} "
            "registers, not {}",
            kMaxReadRegisters, count);
    ctx.set_slave(slave_id);
    ModbusClient& client = *ctx.modbus_client;
    const auto deadline = Clock::now() + regs::kAttemptTimeout;
    const auto n = static_cast<uint16_t>(count);
    if (client.reads_into()) {
        auto read = holding ? ModbusRequest::read_holding_registers(address, n)
                            : ModbusRequest::read_input_registers(address, n);
        if (client.read_registers_into(read, out, deadline)) return Error(kSilentReadFailed);
        return {};
    }
    RegistersOutcome outcome = holding ? client.read_holding_registers(address, n, deadline)
                                       : client.read_input_registers(address, n, deadline);
    auto* values = std::get_if<Registers>(&outcome);
    if (values == nullptr || values->size() != count) return Error(kSilentReadFailed);
    std::copy(values->begin(), values->end(), out.begin());
    return {};
}

Result<Registers> silent_read(DeviceContext& ctx, bool holding, uint8_t slave_id, uint16_t address,
                              uint16_t count) {
    Registers values(count);
    VELMO_CHECK(silent_read_into(ctx, holding, slave_id, address, values));
    return values;
}

}  // namespace

Result<Registers> DeviceContext::read_holding_registers_silent(uint8_t slave_id, uint16_t address,
                                                               uint16_t count) {
    return silent_read(*this, true, slave_id, address, count);
}

Result<Registers> DeviceContext::read_input_registers_silent(uint8_t slave_id, uint16_t address,
                                                             uint16_t count) {
    return silent_read(*this, false, slave_id, address, count);
}

Status DeviceContext::read_holding_registers_silent_into(uint8_t slave_id, uint16_t address,
                                                         std::span<uint16_t> out) {
    return silent_read_into(*this, true, slave_id, address, out);
}

Status DeviceContext::read_input_registers_silent_into(uint8_t slave_id, uint16_t address,
                                                       std::span<uint16_t> out) {
    return silent_read_into(*this, false, slave_id, address, out);
}

}  // namespace velmo
