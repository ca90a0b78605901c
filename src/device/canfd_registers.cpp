// The device context's register access over CAN FD, carried by CanFdContext.
#include "device/canfd_registers.h"

#include "transport/can/canfd_context.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {

Result<std::vector<uint16_t>> canfd_read_registers(uint8_t master_id, uint8_t slave_id,
                                                   uint8_t function, uint16_t address,
                                                   uint16_t count) {
    // Each call builds a fresh CanFdContext from the master id alone.
    const CanFdContext canfd(master_id);
    switch (function) {
        // Only 0x03 and 0x04 are read functions here. Any other code returns the error without
        // sending anything.
        case kFnReadHoldingRegisters:
            return canfd.read_holding_registers(slave_id, address, count);
        case kFnReadInputRegisters:
            return canfd.read_input_registers(slave_id, address, count);
        default:
            return Error("Unsupported Modbus Request type");
    }
}

Status canfd_read_input_registers_into(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                       std::span<uint16_t> out) {
    return CanFdContext(master_id).read_input_registers_into(slave_id, address, out);
}

Status canfd_write_registers(uint8_t master_id, uint8_t slave_id, uint8_t function,
                             uint16_t address, std::span<const uint16_t> values) {
    const CanFdContext canfd(master_id);
    switch (function) {
        case kFnWriteSingleRegister: {
            // The size check comes before values[0] is read, so an empty span is rejected rather
            // than indexed.
            if (values.size() != 1)
                return Error::format("write single register takes one value, got {}",
                                     values.size());
            // A single-register write is built as a Modbus RTU frame and sent raw through
            // write_request. A failure to build the frame returns early, before anything is sent.
            VELMO_TRY(std::vector<uint8_t> frame,
                      build_modbus_rtu_frame(
                          ModbusRequest::write_single_register(address, values[0]), slave_id));
            return canfd.write_request(frame, slave_id);
        }
        case kFnWriteMultipleRegisters:
            // Multi-register writes go through CanFdContext's own request builder instead.
            return canfd.write_multiple_registers(slave_id, address, values);
        default:
            return Error("Unsupported Modbus Request type");
    }
}

}  // namespace velmo
