// The CAN id sweeps: does a hand answer at one of these slave ids on the CAN
// link that is active now (the adapter registered last, else the host's CAN
// callbacks)? A sweep opens nothing and never changes the route; it probes the
// ids one after another and ends at the first that answers. Every failed probe
// is logged and the sweep goes on: a sweep never fails as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/device_context.h"

namespace velmo::discovery {

inline constexpr uint64_t kDefaultSweepTimeoutMs = 300;

// CAN 2.0: reads the SkuType parameter of each id; any reply that echoes the
// parameter address is a hit (the value is not examined). Each probe is the
// back end's own receive wait for a parameter-read reply (SocketCAN and the
// ZQWL adapter two reads, the USB adapter eight; over the host's callbacks one
// call of its receive callback): `timeout_ms` never cuts it short nor draws it
// out, so 0 still probes fully. Ids above 15 have no identifier of their own
// and fail as probes. Default ids [1, 2].
std::optional<uint8_t> scan_can_ids(const std::optional<std::vector<uint8_t>>& ids,
                                    std::optional<uint64_t> timeout_ms);

// CAN FD: reads holding register 901 (the SKU) of each id through `ctx`, a CAN
// FD context with its master id set. Each probe's deadline bounds the exchange
// itself (transport/can_deadline.h): the wait for the bus, the drain of what an
// earlier probe left and the wait for the reply; a reply that comes later is
// drained by the next exchange. Default ids [0x7E, 0x7F].
bool scan_canfd_ids(DeviceContext& ctx, const std::optional<std::vector<uint8_t>>& ids,
                    std::optional<uint64_t> timeout_ms);

}  // namespace velmo::discovery
