// How CAN payloads appear in log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmo {

// A CAN payload as frame log lines print it ("{:02X?}"), except that the
// upgrade's start command (0xF1, seven bytes or more) shows its two guard-code
// bytes as "**": the code is a secret shared with the bootloader.
std::string can_payload_for_log(std::span<const uint8_t> data);

}  // namespace velmo
