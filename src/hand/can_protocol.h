// The CAN 2.0 command protocol of the hand.
//
// Every frame carries an 11-bit identifier built from the slave id, a command
// code and a target:
//
//   id = slave << 7 | command << 3 | target
//
// where the target is a finger index (0 thumb .. 5 pinky) for one-finger frames
// and 6 for whole-hand frames and for every exchange below. Only four bits of
// the slave id fit, so slave ids above 15 are refused rather than folded onto
// another hand (17 would otherwise address slave 1).
//
// The hand answers a request with a frame of the same identifier. Four
// exchanges read and write through that (one send, then one receive, never
// repeated): parameter read and write, command read, and the multi-frame read
// of a text, whose reply frames the CAN back end joins. Motion commands and the
// reboot frame are sent without awaiting a reply. The calling operation holds
// its handle for the whole exchange; on an adapter, the exchanges of all
// handles also run one at a time (transport/can20_exchange.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/enums.h"
#include "runtime/result.h"

namespace velmo::hand {

inline constexpr uint8_t kCanWholeHand = 6;    // target of whole-hand frames
inline constexpr uint8_t kCanMaxSlaveId = 15;  // four bits of the identifier
inline constexpr size_t kCanParamMaxData = 7;  // a parameter write's data bytes
inline constexpr size_t kCanFramePayload = 8;  // payload of every padded frame
inline constexpr size_t kMultiFrameChunk = 8;  // one reply frame of a multi-frame read
inline constexpr uint8_t kMultiFrameLastChunk = 0x80;
inline constexpr size_t kMultiFrameChunkData = 6;

// The identifier of a frame; slave ids above 15 and targets above 7 fail.
Result<uint32_t> can_identifier(uint8_t slave_id, CanCommand command, uint8_t target);

// A parameter address byte as a CanParam for log lines: the listed addresses
// stay, every other byte becomes Unknown.
CanParam can_param_from_byte(uint8_t address);

// Parameter read: the value bytes of the reply (without the echoed address; may
// be empty). Fails on no reply, on a reply under another identifier and on a
// reply for another address.
Result<std::vector<uint8_t>> get_can_params(uint8_t slave_id, CanParam address);

// Parameter write of at most 7 data bytes (padded with zero bytes to a frame
// of 8); succeeds on any reply with data under the request's identifier, whose
// content is not examined.
Status set_can_params(uint8_t slave_id, CanParam address, std::span<const uint8_t> data);
Status set_can_param_u8(uint8_t slave_id, CanParam address, uint8_t value);

// Command read (an empty request): the whole data of the reply frame.
Result<std::vector<uint8_t>> send_can_cmd(uint8_t slave_id, CanCommand command, uint8_t target);

// Multi-frame read of a text: sends the request, pauses 50 ms for the hand to
// queue its frames, receives the joined run and returns the chunks' data bytes.
// A run that ended without a chunk carrying the last-chunk flag gives the data
// of every chunk that came, with a warn line.
Result<std::vector<uint8_t>> get_can_multi_frames(uint8_t slave_id, MultiFrameReadType read_type);

// A joined multi-frame reply taken apart.
struct MultiFrameChunks {
    std::vector<uint8_t> data;  // the chunks' data bytes, in order
    size_t chunks = 0;          // chunks read, the last one included
    bool last_seen = false;     // a chunk carried the last-chunk flag
};

// The data bytes of a joined multi-frame reply (8-byte chunks: address, last
// bit and length, up to 6 data bytes), up to the chunk with the last bit or,
// without one, to the end of the reply.
Result<MultiFrameChunks> join_multi_frame_chunks(std::span<const uint8_t> reply);

// One command frame, no reply awaited (motion commands).
Status send_can_command(uint8_t slave_id, CanCommand command, uint8_t target,
                        std::vector<uint8_t> payload);

// The store-and-reboot frame: ParamConfig to the whole hand with exactly the two
// bytes [StoreAndReboot, 1]; no reply awaited.
Status send_can_reboot(uint8_t slave_id);

}  // namespace velmo::hand
