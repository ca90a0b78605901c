// The receive behaviour of each CAN adapter back end, as data for the receive
// engine (transport/can_receive_engine.h).
#pragma once

#include "transport/can/can_receive_engine.h"

namespace velmo {

// SocketCAN: reads wait in poll(); CAN 2.0 frames of other identifiers are
// dropped by the engine (the socket keeps no queue per identifier); 20 CAN FD
// attempts, also during a firmware upgrade.
extern const CanReceiveProfile kSocketCanReceive;
// ZQWL serial adapter: its reads filter by identifier from the adapter's
// queues; 200 CAN FD attempts during an upgrade; a CAN FD time-out empties the
// queues.
extern const CanReceiveProfile kZqwlReceive;
// USB CAN FD adapter: as ZQWL, with its own counts and pauses; the first CAN FD
// attempt reports a backlog of more than 10 queued frames.
extern const CanReceiveProfile kMorvaneReceive;

}  // namespace velmo
