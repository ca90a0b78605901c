/*
 * Computes a Modbus RTU slave's reply to one request frame from a register bank. The frame is
 * checked for length, CRC and address, then parsed. Each request kind reads or writes the bank,
 * and the function returns a read reply, a write echo or an exception reply. Broadcasts carry out
 * their writes but never get a reply.
 */
#include "sim/modbus_rtu_responder.h"

#include "transport/modbus/modbus_frame.h"

namespace velmo::sim {

namespace {

constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalDataAddress = 0x02;
constexpr uint8_t kIllegalDataValue = 0x03;

}  // namespace

std::optional<std::vector<uint8_t>> ModbusRtuResponder::respond(std::span<const uint8_t> frame,
                                                                uint8_t slave_id,
                                                                RegisterBank& bank) {
    // Frames shorter than 4 bytes (address, function and two CRC bytes) or with a bad CRC get no
    // reply at all.
    if (frame.size() < 4 || !modbus_crc_ok(frame)) return std::nullopt;
    uint8_t target = frame[0];
    if (target != slave_id && target != 0) return std::nullopt;
    bool broadcast = target == 0;
    uint8_t function = frame[1];

    auto decoded = parse_modbus_rtu_request(frame);
    // If the frame cannot be parsed but request_frame_length knows its function, the reply is
    // IllegalDataValue. An unknown function code gets IllegalFunction instead.
    if (!decoded) {
        if (broadcast) return std::nullopt;
        bool known = request_frame_length(frame).has_value();
        return build_modbus_rtu_exception_reply(slave_id, function,
                                                known ? kIllegalDataValue : kIllegalFunction);
    }
    const ModbusRequest& req = decoded->request;
    // Builds an exception reply, or returns silence when the frame was a broadcast.
    auto exception = [&](uint8_t code) -> std::optional<std::vector<uint8_t>> {
        if (broadcast) return std::nullopt;
        return build_modbus_rtu_exception_reply(slave_id, function, code);
    };

    switch (req.kind) {
        case ModbusRequest::Kind::ReadHoldingRegisters:
        case ModbusRequest::Kind::ReadInputRegisters: {
            // A count of 0 or of 126 or more fails here as IllegalDataValue before the bank is
            // touched.
            if (req.count == 0 || req.count > kMaxReadRegisters)
                return exception(kIllegalDataValue);
            auto kind = req.kind == ModbusRequest::Kind::ReadHoldingRegisters
                            ? RegisterKind::Holding
                            : RegisterKind::Input;
            // The read fails when the range runs past the bank's last register, and that failure
            // becomes IllegalDataAddress.
            auto values = bank.read(kind, req.address, req.count);
            if (!values) return exception(kIllegalDataAddress);
            if (broadcast) return std::nullopt;
            return build_modbus_rtu_read_reply(slave_id, function, *values);
        }
        case ModbusRequest::Kind::WriteSingleRegister:
            // A single write covers one register, so no range check is needed.
            bank.set(RegisterKind::Holding, req.address, req.value);
            break;
        case ModbusRequest::Kind::WriteMultipleRegisters:
            if (req.values.empty() || req.values.size() > kMaxWriteRegisters)
                return exception(kIllegalDataValue);
            if (!bank.write(RegisterKind::Holding, req.address, req.values))
                return exception(kIllegalDataAddress);
            break;
    }
    // Writes have already reached the bank, so a broadcast is applied even though it gets no
    // reply.
    if (broadcast) return std::nullopt;
    return build_modbus_rtu_write_reply(slave_id, req);
}

}  // namespace velmo::sim
