// Firmware download over FoE: the firmware file, its FoE name, and the SDO
// writes and FoE write that hand it to the control or wrist board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ethercat/ec_master_port.h"
#include "ethercat/foe_access_codes.h"
#include "runtime/result.h"

namespace velmo {

using ec::kMaxFoeNameLength;
// Larger files are refused before anything is read into memory.
inline constexpr size_t kMaxFirmwareFileSize = size_t{64} << 20;

inline constexpr uint8_t kFoeTargetSubindex = 21;  // 0x8000:21, the FoeType byte
inline constexpr uint8_t kFoeCodeSubindex = 22;    // 0x8000:22, the 8-byte access code

// The whole file, read without blocking on whatever the path names: regular
// files only, at most kMaxFirmwareFileSize bytes.
Result<std::vector<uint8_t>> read_firmware_file(const std::string& path);

// The path's last component; none (".", "..", "/" or empty) is an error.
Result<std::string> foe_file_name(std::string_view path);

// 1 to `max_length` bytes, else "FoE name can have a maximum length of {}, '{}' has {}".
Status check_foe_name(std::string_view name, size_t max_length = kMaxFoeNameLength);

// The target byte to 0x8000:21, the access code to 0x8000:22, then the file
// over FoE. Called with the master lock held.
Status write_foe_firmware(ec::EcSlaveRequests& port, uint16_t position, uint8_t foe_type,
                          std::string_view file_name, std::span<const uint8_t> data,
                          const FoeAccessCode& code);

}  // namespace velmo
