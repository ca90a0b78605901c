// The two 8-byte FoE access codes the hand expects before a firmware download,
// one per target. They are settings (VELMO_FOE_CONTROL_CODE,
// VELMO_FOE_WRIST_CODE: 16 hexadecimal digits each, read once) and never enter
// a log line or an error text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "runtime/result.h"

namespace velmo {

using FoeAccessCode = std::array<uint8_t, 8>;

// Defaults while the variables are unset: all zero.
inline constexpr const char* kFoeControlCodeVariable = "VELMO_FOE_CONTROL_CODE";
inline constexpr const char* kFoeWristCodeVariable = "VELMO_FOE_WRIST_CODE";

// 16 hexadecimal digits, the first two giving the first byte written; nothing
// otherwise. Null (unset) gives the default code.
std::optional<FoeAccessCode> parse_foe_access_code(const char* value);

// The code of the target byte (1 Wrist, anything else Control) from the
// settings; a malformed setting is an error naming the variable only.
Result<FoeAccessCode> foe_access_code(uint8_t foe_type);

}  // namespace velmo
