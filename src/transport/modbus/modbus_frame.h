// Modbus RTU frames: the CRC, the request frames of the four register
// functions, and the checks a reply must pass. The serial client, the host
// operation callback, the CAN FD register transport and the simulated hand all
// frame and check with these, so every side of the wire agrees byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "runtime/result.h"
#include "transport/modbus/modbus_client.h"

namespace velmo {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR.
uint16_t crc16_modbus(std::span<const uint8_t> bytes);

// Appends the CRC of `frame` to it, low byte first.
void append_modbus_crc(std::vector<uint8_t>& frame);

// Whether the last two bytes are the CRC (low byte first) of the bytes before them.
bool modbus_crc_ok(std::span<const uint8_t> frame);

inline constexpr uint8_t kFnReadHoldingRegisters = 0x03;
inline constexpr uint8_t kFnReadInputRegisters = 0x04;
inline constexpr uint8_t kFnWriteSingleRegister = 0x06;
inline constexpr uint8_t kFnWriteMultipleRegisters = 0x10;
inline constexpr uint8_t kExceptionFlag = 0x80;

// Limits of one request: a reply frame of at most 256 bytes.
inline constexpr uint16_t kMaxReadRegisters = 125;
inline constexpr uint16_t kMaxWriteRegisters = 123;

// One register request, of one of four kinds.
struct ModbusRequest {
    enum class Kind : uint8_t {
        ReadHoldingRegisters,
        ReadInputRegisters,
        WriteSingleRegister,
        WriteMultipleRegisters,
    };

    Kind kind = Kind::ReadHoldingRegisters;
    uint16_t address = 0;
    uint16_t count = 0;            // reads
    uint16_t value = 0;            // WriteSingleRegister
    std::vector<uint16_t> values;  // WriteMultipleRegisters

    static ModbusRequest read_holding_registers(uint16_t address, uint16_t count) {
        return {Kind::ReadHoldingRegisters, address, count, 0, {}};
    }
    static ModbusRequest read_input_registers(uint16_t address, uint16_t count) {
        return {Kind::ReadInputRegisters, address, count, 0, {}};
    }
    static ModbusRequest write_single_register(uint16_t address, uint16_t value) {
        return {Kind::WriteSingleRegister, address, 0, value, {}};
    }
    static ModbusRequest write_multiple_registers(uint16_t address,
                                                  std::span<const uint16_t> values) {
        return {Kind::WriteMultipleRegisters, address, 0, 0, {values.begin(), values.end()}};
    }

    bool is_read() const {
        return kind == Kind::ReadHoldingRegisters || kind == Kind::ReadInputRegisters;
    }
};

// Function code of a request kind (0x03, 0x04, 0x06, 0x10); nullopt for none of them.
std::optional<uint8_t> modbus_function_code(ModbusRequest::Kind kind);

// The request frame: slave id, function, big-endian fields, CRC low byte first.
// A kind outside the four is refused with "Unsupported Modbus Request type".
// The number of values of a multiple write is written as 16 bits and its byte
// count as the low 8 bits of twice that; senders keep writes within
// kMaxWriteRegisters.
Result<std::vector<uint8_t>> build_modbus_rtu_frame(const ModbusRequest& request, uint8_t slave_id);

// A read request's eight bytes (slave id, function, address, count, CRC) with no
// heap list, for the reads of the control path; the same bytes as
// build_modbus_rtu_frame gives for that read.
std::array<uint8_t, 8> build_modbus_read_frame(uint8_t function, uint16_t address, uint16_t count,
                                               uint8_t slave_id);

// --- Replies, as the master checks them ---

// Bytes of a reply that tell its length: slave id, function, and the byte
// count or the exception code.
inline constexpr size_t kReplyHeadLength = 3;
// slave id, function | 0x80, exception code, CRC.
inline constexpr size_t kExceptionReplyLength = 5;

// Length of the normal reply to `request`: 5 + 2·count for reads, 8 for writes.
size_t expected_reply_length(const ModbusRequest& request);

// Length of the whole reply frame whose first kReplyHeadLength bytes are `head`,
// or the Protocol fault that makes them no reply to this request from this
// slave (another slave id, another function, a byte count that does not match).
std::variant<size_t, ModbusFault> reply_frame_length(const ModbusRequest& request, uint8_t slave_id,
                                                     std::span<const uint8_t> head);

// Checks a whole reply frame against its request: slave id, function, length,
// byte count, CRC, and for writes the echoed address and value or count.
// Yields the register values (empty for writes), the exception of an exception
// reply, or a Protocol fault that says what is wrong.
RegistersOutcome parse_modbus_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                                        std::span<const uint8_t> frame);
// The same checks for a read's reply, its registers decoded into `out` (at most
// out.size() of them) instead of a new list.
std::optional<ModbusFault> parse_modbus_rtu_read_into(const ModbusRequest& request,
                                                      uint8_t slave_id,
                                                      std::span<const uint8_t> frame,
                                                      std::span<uint16_t> out);

// --- Requests and replies, as a slave reads and writes them ---

// Length of the request frame that starts with `head`: 0 while too few bytes
// are there to tell, nullopt for a function other than the four.
std::optional<size_t> request_frame_length(std::span<const uint8_t> head);

struct DecodedRequest {
    uint8_t slave_id = 0;
    ModbusRequest request;
};

// Decodes one whole request frame (CRC checked). Errors name what is wrong.
Result<DecodedRequest> parse_modbus_rtu_request(std::span<const uint8_t> frame);

// Normal reply to a read: slave id, function, byte count, values, CRC.
std::vector<uint8_t> build_modbus_rtu_read_reply(uint8_t slave_id, uint8_t function,
                                                 std::span<const uint16_t> values);
// Normal reply to a write: the echo of address and value (0x06) or count (0x10).
std::vector<uint8_t> build_modbus_rtu_write_reply(uint8_t slave_id, const ModbusRequest& request);
// Exception reply: slave id, function | 0x80, code, CRC.
std::vector<uint8_t> build_modbus_rtu_exception_reply(uint8_t slave_id, uint8_t function,
                                                      uint8_t code);

}  // namespace velmo
