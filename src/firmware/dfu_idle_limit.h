// The inactivity limit of an upgrade: over serial (either generation) and over CAN 2.0 and
// CAN FD, an active upgrade whose transfer makes no progress for this long ends Aborted instead
// of blocking the slave's next start, or the caller of a CAN upgrade, for ever. Only progress
// resets it: a response that repeats the last one does not.
#pragma once

#include <chrono>
#include <optional>

namespace velmo {

// VELMO_DFU_IDLE_TIMEOUT_S: whole seconds, 0 for no limit; read once; unset or malformed
// gives 30.
inline constexpr const char* kDfuIdleTimeoutVariable = "VELMO_DFU_IDLE_TIMEOUT_S";
inline constexpr std::chrono::seconds kDefaultDfuIdleTimeout{30};
// What the error line says when the limit ends an upgrade, on every road.
inline constexpr const char* kDfuIdleAbortText =
    "No valid response from the device within the idle limit";

std::chrono::seconds parse_dfu_idle_timeout(const char* value);
std::chrono::milliseconds dfu_idle_timeout();
// Tests shorten the limit (nullopt: the setting again).
void set_dfu_idle_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace velmo
