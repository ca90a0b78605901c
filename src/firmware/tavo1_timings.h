// The fixed pauses of a first-generation upgrade, in one place so tests can
// shorten them, and the one way the flow pauses: a wait that ends at once when
// the upgrade's token is cancelled (stop_dfu, or the exchange's own end).
#pragma once

#include <chrono>
#include <optional>

#include "runtime/cancellation.h"

namespace velmo {

struct Tavo1Timings {
    // One of the host's wait seconds (the Modbus route's wait, the re-open count).
    std::chrono::milliseconds wait_unit{1000};
    // Between two re-open attempts of the legacy route.
    std::chrono::milliseconds reopen_pause{200};
    // After the re-open, before the first trigger: the bootloader starts.
    std::chrono::milliseconds bootloader_wait{4000};
    // After each trigger/awaken attempt.
    std::chrono::milliseconds trigger_pause{1500};
    // After a frame written with serial_write_and_wait.
    std::chrono::milliseconds write_settle{50};
    // The exchange's pause before the firmware information and the first chunk.
    std::chrono::milliseconds exchange_pause{200};
    // The protobuf preamble's wait for the hand-information reply.
    std::chrono::milliseconds hand_info_wait{500};
};

Tavo1Timings tavo1_timings();
// nullopt: the fixed values again.
void set_tavo1_timings_for_tests(std::optional<Tavo1Timings> timings);

// Waits `duration`; false when `token` was or became cancelled first. Any
// length is safe: the wait is cut into poll()s that fit its int.
bool pause_unless_cancelled(const rt::CancellationToken& token, std::chrono::milliseconds duration);

// `count` of `unit`, saturating instead of overflowing.
std::chrono::milliseconds scaled_wait(uint64_t count, std::chrono::milliseconds unit);

}  // namespace velmo
