// Whether a second-generation firmware upgrade runs over a CAN or CAN FD link.
// The upgrade raises it when it starts on such a link and lowers it when any
// upgrade session reaches Completed or Aborted; the CAN FD receive handlers of
// the ZQWL and Morvane adapters read it once at the start of each receive and
// then poll ten times as long for a reply. SocketCAN does not look at it.
#pragma once

#include <atomic>
#include <cstddef>

namespace velmo {

// Written with atomic exchanges by the upgrade, read with plain atomic loads.
extern std::atomic<bool> DFU_ACTIVE;

// Read attempts of one CAN FD receive of the ZQWL and Morvane adapters.
inline constexpr size_t kCanFdReceiveAttempts = 20;
inline constexpr size_t kCanFdReceiveAttemptsDuringUpgrade = 200;

// The attempts the next receive may make: one load of the flag.
inline size_t canfd_receive_attempts() {
    return DFU_ACTIVE.load() ? kCanFdReceiveAttemptsDuringUpgrade : kCanFdReceiveAttempts;
}

}  // namespace velmo
