#include "hand/identity_reads.h"

#include "device/register_attempts.h"
#include "hand/can_protocol.h"
#include "hand/config_registers.h"
#include "hand/ethercat_device_info.h"
#include "hand/operation.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::device_info";

Result<SkuType> silent_sku_over_can(DeviceContext& ctx, uint8_t slave_id) {
    // Delegates to the ordinary SKU read, which picks its handler by the context's wire.
    return get_sku_type(ctx, slave_id);  // CAN 2.0 is the context's first wire here
}

Result<SkuType> silent_sku_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    // Scanning stays on the serial client: CAN FD and host callbacks are not tried.
    if (!ctx.modbus_client) return Error(regs::kNoBackEnd);
    VELMO_TRY(Registers values,
              ctx.read_holding_registers_silent(slave_id, config_reg::kSkuHolding, 1));
    LOG_DEBUG(kTarget, "GetSkuType, values: {}", fmtx::dec_list<uint16_t>(values));
    // An empty reply is an error rather than a default SKU.
    if (values.empty()) return Error("No SKU type returned");
    // Only the low byte of the register is the SKU code: a value of 0x0103 gives code 3.
    return sku_from_code(static_cast<uint8_t>(values.front() & 0xFF));
}

// One handler per wire; run_on_wire calls the one matching the context's wire.
constexpr WireHandlers<Result<SkuType>> kSilentSku{
    .ethercat = sku_over_ethercat,
    .can = silent_sku_over_can,
    .registers = silent_sku_over_registers,
};

Result<std::vector<uint16_t>> probe_read(DeviceContext& ctx, uint16_t address,
                                         Clock::time_point deadline) {
    if (!ctx.modbus_client) return Error("Modbus context not available");
    RegistersOutcome outcome =
        ctx.modbus_client->read_input_registers(address, config_reg::kTextRegisters, deadline);
    // A register reply is returned as read; otherwise the outcome holds a ModbusFault.
    if (auto* values = std::get_if<Registers>(&outcome)) return std::move(*values);
    const auto& fault = std::get<ModbusFault>(outcome);
    switch (fault.kind) {
        case ModbusFault::Kind::Timeout:
            // A timeout maps to the same deadline-elapsed error that the register layer reports.
            return Error(regs::kDeadlineElapsed);  // the probe reports it as its own timeout
        case ModbusFault::Kind::Exception:
            // A Modbus exception becomes the register layer's error for that exception code.
            return regs::exception_error(fault.exception_code);
        default:
            return Error(fault.describe());
    }
}

}  // namespace

Result<SkuType> get_sku_type_silent(DeviceContext& ctx, uint8_t slave_id) {
    return run_on_wire(kSilentSku, ctx, slave_id);
}

Result<DeviceInfo> get_device_info_within(DeviceContext& ctx, uint8_t slave_id,
                                          Clock::time_point deadline) {
    // The deadline holds while this guard lives, so every register attempt inside get_device_info
    // is bounded by it until this function returns.
    regs::ScopedDeadline bound(deadline);
    return get_device_info(ctx, slave_id);
}

Result<std::vector<uint16_t>> probe_read_serial_number(DeviceContext& ctx,
                                                       Clock::time_point deadline) {
    return probe_read(ctx, config_reg::kSerialNumberInput, deadline);
}

Result<std::vector<uint16_t>> probe_read_firmware_version(DeviceContext& ctx,
                                                          Clock::time_point deadline) {
    return probe_read(ctx, config_reg::kFirmwareInput, deadline);
}

}  // namespace velmo::hand
