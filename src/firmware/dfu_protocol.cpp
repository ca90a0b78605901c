/*
 * Builds and reads the bootloader's frames. On serial a frame is header, device id, length of
 * command plus data, command, data and an 8-bit sum of all earlier bytes; on CAN it is the command
 * byte followed by data. Builders pack big-endian fields, size chunks to the link and return an
 * empty vector if framing fails. Parsers check a serial frame, then decode the payload by its
 * first byte into one alternative of the response variant. The transfer-done checksum is a
 * table-driven CRC-32 over little-endian 32-bit words.
 */
#include "firmware/dfu_protocol.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "device/enums.h"
#include "runtime/fmt_helpers.h"

namespace velmo::dfu {

namespace {

// CAN 2.0 carries 8 bytes: command, 3-byte offset and 4 image bytes; other links carry 64, leaving
// 60 for image data.
constexpr size_t kCan20Payload = 8;
constexpr size_t kPayload = 64;
constexpr size_t kCan20Chunk = 4;
constexpr size_t kChunk = 60;
constexpr size_t kSerialOverhead = 4;  // header, id, length, sum
// Keeps the header's serial frame limit in step with the overhead counted here.
static_assert(kMaxSerialFrame == kMaxSerialPayload + kSerialOverhead);

constexpr bool is_can20(uint8_t link) {
    return link == static_cast<uint8_t>(ProtocolType::Can);
}

// Big-endian, low 24 bits only: 0x012345 becomes 01 23 45.
void put_u24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// An empty vector is what the exchange rule reads as no next command.
std::vector<uint8_t> build(uint8_t device_id, DfuCommand command, std::vector<uint8_t> data,
                           uint8_t link) {
    DfuPacket packet{static_cast<uint8_t>(command), std::move(data), max_payload(link), link};
    auto framed = link_is_can(link) ? frame_dfu_can(packet) : frame_dfu_serial(packet, device_id);
    // The builders size their data to the link; an over-long packet cannot come from here.
    return framed.ok() ? std::move(framed).value() : std::vector<uint8_t>{};
}

Status check_payload(const DfuPacket& packet) {
    // The 1 is the command byte, so CAN 2.0's 8-byte limit leaves 7 data bytes.
    if (1 + packet.data.size() > packet.max_payload)
        return Error::format("DATA length exceeds {} bytes", packet.max_payload);
    return {};
}

std::string version_text(std::span<const uint8_t> b) {
    // The caller guarantees three bytes; {1, 2, 10} reads as 1.2.10.
    return fmt::format("{}.{}.{}", b[0], b[1], b[2]);
}

const std::array<uint32_t, 256>& crc_table() {
    // Built once on first use, MSB first with polynomial 0x04C11DB7 and no reflection; entry i is
    // byte i run through eight shift steps.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// -1 marks any non-hex character, which parse_guard_code turns into nullopt.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool link_is_can(uint8_t link) {
    return link == static_cast<uint8_t>(ProtocolType::Can) ||
           link == static_cast<uint8_t>(ProtocolType::CanFd);
}

// Only CAN 2.0 is small; CAN FD and serial share the 64-byte payload and 60-byte chunk.
size_t max_payload(uint8_t link) {
    return is_can20(link) ? kCan20Payload : kPayload;
}

size_t chunk_size(uint8_t link) {
    return is_can20(link) ? kCan20Chunk : kChunk;
}

// Accepts an optional 0x or 0X and one to four hex digits: "0x1A2" gives 0x01A2, while "0x",
// "12345" or "1g" give nullopt.
std::optional<uint16_t> parse_guard_code(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view s(value);
    if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
    if (s.empty() || s.size() > 4) return std::nullopt;
    uint16_t code = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        code = static_cast<uint16_t>(code << 4 | d);
    }
    return code;
}

uint16_t guard_code() {
    // Read once per process; unset or unparsable falls back to the default code.
    static const uint16_t code =
        parse_guard_code(std::getenv(kGuardCodeVariable)).value_or(kDefaultGuardCode);
    return code;
}

// For empty data the frame is five bytes: header, id, 1, command, sum; the sum wraps mod 256 over
// every byte before it.
Result<std::vector<uint8_t>> frame_dfu_serial(const DfuPacket& packet, uint8_t device_id) {
    VELMO_CHECK(check_payload(packet));
    std::vector<uint8_t> out;
    out.reserve(packet.data.size() + 1 + kSerialOverhead);
    out.push_back(kSerialHeader);
    out.push_back(device_id);
    out.push_back(static_cast<uint8_t>(1 + packet.data.size()));
    out.push_back(packet.command);
    out.insert(out.end(), packet.data.begin(), packet.data.end());
    uint8_t sum = 0;
    for (uint8_t b : out) sum = static_cast<uint8_t>(sum + b);
    out.push_back(sum);
    return out;
}

// No header, address or checksum: just the command byte and its data.
Result<std::vector<uint8_t>> frame_dfu_can(const DfuPacket& packet) {
    VELMO_CHECK(check_payload(packet));
    std::vector<uint8_t> out;
    out.reserve(1 + packet.data.size());
    out.push_back(packet.command);
    out.insert(out.end(), packet.data.begin(), packet.data.end());
    return out;
}

std::vector<uint8_t> build_dfu_get_info(uint8_t device_id, uint8_t link) {
    return build(device_id, DfuCommand::GetDeviceInfo, {}, link);
}

std::vector<uint8_t> build_dfu_start_upgrade(uint8_t device_id, uint32_t image_size, uint8_t link) {
    std::vector<uint8_t> data;
    // Data is six bytes: image size (3, big-endian), guard code high then low, and the link's
    // payload size, so 1 + 6 = 7 still fits CAN 2.0.
    put_u24(data, image_size);
    const uint16_t code = guard_code();
    data.push_back(static_cast<uint8_t>(code >> 8));
    data.push_back(static_cast<uint8_t>(code));
    data.push_back(static_cast<uint8_t>(max_payload(link)));
    return build(device_id, DfuCommand::StartUpgrade, std::move(data), link);
}

std::vector<uint8_t> build_dfu_transfer_data(uint8_t device_id, uint32_t offset,
                                             std::span<const uint8_t> chunk, uint8_t link) {
    std::vector<uint8_t> data;
    // Clipping to the link's chunk keeps the packet within max_payload: a 100-byte span on CAN 2.0
    // sends 4 bytes.
    chunk = chunk.first(std::min(chunk.size(), chunk_size(link)));
    data.reserve(3 + chunk.size());
    put_u24(data, offset);
    data.insert(data.end(), chunk.begin(), chunk.end());
    return build(device_id, DfuCommand::TransferData, std::move(data), link);
}

std::vector<uint8_t> build_dfu_transfer_done(uint8_t device_id, uint32_t checksum, uint8_t link) {
    // The checksum goes most significant byte first.
    std::vector<uint8_t> data{static_cast<uint8_t>(checksum >> 24),
                              static_cast<uint8_t>(checksum >> 16),
                              static_cast<uint8_t>(checksum >> 8), static_cast<uint8_t>(checksum)};
    return build(device_id, DfuCommand::TransferDone, std::move(data), link);
}

std::vector<uint8_t> build_dfu_exit_upgrade(uint8_t device_id, uint8_t reason, uint8_t link) {
    return build(device_id, DfuCommand::ExitUpgrade, {reason}, link);
}

std::string masked_hex_list(std::span<const uint8_t> bytes, bool serial_frame) {
    // The guard code sits at payload bytes 4 and 5 of the start command.
    const size_t payload_at = serial_frame ? 3 : 0;
    // Both guard bytes must be present: in a serial frame the code sits at indices 7 and 8, so the
    // frame needs at least 9 bytes.
    const bool is_start = bytes.size() > payload_at + 5 &&
                          bytes[payload_at] == static_cast<uint8_t>(DfuCommand::StartUpgrade) &&
                          (!serial_frame || bytes[0] == kSerialHeader);
    return is_start ? fmtx::hex_list_masked(bytes, payload_at + 4, 2) : fmtx::hex_list(bytes);
}

const char* exit_reason_name(uint8_t reason) {
    switch (reason) {
        case 1:
            return "FirmwareVersionMismatch";
        case 2:
            return "HardwareVersionMismatch";
        case 3:
            return "FirmwareFileCorrupted";
        case 4:
            return "Unknown";
        default:
            return "InvalidReason";
    }
}

DfuParseError DfuParseError::not_enough_data(size_t expected, size_t actual) {
    DfuParseError e;
    e.kind = Kind::NotEnoughData;
    e.expected = expected;
    e.actual = actual;
    return e;
}

std::string DfuParseError::to_string() const {
    if (kind == Kind::NotEnoughData)
        return fmt::format("data too short: expected {}, got {}", expected, actual);
    return fmt::format("invalid data format: {}", text);
}

std::string DfuParseError::debug() const {
    if (kind == Kind::NotEnoughData)
        return fmt::format("NotEnoughData {{ expected: {}, actual: {} }}", expected, actual);
    return fmt::format("InvalidFormat({})", fmtx::debug_str(text));
}

std::string DfuFrameParse::error_debug() const {
    if (error) return error->chain();
    return {};
}

namespace {

DfuFrameParse failed(Error e) {
    DfuFrameParse p;
    p.error = std::move(e);
    return p;
}

// Sets both the structured shortfall and an error, so a caller can tell a frame still arriving
// from a bad one.
DfuFrameParse incomplete(size_t expected, size_t actual) {
    DfuFrameParse p;
    p.incomplete = DfuParseError::not_enough_data(expected, actual);
    p.error = Error(p.incomplete->to_string());
    return p;
}

}  // namespace

DfuFrameParse parse_dfu_serial_frame(std::span<const uint8_t> bytes) {
    // Fewer than four bytes cannot hold even an empty frame, so this is reported as incomplete.
    if (bytes.size() < kSerialOverhead) return incomplete(kSerialOverhead, bytes.size());
    if (bytes[0] != kSerialHeader)
        return failed(Error::format("Invalid response header: expected 0xA5, response: {}",
                                    fmtx::dec_list(bytes)));
    // The length byte counts command plus data: n = 4 needs 8 bytes in all.
    const size_t n = bytes[2];
    if (bytes.size() < n + kSerialOverhead) return incomplete(n + kSerialOverhead, bytes.size());
    uint8_t sum = 0;
    for (size_t i = 0; i < 3 + n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // The sum covers header, id, length and the n payload bytes, and sits right after them.
    if (sum != bytes[3 + n])
        return failed(Error::format("Invalid checksum: expected {}, got {}", sum, bytes[3 + n]));
    // A zero length passes the sum but holds no command.
    if (n == 0) return failed(Error("No data in response"));
    auto response = parse_dfu_response(bytes[1], bytes.subspan(3, n));
    if (!response.ok()) return failed(response.error());
    DfuFrameParse p;
    p.response = std::move(response).value();
    // consumed lets a caller drop exactly this frame and keep any bytes that follow.
    p.consumed = n + kSerialOverhead;
    return p;
}

// Minimum sizes include the command byte: info 7 (two 3-byte versions), transfer data 4 (3-byte
// offset), the others 2; extra bytes are ignored.
Result<DfuResponse> parse_dfu_response(uint8_t device_id, std::span<const uint8_t> p) {
    if (p.empty()) return Error("No data in response");
    DfuResponse r;
    r.device_id = device_id;
    switch (p[0]) {
        case static_cast<uint8_t>(DfuCommand::GetDeviceInfo):
            if (p.size() < 7) return Error("Invalid device info response");
            r.body =
                DeviceInfoResponse{version_text(p.subspan(1, 3)), version_text(p.subspan(4, 3))};
            return r;
        case static_cast<uint8_t>(DfuCommand::StartUpgrade):
            if (p.size() < 2) return Error("Invalid start upgrade response");
            r.body = StartUpgradeResponse{p[1]};
            return r;
        case static_cast<uint8_t>(DfuCommand::TransferData):
            if (p.size() < 4) return Error("Invalid transfer data response");
            // The next offset is big-endian: 00 01 2C gives 300.
            r.body = TransferDataResponse{uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]};
            return r;
        case static_cast<uint8_t>(DfuCommand::TransferDone):
            if (p.size() < 2) return Error("Invalid transfer done response");
            r.body = TransferDoneResponse{p[1]};
            return r;
        case static_cast<uint8_t>(DfuCommand::ExitUpgrade):
            if (p.size() < 2) return Error("Invalid exit upgrade response");
            r.body = ExitUpgradeResponse{p[1]};
            return r;
        default:
            return Error("Unknown command type");
    }
}

// Index k gives GetDeviceInfo's byte plus k, so the third alternative maps to the byte two above
// it.
uint8_t response_command(const DfuResponse& response) {
    // The variant's alternatives follow the command bytes in order.
    return static_cast<uint8_t>(static_cast<size_t>(DfuCommand::GetDeviceInfo) +
                                response.body.index());
}

const char* dfu_command_name(uint8_t command) {
    switch (command) {
        case static_cast<uint8_t>(DfuCommand::GetDeviceInfo):
            return "GetDeviceInfo";
        case static_cast<uint8_t>(DfuCommand::StartUpgrade):
            return "StartUpgrade";
        case static_cast<uint8_t>(DfuCommand::TransferData):
            return "TransferData";
        case static_cast<uint8_t>(DfuCommand::TransferDone):
            return "TransferDone";
        case static_cast<uint8_t>(DfuCommand::ExitUpgrade):
            return "ExitUpgrade";
        default:
            return "Unknown";
    }
}

// Reads the image as little-endian 32-bit words, zero-padding the last: 01 02 03 04 05 gives
// 0x04030201 then 0x00000005. Each word is XORed in and shifted through the table a byte at a
// time, starting from 0xFFFFFFFF with no final inversion.
uint32_t dfu_image_crc32(std::span<const uint8_t> image) {
    const auto& table = crc_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < image.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < image.size(); ++k)
            word |= uint32_t{image[i + k]} << (8 * k);
        crc ^= word;
        for (int k = 0; k < 4; ++k) crc = (crc << 8) ^ table[crc >> 24];
    }
    return crc;
}

}  // namespace velmo::dfu
