// The second-generation bootloader's command protocol: five commands, their
// serial frame (0xA5, device id, length, payload, 8-bit sum) and bare CAN
// payload, the decoding of the hand's responses, and the image checksum.
//
//   auto frame = dfu::build_dfu_get_info(1, kModbus);     // A5 01 01 F0 97
//   auto parsed = dfu::parse_dfu_serial_frame(received);  // response + bytes used
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace velmo::dfu {

enum class DfuCommand : uint8_t {
    GetDeviceInfo = 240,
    StartUpgrade = 241,
    TransferData = 242,
    TransferDone = 243,
    ExitUpgrade = 244,
};

inline constexpr uint8_t kSerialHeader = 0xA5;
// A serial frame states its payload length in one byte (1 to 255), so the longest frame, with
// the header, device id, length and sum, is 259 bytes: the receive buffer never has to hold
// more than one such frame still arriving.
inline constexpr size_t kMaxSerialPayload = 255;
inline constexpr size_t kMaxSerialFrame = kMaxSerialPayload + 4;
// The reason the library gives when it leaves the upgrade itself.
inline constexpr uint8_t kExitReasonUnknown = 4;
// Offsets and the image size travel as 24-bit fields.
inline constexpr uint32_t kMaxImageSize = (1u << 24) - 1;

// Link kinds are ProtocolType bytes: Can (2) and CanFd (3) carry bare payloads,
// every other kind the serial frame.
bool link_is_can(uint8_t link);
// Largest payload (command byte and data): 8 on CAN 2.0, else 64.
size_t max_payload(uint8_t link);
// Firmware bytes per transfer-data command: 4 on CAN 2.0, else 60.
size_t chunk_size(uint8_t link);

// The guard code the bootloader expects with the start command, from
// VELMO_DFU_GUARD_CODE (1 to 4 hexadecimal digits, optional 0x) read once;
// unset or malformed gives kDefaultGuardCode.
inline constexpr uint16_t kDefaultGuardCode = 0x5AA5;
inline constexpr const char* kGuardCodeVariable = "VELMO_DFU_GUARD_CODE";
std::optional<uint16_t> parse_guard_code(const char* value);
uint16_t guard_code();

struct DfuPacket {
    uint8_t command = 0;
    std::vector<uint8_t> data;
    size_t max_payload = 64;
    uint8_t link = 0;
};

// Both refuse a payload above the packet's maximum ("DATA length exceeds {} bytes").
Result<std::vector<uint8_t>> frame_dfu_serial(const DfuPacket& packet, uint8_t device_id);
Result<std::vector<uint8_t>> frame_dfu_can(const DfuPacket& packet);

// The builders: framed for `link`; on CAN the device id is not used.
std::vector<uint8_t> build_dfu_get_info(uint8_t device_id, uint8_t link);
std::vector<uint8_t> build_dfu_start_upgrade(uint8_t device_id, uint32_t image_size, uint8_t link);
// `data` longer than the link's chunk is cut to it.
std::vector<uint8_t> build_dfu_transfer_data(uint8_t device_id, uint32_t offset,
                                             std::span<const uint8_t> data, uint8_t link);
std::vector<uint8_t> build_dfu_transfer_done(uint8_t device_id, uint32_t checksum, uint8_t link);
std::vector<uint8_t> build_dfu_exit_upgrade(uint8_t device_id, uint8_t reason, uint8_t link);

// A copy of a command for log lines with the start command's guard bytes
// shown as "**" (the guard code is never logged).
std::string masked_hex_list(std::span<const uint8_t> bytes, bool serial_frame);

// --- Responses ---

struct DeviceInfoResponse {
    std::string firmware_version;
    std::string hardware_version;
};
struct StartUpgradeResponse {
    uint8_t status = 0;  // 0 success, 1 guard code refused, other failure
};
struct TransferDataResponse {
    uint32_t next_offset = 0;  // the offset the device wants next
};
struct TransferDoneResponse {
    uint8_t status = 0;  // 0 image accepted
};
struct ExitUpgradeResponse {
    uint8_t reason = 0;
};

struct DfuResponse {
    uint8_t device_id = 0;
    std::variant<DeviceInfoResponse, StartUpgradeResponse, TransferDataResponse,
                 TransferDoneResponse, ExitUpgradeResponse>
        body;
};

// The command byte a response answers (its first byte): 240 to 244.
uint8_t response_command(const DfuResponse& response);
// True for the five command bytes 240 to 244.
constexpr bool is_dfu_command_byte(uint8_t b) {
    return b >= static_cast<uint8_t>(DfuCommand::GetDeviceInfo) &&
           b <= static_cast<uint8_t>(DfuCommand::ExitUpgrade);
}
// GetDeviceInfo … ExitUpgrade; "Unknown" for any other byte.
const char* dfu_command_name(uint8_t command);

// Name of an exit reason: 1 to 4 named, any other InvalidReason.
const char* exit_reason_name(uint8_t reason);

// A response frame that could not be taken (yet).
struct DfuParseError {
    enum class Kind { NotEnoughData, InvalidFormat };
    Kind kind = Kind::NotEnoughData;
    size_t expected = 0;
    size_t actual = 0;
    std::string text;  // InvalidFormat only

    static DfuParseError not_enough_data(size_t expected, size_t actual);
    // "data too short: expected {}, got {}" / "invalid data format: {}"
    std::string to_string() const;
    // NotEnoughData { expected: 4, actual: 2 } / InvalidFormat("...")
    std::string debug() const;
};

// What parse_dfu_serial_frame gives: the response and the bytes its frame
// used, or a failure. A failure is either a frame still incomplete (`short_by`
// holds the NotEnoughData, the error carries its text) or any other error.
struct DfuFrameParse {
    std::optional<DfuResponse> response;
    size_t consumed = 0;
    std::optional<DfuParseError> incomplete;
    std::optional<Error> error;

    bool ok() const { return response.has_value(); }
    // The failure's debug form: the error's message with its causes.
    std::string error_debug() const;
};

// The frame at the start of `bytes`: a frame not yet whole is `incomplete` (the caller waits
// for more); bytes after the frame are not looked at.
DfuFrameParse parse_dfu_serial_frame(std::span<const uint8_t> bytes);
Result<DfuResponse> parse_dfu_response(uint8_t device_id, std::span<const uint8_t> payload);

// CRC-32/MPEG-2 over the image taken as little-endian 32-bit words, a short
// tail zero-extended at its high end.
uint32_t dfu_image_crc32(std::span<const uint8_t> image);

}  // namespace velmo::dfu
