// Quiet register reads for hosts that scan addresses or slave ids and expect
// many requests to fail: Modbus RTU client only, one attempt of 100 ms, no log
// line, and every failure folded into one error.
#include "device/device_context.h"
#include "device/register_attempts.h"
#include "transport/modbus/modbus_client.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {

namespace {

constexpr const char* kSilentReadFailed = "Read failed (silent mode for scanning)";

template <typename Request>
Result<Registers> silent_read(DeviceContext& ctx, uint8_t slave_id, uint16_t count,
                              Request&& request) {
    if (!ctx.modbus_client) return Error(regs::kNoBackEnd);
    if (count == 0 || count > kMaxReadRegisters)
        return Error::format(
            "Read refused (silent mode for scanning): one Modbus request carries 1 to {} "
            "registers, not {}",
            kMaxReadRegisters, count);
    ctx.set_slave(slave_id);
    RegistersOutcome outcome = request(*ctx.modbus_client, Clock::now() + regs::kAttemptTimeout);
    auto* values = std::get_if<Registers>(&outcome);
    if (values == nullptr || values->size() != count) return Error(kSilentReadFailed);
    return std::move(*values);
}

}  // namespace

Result<Registers> DeviceContext::read_holding_registers_silent(uint8_t slave_id, uint16_t address,
                                                               uint16_t count) {
    return silent_read(*this, slave_id, count, [&](ModbusClient& client, Clock::time_point d) {
        return client.read_holding_registers(address, count, d);
    });
}

Result<Registers> DeviceContext::read_input_registers_silent(uint8_t slave_id, uint16_t address,
                                                             uint16_t count) {
    return silent_read(*this, slave_id, count, [&](ModbusClient& client, Clock::time_point d) {
        return client.read_input_registers(address, count, d);
    });
}

}  // namespace velmo
