/*
 * Encodes and decodes the adapter's two wire formats: variable-length data frames enclosed by
 * header and footer bytes, and fixed 22-byte configuration frames. It also builds the two
 * configuration frames and the data frames the library sends. ZqwlError's display gives each error
 * as a readable message with hex bytes, and debug gives it as the alternative's name with decimal
 * values. Every function here is a pure conversion between frame structs and bytes.
 */
#include "transport/zqwl_frames.h"

#include <fmt/format.h>

#include "runtime/fmt_helpers.h"

namespace velmo {

namespace {

// Merges several lambdas into one visitor for std::visit; the deduction guide lets Overloaded{...}
// take its types from the lambdas.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string ZqwlError::display() const {
    return std::visit(Overloaded{
                          [](const InvalidFrameLength& e) {
                              return fmt::format("Invalid frame length: {}", e.length);
                          },
                          [](const InvalidFrameHeader& e) {
                              // Found bytes are shown as two hex digits, for example 0x5B.
                              return fmt::format("Invalid frame header: 0x{:02X}", e.found);
                          },
                          [](const InvalidFrameFooter& e) {
                              return fmt::format("Invalid frame footer: 0x{:02X}", e.found);
                          },
                          [](const InvalidFuncCode& e) {
                              return fmt::format("Invalid function code: 0x{:02X}", e.found);
                          },
                          [](const IoError& e) { return fmt::format("IO error: {}", e.text); },
                          [](const Timeout&) { return std::string("Operation timeout"); },
                          [](const DeviceNotOpen&) { return std::string("Device not open"); },
                      },
                      v);
}

std::string ZqwlError::debug() const {
    return std::visit(
        Overloaded{
            [](const InvalidFrameLength& e) {
                return fmt::format("InvalidFrameLength({})", e.length);
            },
            [](const InvalidFrameHeader& e) {
                // The same byte is shown in decimal here, so 0x5B appears as 91.
                return fmt::format("InvalidFrameHeader({})", e.found);
            },
            [](const InvalidFrameFooter& e) {
                return fmt::format("InvalidFrameFooter({})", e.found);
            },
            [](const InvalidFuncCode& e) { return fmt::format("InvalidFuncCode({})", e.found); },
            [](const IoError& e) { return fmt::format("IoError({})", fmtx::debug_str(e.text)); },
            [](const Timeout&) { return std::string("Timeout"); },
            [](const DeviceNotOpen&) { return std::string("DeviceNotOpen"); },
        },
        v);
}

ZqwlResult<std::vector<uint8_t>> encode_zqwl_frame(const ZqwlCanFrame& f) {
    const size_t n = f.data.size();
    // The error carries the data length, and the check runs before any byte is written.
    if (n > kZqwlMaxData) return ZqwlError{ZqwlError::InvalidFrameLength{n}};
    std::vector<uint8_t> out;
    out.reserve(n + kZqwlFrameOverhead);
    out.push_back(kZqwlHeader);
    // The low 7 bits hold the length and bit 7 holds aux bit 0. For 8 bytes with aux_bits 5, this
    // byte is 0x88 and byte 2 gets (5>>1)&3 = 2 at bits 3-4, which is 0x10.
    out.push_back(static_cast<uint8_t>((n & 0x7F) | ((f.aux_bits & 1) << 7)));
    out.push_back(static_cast<uint8_t>((f.fd_marker ? 0x01 : 0) | (f.flag_bit1 ? 0x02 : 0) |
                                       (f.extended ? 0x04 : 0) | (((f.aux_bits >> 1) & 3) << 3) |
                                       (f.flag_bit6 ? 0x40 : 0)));
    // Only bits 24-30 of the identifier fit here; bit 7 carries id_fd_marker instead of identifier
    // bit 31. An identifier of 0x12345678 goes out as 12 34 56 78.
    out.push_back(static_cast<uint8_t>(((f.can_id >> 24) & 0x7F) | (f.id_fd_marker ? 0x80 : 0)));
    out.push_back(static_cast<uint8_t>(f.can_id >> 16));
    out.push_back(static_cast<uint8_t>(f.can_id >> 8));
    out.push_back(static_cast<uint8_t>(f.can_id));
    out.insert(out.end(), f.data.begin(), f.data.end());
    out.push_back(kZqwlFooter);
    return out;
}

ZqwlResult<ZqwlCanFrame> decode_zqwl_frame(std::span<const uint8_t> b) {
    const size_t len = b.size();
    if (len < kZqwlFrameOverhead) return ZqwlError{ZqwlError::InvalidFrameLength{len}};
    if (b[0] != kZqwlHeader) return ZqwlError{ZqwlError::InvalidFrameHeader{b[0]}};
    // The decoder takes any length up to 127 from the low 7 bits, which is more than the encoder's
    // 64.
    const size_t n = b[1] & 0x7F;
    // For N = 8 at least 16 bytes are needed; bytes after the footer are ignored.
    if (len < n + kZqwlFrameOverhead) return ZqwlError{ZqwlError::InvalidFrameLength{len}};
    if (b[7 + n] != kZqwlFooter) return ZqwlError{ZqwlError::InvalidFrameFooter{b[7 + n]}};
    ZqwlCanFrame f;
    // The inverse of the encoder: bit 7 of byte 1 becomes aux bit 0, and bits 3-4 of byte 2 become
    // aux bits 1-2.
    f.aux_bits = static_cast<uint8_t>((b[1] >> 7) | (((b[2] >> 3) & 3) << 1));
    f.fd_marker = (b[2] & 0x01) != 0;
    f.flag_bit1 = (b[2] & 0x02) != 0;
    f.extended = (b[2] & 0x04) != 0;
    f.flag_bit6 = (b[2] & 0x40) != 0;
    f.id_fd_marker = (b[3] & 0x80) != 0;
    f.can_id = static_cast<uint32_t>(b[3] & 0x7F) << 24 | static_cast<uint32_t>(b[4]) << 16 |
               static_cast<uint32_t>(b[5]) << 8 | b[6];
    f.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<ptrdiff_t>(n));
    return f;
}

std::array<uint8_t, kZqwlConfigSize> encode_zqwl_config(const ZqwlConfigFrame& f) {
    std::array<uint8_t, kZqwlConfigSize> out{};
    out[0] = 'I';
    out[1] = ';';
    out[2] = f.func_code;
    out[3] = f.is_write ? 'W' : 'R';
    // Payload bytes fill indices 4 to 19, between the fixed markers.
    std::copy(f.payload.begin(), f.payload.end(), out.begin() + 4);
    out[20] = 'E';
    out[21] = '.';
    return out;
}

ZqwlResult<ZqwlConfigFrame> decode_zqwl_config(std::span<const uint8_t, kZqwlConfigSize> b) {
    // Only function codes 0x40 to 0x44 are accepted; the "I;" and "E." markers are not checked
    // here.
    if (b[2] < 0x40 || b[2] > 0x44) return ZqwlError{ZqwlError::InvalidFuncCode{b[2]}};
    ZqwlConfigFrame f;
    f.func_code = b[2];
    // Any byte other than 'W' counts as a read.
    f.is_write = b[3] == 'W';
    std::copy(b.begin() + 4, b.begin() + 20, f.payload.begin());
    return f;
}

ZqwlConfigFrame zqwl_channel_config(uint8_t channel, uint8_t arbitration_code, uint8_t data_code) {
    ZqwlConfigFrame f;
    f.func_code = kZqwlFuncConfigChannel;
    f.payload[0] = channel;
    // Both codes share one byte and are combined with bitwise OR; every payload byte not set stays
    // zero.
    f.payload[2] = static_cast<uint8_t>(arbitration_code | data_code);
    return f;
}

ZqwlConfigFrame zqwl_start_config(bool can0, bool can1) {
    ZqwlConfigFrame f;
    f.func_code = kZqwlFuncStart;
    f.payload[0] = 1;
    // Bytes 2 and 3 enable CAN0 and CAN1.
    f.payload[2] = can0 ? 1 : 0;
    f.payload[3] = can1 ? 1 : 0;
    return f;
}

ZqwlCanFrame zqwl_data_frame(uint32_t can_id, std::vector<uint8_t> data, bool canfd) {
    ZqwlCanFrame f;
    f.can_id = can_id;
    f.data = std::move(data);
    // Identifier 0x7FF stays standard and 0x800 becomes extended.
    f.extended = can_id >= 0x800;
    f.fd_marker = canfd;
    f.id_fd_marker = canfd;
    return f;
}

}  // namespace velmo
