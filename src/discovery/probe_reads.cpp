/*
 * Implements the serial probe's two identity reads as one shared helper. It makes a single raw
 * read of kIdentityTextRegisters input registers at a fixed address, through the context's Modbus
 * client only. The helper returns the registers or turns the fault into an error.
 */
#include "discovery/probe_reads.h"

#include "device/register_attempts.h"

namespace velmo::discovery {

namespace {

Result<Registers> read_identity_block(DeviceContext& ctx, uint16_t address,
                                      Clock::time_point deadline) {
    // Without a Modbus client nothing is sent and the read fails at once.
    if (!ctx.modbus_client) return Error("Modbus context not available");
    RegistersOutcome outcome =
        ctx.modbus_client->read_input_registers(address, kIdentityTextRegisters, deadline);
    if (auto* values = std::get_if<Registers>(&outcome)) return std::move(*values);
    const auto& fault = std::get<ModbusFault>(outcome);
    // A timeout becomes kDeadlineElapsed, and a Modbus exception maps through
    // regs::exception_error by its code. Any other fault kind uses its own description.
    switch (fault.kind) {
        case ModbusFault::Kind::Timeout:
            return Error(kDeadlineElapsed);
        case ModbusFault::Kind::Exception:
            return regs::exception_error(fault.exception_code);
        default:
            return Error(fault.describe());
    }
}

}  // namespace

Result<Registers> probe_read_serial_number(DeviceContext& ctx, Clock::time_point deadline) {
    return read_identity_block(ctx, kSerialNumberInput, deadline);
}

Result<Registers> probe_read_firmware_version(DeviceContext& ctx, Clock::time_point deadline) {
    return read_identity_block(ctx, kFirmwareVersionInput, deadline);
}

}  // namespace velmo::discovery
