/*
 * Builds and checks Modbus RTU frames for four register functions, on both sides of the link. A
 * master builds a request, sizes the reply from its first bytes with reply_frame_length, then
 * parses it. A slave sizes and decodes a request with request_frame_length and
 * parse_modbus_rtu_request, then answers with one of the three reply builders. Every reply parse
 * runs the same length, CRC and exception checks first. Register fields go high byte first, the
 * CRC goes low byte first, and its tables are built at compile time.
 */
#include "transport/modbus/modbus_frame.h"

#include <fmt/format.h>

#include <array>

namespace velmo {

namespace {

// The CRC is twenty lines; none of the libraries the build already uses
// (spdlog, fmt, libusb, libudev, nlohmann-json) exposes one, and libmodbus
// keeps its own private, so a table for the reflected polynomial lives here.
constexpr std::array<uint16_t, 256> make_crc_table() {
    // Each entry is the CRC register after byte i has been shifted through eight bits with the
    // reflected polynomial 0xA001; table[0] stays 0.
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// Eight bytes a step (slicing by eight): table k gives a byte's contribution
// with k bytes still behind it. A status reply's check costs about a third of
// the byte-at-a-time loop.
constexpr std::array<std::array<uint16_t, 256>, 8> make_sliced_crc_tables() {
    std::array<std::array<uint16_t, 256>, 8> tables{};
    tables[0] = kCrcTable;
    for (size_t k = 1; k < tables.size(); ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            // Table k is table k-1 with one more zero byte pushed through the byte-at-a-time step.
            // That is the contribution of a byte that has k bytes after it.
            tables[k][i] = static_cast<uint16_t>((prev >> 8) ^ kCrcTable[prev & 0xFF]);
        }
    return tables;
}

constexpr std::array<std::array<uint16_t, 256>, 8> kSlicedCrcTables = make_sliced_crc_tables();

// Big-endian, as Modbus register fields travel; only the CRC goes the other way.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

uint16_t get_u16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The last two bytes, read low byte first to match append_modbus_crc.
uint16_t received_crc(std::span<const uint8_t> frame) {
    return static_cast<uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
}

ModbusFault invalid(std::string what) {
    return ModbusFault::protocol("invalid reply: " + what);
}

// The register count a request's reply concerns: read count or written count.
size_t reply_register_count(const ModbusRequest& request) {
    // In this file it is used only to word the byte-count error message.
    switch (request.kind) {
        case ModbusRequest::Kind::ReadHoldingRegisters:
        case ModbusRequest::Kind::ReadInputRegisters:
            return request.count;
        case ModbusRequest::Kind::WriteSingleRegister:
            return 1;
        case ModbusRequest::Kind::WriteMultipleRegisters:
            return request.values.size();
    }
    return 0;
}

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
    const auto& t = kSlicedCrcTables;
    uint16_t crc = 0xFFFF;
    size_t i = 0;
    // Eight bytes per step. Only the first two overlap the 16-bit register, so b[0] and b[1] are
    // xored with its low and high byte, and the other six index their tables directly. b[0] uses
    // table 7 because seven bytes follow it.
    for (; i + 8 <= bytes.size(); i += 8) {
        const uint8_t* b = bytes.data() + i;
        crc =
            static_cast<uint16_t>(t[7][(crc ^ b[0]) & 0xFF] ^ t[6][(crc >> 8) ^ b[1]] ^ t[5][b[2]] ^
                                  t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    }
    // Leftover bytes, and the whole of any frame under eight bytes, go one at a time. A 13-byte
    // frame takes one sliced step and five single steps; an empty span returns the start value
    // 0xFFFF.
    for (; i < bytes.size(); ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

void append_modbus_crc(std::vector<uint8_t>& frame) {
    uint16_t crc = crc16_modbus(frame);
    // Low byte first, unlike the register fields.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool modbus_crc_ok(std::span<const uint8_t> frame) {
    // With fewer than two bytes there is no CRC to compare. With exactly two, they are compared
    // against the CRC of nothing.
    if (frame.size() < 2) return false;
    return crc16_modbus(frame.first(frame.size() - 2)) == received_crc(frame);
}

std::optional<uint8_t> modbus_function_code(ModbusRequest::Kind kind) {
    switch (kind) {
        case ModbusRequest::Kind::ReadHoldingRegisters:
            return kFnReadHoldingRegisters;
        case ModbusRequest::Kind::ReadInputRegisters:
            return kFnReadInputRegisters;
        case ModbusRequest::Kind::WriteSingleRegister:
            return kFnWriteSingleRegister;
        case ModbusRequest::Kind::WriteMultipleRegisters:
            return kFnWriteMultipleRegisters;
    }
    return std::nullopt;
}

Result<std::vector<uint8_t>> build_modbus_rtu_frame(const ModbusRequest& request,
                                                    uint8_t slave_id) {
    auto function = modbus_function_code(request.kind);
    if (!function) return Error("Unsupported Modbus Request type");

    std::vector<uint8_t> frame;
    // Reserves the exact final size. Reads and single writes take 8 bytes: id, function, two
    // 16-bit fields and the CRC. Multiple writes take 9 plus two per value, so 15 bytes for three
    // values.
    frame.reserve(request.kind == ModbusRequest::Kind::WriteMultipleRegisters
                      ? 9 + 2 * request.values.size()
                      : 8);
    frame.push_back(slave_id);
    frame.push_back(*function);
    put_u16(frame, request.address);
    switch (request.kind) {
        case ModbusRequest::Kind::ReadHoldingRegisters:
        case ModbusRequest::Kind::ReadInputRegisters:
            put_u16(frame, request.count);
            break;
        case ModbusRequest::Kind::WriteSingleRegister:
            put_u16(frame, request.value);
            break;
        case ModbusRequest::Kind::WriteMultipleRegisters: {
            auto n = static_cast<uint16_t>(request.values.size());
            put_u16(frame, n);
            // Three values give count 0x0003, byte count 6, then six data bytes.
            frame.push_back(static_cast<uint8_t>((2u * n) & 0xFF));
            for (uint16_t v : request.values) put_u16(frame, v);
            break;
        }
    }
    append_modbus_crc(frame);
    return frame;
}

std::array<uint8_t, 8> build_modbus_read_frame(uint8_t function, uint16_t address, uint16_t count,
                                               uint8_t slave_id) {
    // The same eight bytes build_modbus_rtu_frame makes for a read, without a heap vector; the CRC
    // covers the first six bytes.
    std::array<uint8_t, 8> frame = {slave_id,
                                    function,
                                    static_cast<uint8_t>(address >> 8),
                                    static_cast<uint8_t>(address & 0xFF),
                                    static_cast<uint8_t>(count >> 8),
                                    static_cast<uint8_t>(count & 0xFF),
                                    0,
                                    0};
    const uint16_t crc = crc16_modbus(std::span(frame).first(6));
    frame[6] = static_cast<uint8_t>(crc & 0xFF);
    frame[7] = static_cast<uint8_t>(crc >> 8);
    return frame;
}

size_t expected_reply_length(const ModbusRequest& request) {
    // A read reply is id, function, byte count, two bytes per register and the CRC, so 10
    // registers give 25 bytes. Write replies echo the address and the value or count in 8 bytes.
    return request.is_read() ? 5 + 2 * size_t{request.count} : 8;
}

// Gives the full length the reply will have, judged from its first bytes alone, or a fault as soon
// as those bytes show the reply does not belong to this request.
std::variant<size_t, ModbusFault> reply_frame_length(const ModbusRequest& request, uint8_t slave_id,
                                                     std::span<const uint8_t> head) {
    auto function = modbus_function_code(request.kind);
    if (!function) return ModbusFault::protocol("Unsupported Modbus Request type");
    if (head.size() < kReplyHeadLength) return invalid("too short");
    if (head[0] != slave_id)
        return invalid(fmt::format("slave id {} in the reply to slave {}", head[0], slave_id));
    // An exception reply is sized before the byte-count check, since its third byte is the
    // exception code, not a count.
    if (head[1] == (*function | kExceptionFlag)) return kExceptionReplyLength;
    if (head[1] != *function)
        return invalid(
            fmt::format("function {:#04x} in the reply to function {:#04x}", head[1], *function));
    // For a read of 4 registers head[2] must be 8, and the reply is then 13 bytes.
    if (request.is_read() && head[2] != 2 * request.count)
        return invalid(
            fmt::format("byte count {} for {} registers", head[2], reply_register_count(request)));
    return expected_reply_length(request);
}

namespace {

// The checks every reply passes before its body is read: length, CRC, exception.
std::optional<ModbusFault> check_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                                           std::span<const uint8_t> frame) {
    auto length = reply_frame_length(request, slave_id, frame);
    if (auto* fault = std::get_if<ModbusFault>(&length)) return *fault;
    size_t want = std::get<size_t>(length);
    // The length must be exact; trailing extra bytes are refused just like missing ones.
    if (frame.size() != want)
        return invalid(fmt::format("{} bytes where {} belong", frame.size(), want));
    // The CRC is checked before the exception flag, so a corrupt exception reply is reported as
    // invalid rather than as a device exception.
    if (!modbus_crc_ok(frame))
        return invalid(fmt::format("CRC {:04X}, computed {:04X}", received_crc(frame),
                                   crc16_modbus(frame.first(frame.size() - 2))));
    // frame[1] has already matched either the function or the function with the flag, so a set
    // flag means an exception whose code is frame[2].
    if ((frame[1] & kExceptionFlag) != 0) return ModbusFault::exception(frame[2]);
    return std::nullopt;
}

}  // namespace

std::optional<ModbusFault> parse_modbus_rtu_read_into(const ModbusRequest& request,
                                                      uint8_t slave_id,
                                                      std::span<const uint8_t> frame,
                                                      std::span<uint16_t> out) {
    if (auto fault = check_rtu_reply(request, slave_id, frame)) return fault;
    // Copies as many values as both the request and out allow. A shorter out drops the rest; a
    // longer one keeps its tail untouched.
    const size_t n = std::min<size_t>(request.count, out.size());
    for (size_t i = 0; i < n; ++i) out[i] = get_u16(frame, 3 + 2 * i);
    return std::nullopt;
}

RegistersOutcome parse_modbus_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                                        std::span<const uint8_t> frame) {
    if (auto fault = check_rtu_reply(request, slave_id, frame)) return *fault;

    switch (request.kind) {
        case ModbusRequest::Kind::ReadHoldingRegisters:
        case ModbusRequest::Kind::ReadInputRegisters: {
            std::vector<uint16_t> values(request.count);
            for (size_t i = 0; i < values.size(); ++i) values[i] = get_u16(frame, 3 + 2 * i);
            return values;
        }
        case ModbusRequest::Kind::WriteSingleRegister:
            // Write replies carry no data. They succeed with an empty list only when the echoed
            // address and value, or count, match the request.
            if (get_u16(frame, 2) != request.address || get_u16(frame, 4) != request.value)
                return invalid(fmt::format("echo of register {} value {} for register {} value {}",
                                           get_u16(frame, 2), get_u16(frame, 4), request.address,
                                           request.value));
            return std::vector<uint16_t>{};
        case ModbusRequest::Kind::WriteMultipleRegisters:
            if (get_u16(frame, 2) != request.address ||
                get_u16(frame, 4) != static_cast<uint16_t>(request.values.size()))
                return invalid(fmt::format("echo of register {} count {} for register {} count {}",
                                           get_u16(frame, 2), get_u16(frame, 4), request.address,
                                           request.values.size()));
            return std::vector<uint16_t>{};
    }
    return ModbusFault::protocol("Unsupported Modbus Request type");
}

// Size 0 means there are too few bytes to tell yet; nullopt means a function this code does not
// decode.
std::optional<size_t> request_frame_length(std::span<const uint8_t> head) {
    if (head.size() < 2) return size_t{0};
    switch (head[1]) {
        case kFnReadHoldingRegisters:
        case kFnReadInputRegisters:
        case kFnWriteSingleRegister:
            return size_t{8};
        case kFnWriteMultipleRegisters:
            if (head.size() < 7) return size_t{0};
            // The byte count at head[6] follows id, function, address and count, so a byte count
            // of 6 gives 15 bytes.
            return 9 + size_t{head[6]};
        default:
            return std::nullopt;
    }
}

Result<DecodedRequest> parse_modbus_rtu_request(std::span<const uint8_t> frame) {
    auto length = request_frame_length(frame);
    // Reached only with two or more bytes, since a shorter frame gets length 0, not nullopt.
    if (!length) return Error(fmt::format("unsupported function {:#04x}", frame[1]));
    if (*length == 0 || frame.size() != *length)
        return Error(fmt::format("request of {} bytes", frame.size()));
    if (!modbus_crc_ok(frame)) return Error("request CRC mismatch");

    DecodedRequest out;
    out.slave_id = frame[0];
    uint16_t address = get_u16(frame, 2);
    // The second field is the count for reads and multiple writes, and the value for a single
    // write.
    uint16_t field = get_u16(frame, 4);
    switch (frame[1]) {
        case kFnReadHoldingRegisters:
            out.request = ModbusRequest::read_holding_registers(address, field);
            break;
        case kFnReadInputRegisters:
            out.request = ModbusRequest::read_input_registers(address, field);
            break;
        case kFnWriteSingleRegister:
            out.request = ModbusRequest::write_single_register(address, field);
            break;
        default: {
            // The size is already fixed at 9 plus the byte count, so requiring the byte count to
            // be twice field keeps every value inside the frame, ahead of the CRC.
            if (frame[6] != 2 * size_t{field})
                return Error(fmt::format("byte count {} for {} registers", frame[6], field));
            std::vector<uint16_t> values(field);
            for (size_t i = 0; i < values.size(); ++i) values[i] = get_u16(frame, 7 + 2 * i);
            out.request = ModbusRequest::write_multiple_registers(address, values);
            break;
        }
    }
    return out;
}

std::vector<uint8_t> build_modbus_rtu_read_reply(uint8_t slave_id, uint8_t function,
                                                 std::span<const uint16_t> values) {
    std::vector<uint8_t> frame{slave_id, function, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) put_u16(frame, v);
    append_modbus_crc(frame);
    return frame;
}

std::vector<uint8_t> build_modbus_rtu_write_reply(uint8_t slave_id, const ModbusRequest& request) {
    // A kind without a function code yields function byte 0.
    std::vector<uint8_t> frame{slave_id, modbus_function_code(request.kind).value_or(0)};
    put_u16(frame, request.address);
    put_u16(frame, request.kind == ModbusRequest::Kind::WriteSingleRegister
                       ? request.value
                       : static_cast<uint16_t>(request.values.size()));
    append_modbus_crc(frame);
    return frame;
}

std::vector<uint8_t> build_modbus_rtu_exception_reply(uint8_t slave_id, uint8_t function,
                                                      uint8_t code) {
    // The function code with kExceptionFlag set, then the code, giving five bytes once the CRC is
    // added.
    std::vector<uint8_t> frame{slave_id, static_cast<uint8_t>(function | kExceptionFlag), code};
    append_modbus_crc(frame);
    return frame;
}

}  // namespace velmo
