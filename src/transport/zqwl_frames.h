// The byte protocol the ZQWL USB-to-CAN adapter speaks on its serial port.
//
// Data frame (both directions), N data bytes, N + 8 in all:
//   5A | aux0<<7 | N | flags | fd_id<<7 | id[30:24] | id[23:16] | id[15:8] | id[7:0] | data | A5
//   flags: bit 0 fd_marker, bit 1 flag_bit1, bit 2 extended, bits 3-4 aux bits 1-2, bit 6 flag_bit6
// Configuration frame (both directions), 22 bytes:
//   "I;" | function | 'W' or 'R' | 16 payload bytes | "E."
// Heartbeats (adapter only): 5A FF + 15 bytes, 5A FE + 30 bytes (quad-channel).
// A length byte of FE or FF therefore never starts a data frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace velmo {

inline constexpr const char* kZqwlTarget = "qz_velmo_sdk::can::zqwl";

inline constexpr uint8_t kZqwlHeader = 0x5A;
inline constexpr uint8_t kZqwlFooter = 0xA5;
inline constexpr size_t kZqwlFrameOverhead = 8;
inline constexpr size_t kZqwlMaxData = 64;  // what the encoder accepts (CAN FD's largest frame)
inline constexpr uint8_t kZqwlHeartbeat = 0xFF;
inline constexpr size_t kZqwlHeartbeatSize = 17;
inline constexpr uint8_t kZqwlQuadHeartbeat = 0xFE;
inline constexpr size_t kZqwlQuadHeartbeatSize = 32;
inline constexpr size_t kZqwlConfigSize = 22;
inline constexpr uint8_t kZqwlFuncConfigChannel = 0x42;
inline constexpr uint8_t kZqwlFuncStart = 0x44;

struct ZqwlCanFrame {
    std::vector<uint8_t> data;
    uint32_t can_id = 0;
    bool extended = false;
    bool flag_bit1 = false;
    bool id_fd_marker = false;
    bool flag_bit6 = false;
    bool fd_marker = false;
    uint8_t aux_bits = 0;  // 3 bits

    bool operator==(const ZqwlCanFrame&) const = default;
};

// A data frame as the library sends it: extended above the standard range, both
// CAN FD markers set for a CAN FD frame.
ZqwlCanFrame zqwl_data_frame(uint32_t can_id, std::vector<uint8_t> data, bool canfd);

struct ZqwlConfigFrame {
    bool is_write = true;
    uint8_t func_code = 0;
    std::array<uint8_t, 16> payload{};

    bool operator==(const ZqwlConfigFrame&) const = default;
};

// Every error of the adapter's driver and back end.
struct ZqwlError {
    struct InvalidFrameLength {
        size_t length;
    };
    struct InvalidFrameHeader {
        uint8_t found;
    };
    struct InvalidFrameFooter {
        uint8_t found;
    };
    struct InvalidFuncCode {
        uint8_t found;
    };
    struct IoError {
        std::string text;
    };
    struct Timeout {};
    struct DeviceNotOpen {};
    using Variant = std::variant<InvalidFrameLength, InvalidFrameHeader, InvalidFrameFooter,
                                 InvalidFuncCode, IoError, Timeout, DeviceNotOpen>;
    Variant v;

    std::string display() const;  // "Invalid frame header: 0x5B"
    std::string debug() const;    // InvalidFrameHeader(91)
    Error to_error() const { return Error(display()); }
    bool is_timeout() const { return std::holds_alternative<Timeout>(v); }
};

template <typename T>
using ZqwlResult = std::variant<T, ZqwlError>;

// The wire bytes of a data frame. More than kZqwlMaxData bytes are refused as
// InvalidFrameLength (the data length): the length field has 7 bits, and a
// longer payload would go out announcing another length.
ZqwlResult<std::vector<uint8_t>> encode_zqwl_frame(const ZqwlCanFrame& frame);
// Checks, in order: at least 8 bytes, header, the whole frame present, footer.
ZqwlResult<ZqwlCanFrame> decode_zqwl_frame(std::span<const uint8_t> bytes);

std::array<uint8_t, kZqwlConfigSize> encode_zqwl_config(const ZqwlConfigFrame& frame);
// The 22 bytes of a configuration frame whose "I;" and "E." were checked.
ZqwlResult<ZqwlConfigFrame> decode_zqwl_config(std::span<const uint8_t, kZqwlConfigSize> bytes);

// The two frames the library sends.
ZqwlConfigFrame zqwl_channel_config(uint8_t channel, uint8_t arbitration_code, uint8_t data_code);
ZqwlConfigFrame zqwl_start_config(bool can0, bool can1);

}  // namespace velmo
