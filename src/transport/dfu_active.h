// How many second-generation firmware upgrades run now over a CAN link. Each
// upgrade adds one when it starts and takes its own one away when its session
// reaches Completed or Aborted, so one upgrade's end cannot cut the longer
// polls of another still running. The CAN FD receive handlers of the ZQWL and
// Morvane adapters read it once at the start of each receive and, while it is
// above zero, poll ten times as long for a reply. SocketCAN does not look at it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmo {

// Changed only through the two functions below (tests may store it directly).
extern std::atomic<uint32_t> DFU_ACTIVE;

// One upgrade more / one fewer; never goes below zero.
void dfu_active_raise();
void dfu_active_lower();

// Read attempts of one CAN FD receive of the ZQWL and Morvane adapters.
inline constexpr size_t kCanFdReceiveAttempts = 20;
inline constexpr size_t kCanFdReceiveAttemptsDuringUpgrade = 200;

// The attempts the next receive may make: one load of the count.
inline size_t canfd_receive_attempts() {
    return DFU_ACTIVE.load() != 0 ? kCanFdReceiveAttemptsDuringUpgrade : kCanFdReceiveAttempts;
}

}  // namespace velmo
