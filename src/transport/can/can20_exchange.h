// Every CAN 2.0 request the library makes, and every frame it puts on the bus
// without awaiting a reply, go through here: this is the one place that takes
// the adapter's exchange turn.
//
// On an adapter (SocketCAN, ZQWL, the USB CAN FD adapter) the frames of all
// handles share one receive path, and a back end's receive may consume frames
// of other identifiers (SocketCAN drops them) while a request drops what could
// be taken for its answer; so the exchanges of all handles (a send and its
// receive) run one at a time, and a lone frame waits for the exchange in
// progress. Over the host's callbacks nothing is held: the host serves its own
// bus, and a host callback may itself make a blocking call that exchanges frames.
//
// A reply is taken only under the identifier awaited: a frame under another is
// an error of the exchange, never the answer to it. The wait for it is one
// receive of the back end (or one call of the host's receive callback), never
// cut short or drawn out by a caller's deadline (transport/can_deadline.h
// bounds the CAN FD exchanges only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/result.h"
#include "transport/can/can_registry.h"

namespace velmo {

struct Can20Request {
    uint8_t slave_id = 0;
    uint32_t can_id = 0;
    std::vector<uint8_t> payload;
    // The identifier the reply comes under (0: any, the firmware bootloader's).
    uint32_t reply_can_id = 0;
    // The receive hint: 1 one reply frame, 0 a run of frames.
    uint8_t receive_flag = 1;
    // Between the send and the receive: the hand queues a multi-frame reply meanwhile.
    std::chrono::milliseconds pause{0};
    // Frames the caller can tell are not its reply (another slave's traffic on a bus whose
    // reply identifier is not fixed): skipped, and the receive asked again until
    // `other_traffic_window` has passed since the send; then the empty frame.
    std::function<bool(const CanFrame&)> other_traffic{};
    std::chrono::milliseconds other_traffic_window{0};
};

// The send, then the receive, in the adapter's turn. The empty frame: nothing
// came in time.
Result<CanFrame> can20_exchange(Can20Request request);

// One frame that awaits no reply (motion commands, the reboot frame), in the
// same turn.
Status can20_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> payload);

}  // namespace velmo
