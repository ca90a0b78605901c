// Tactile data of a CAN 2.0 hand: one request per finger and data kind
// (command TouchSensorRead, target = the finger's channel, payload [kind, 0 x 7]),
// answered by a run of 8-byte frames:
//
//   byte 0: total << 4 | seq    byte 1: type (not examined)    bytes 2..7: data
//
// The receive call hands the run over as one byte string, frames in arrival
// order. The run is checked and joined (reassemble_can_touch_frames), and the
// joined force, proximity and status data of a finger become its item
// (parse_can_touch_channels). Nothing outlives one call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"
#include "touch/touch_reads.h"

namespace velmo::touch {

inline constexpr size_t kTouchFrameBytes = 8;
inline constexpr size_t kTouchFrameData = 6;

// One request and its joined reply. A reply under another identifier than the
// request's is an error: a host callback may hand over any frame, and another
// finger's data must never be taken for this one's.
Result<std::vector<uint8_t>> read_can_touch_frames(uint8_t slave_id, uint8_t channel, uint8_t kind);

// The data bytes of a received run, by these rules in order for frame i:
//   seq 1 after the first frame: a new run starts, what was joined is dropped;
//   a total other than the run's: the frame is skipped (it still counts in the
//     positions of the frames after it);
//   the first frame: starts the run with its total and seq;
//   otherwise the seq must be the run's start seq plus the frames since.
// The run must end with as many frames joined as its total.
Result<std::vector<uint8_t>> reassemble_can_touch_frames(std::span<const uint8_t> received);

// One finger's item from its three joined replies. Short data leave their
// fields 0 (never an error); a channel without sensors (ThumbAux, All,
// Reserved) fails with "Invalid channel: {}".
Result<TouchFingerItem> parse_can_touch_channels(uint8_t channel, std::span<const uint8_t> force,
                                                 std::span<const uint8_t> proximity,
                                                 std::span<const uint8_t> status);

}  // namespace velmo::touch
