// The simulated hands of a CAN bus at frame level: a frame put on the wire goes
// in, each frame the hands put back comes out, separately and in order. What
// carries the frames (the host's callbacks, a simulated SocketCAN interface, a
// simulated adapter) sits on top and decides how they queue and when they
// arrive; joining multi-frame replies is the library's job.
//
//   CanFdWire: each request frame carries one Modbus RTU request (its length in
//     the identifier's low byte); the hand addressed answers from its registers
//     with one Modbus RTU reply in one frame, identifier
//     slave << 16 | master << 8 | reply length, padded to the CAN FD length.
//   Can20Wire: the hands speak the CAN 2.0 command protocol (sim/can20_hand.h).
//
//   velmo::sim::CanFdWire wire;
//   wire.add_hand(1);
//   auto replies = wire.on_frame(0x010108, request);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/can20_hand.h"
#include "sim/hand_profile.h"
#include "sim/hand_roster.h"
#include "sim/sim_hand.h"
#include "transport/can/can_registry.h"

namespace velmo::sim {

// How a CAN FD bus misbehaves, on top of each hand's own HandBehaviour (whose
// `delay` is not modelled at frame level).
struct CanFdBusKnobs {
    bool silent = false;      // no hand hears any request (nothing is recorded)
    size_t stale_frames = 0;  // frames put back ahead of each reply: the previous reply
                              // of that hand, else a read reply of no registers
    size_t late_by = 0;       // (host-callback bus) the reply arrives only after this many
                              // receives came up empty
    std::optional<uint8_t> reply_slave_id;   // identifier of the reply: these slave bits
    std::optional<uint8_t> reply_master_id;  // and these master bits instead of the right ones
    bool bad_crc = false;                    // flip the low CRC byte of each Modbus reply
    bool pad_replies = true;                 // pad replies to the CAN FD frame length
    bool duplicate_replies = false;          // each reply twice, as a bus retransmits a frame after
                                             // an acknowledge or end-of-frame error
};

class CanFdWire {
  public:
    // Adds (or replaces) the hand with this slave id.
    SimHand& add_hand(uint8_t slave_id,
                      const HandProfile& profile = HandProfile::for_hardware_type(10));
    // nullptr when no hand has this id.
    SimHand* hand(uint8_t slave_id);

    void set_knobs(CanFdBusKnobs knobs);
    CanFdBusKnobs knobs() const;

    // The frames the hands put back for one request frame.
    std::vector<CanFrame> on_frame(uint32_t can_id, std::span<const uint8_t> data);
    // Request frames thrown away: bad CRC, or too short to be a request.
    size_t frames_dropped() const;

  private:
    CanFrame reply_frame(uint8_t slave_id, uint8_t master_id, std::vector<uint8_t> reply,
                         const CanFdBusKnobs& knobs) const;

    HandRoster<SimHand> hands_;
    mutable std::mutex mu_;
    CanFdBusKnobs knobs_;
    std::map<uint8_t, CanFrame> last_reply_;
    size_t frames_dropped_ = 0;
};

// How a CAN 2.0 bus misbehaves.
struct Can20BusKnobs {
    bool silent = false;                  // no hand answers (frames are still recorded)
    std::optional<uint8_t> echo_address;  // parameter replies carry this address byte
    std::optional<size_t> reply_length;   // every reply cut, or zero-filled, to this length
    bool no_last_chunk_flag = false;      // multi-frame replies never mark their last chunk
};

class Can20Wire {
  public:
    // Adds (or replaces) the hand with this slave id (0..15).
    Can20Hand& add_hand(uint8_t slave_id,
                        const HandProfile& profile = HandProfile::for_hardware_type(10));
    // nullptr when no hand has this id.
    Can20Hand* hand(uint8_t slave_id);

    void set_knobs(Can20BusKnobs knobs);
    Can20BusKnobs knobs() const;
    // Requests with this identifier are answered with these frames (each with
    // the request's identifier) instead of by the hands: numbered (class 13) or
    // block (class 11) replies of any shape. No frames: the hands answer again.
    void script_replies(uint32_t can_id, std::vector<std::vector<uint8_t>> payloads);

    // The frames the hands put back for one frame.
    std::vector<CanFrame> on_frame(uint32_t can_id, std::span<const uint8_t> data);

  private:
    HandRoster<Can20Hand> hands_;
    mutable std::mutex mu_;
    Can20BusKnobs knobs_;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> scripted_;
};

}  // namespace velmo::sim
