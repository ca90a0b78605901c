// The CAN 2.0 side of one simulated hand: how it answers the command protocol's
// frames (identifier slave << 7 | command << 3 | target).
//
//   parameter read (10):  [address, value bytes...] with the same identifier;
//   parameter write (9):  stores the value, answers with the request's payload;
//                         a StoreAndReboot write restarts the hand (no answer),
//                         which then answers under a DeviceId written before
//                         (one above 15: under no identifier any more);
//                         ResetSettings := 1 restores the default parameters;
//                         DefaultGesture := id runs (records) that gesture;
//   command read (5..8):  eight bytes of motor state, each one tenth of the
//                         hand's value: positions and states in bytes 2..7,
//                         speeds and currents in bytes 0..5;
//   multi-frame read (11): the firmware version (read type 1) or the serial
//                         number (2) in 8-byte chunks [type, last bit | length,
//                         up to 6 text bytes], one frame per chunk;
//   motion (1..4, 12):    moves the fingers (value byte times ten), no answer.
//   touch read (13):      a first-generation touch hand (types 2, 4) answers
//                         [kind, 0 x 7] with numbered frames [total << 4 | seq,
//                         kind, 6 data bytes] of its status registers' values
//                         (sim/touch_model.h); a fresh sample with each thumb
//                         force request, the start of a status read.
//
// The motor state is the one the register wire reads (sim/motion_model.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/hand_profile.h"
#include "sim/register_bank.h"
#include "sim/touch_model.h"
#include "transport/can/can_registry.h"

namespace velmo::sim {

// How the touch-read replies misbehave.
struct TouchFrameKnobs {
    bool reorder = false;              // each run's frames in reverse order
    bool foreign_total = false;        // a frame of another total after each run
    bool drop_one = false;             // each run's last frame is lost
    std::optional<uint32_t> reply_id;  // the frames carry this identifier
};

// A touch parameter write the hand received: TouchCalibration 32, TouchSwitch 33, TouchReset 34.
struct TouchParamWrite {
    uint8_t target = 0;  // channel, 6 the whole hand
    uint8_t param = 0;
    uint8_t value = 0;
    bool operator==(const TouchParamWrite&) const = default;
};

class Can20Hand {
  public:
    // Slave ids 0..15 (the four bits of the identifier); others throw std::invalid_argument.
    Can20Hand(uint8_t slave_id, const HandProfile& profile);

    uint8_t slave_id() const { return slave_id_.load(); }
    const HandProfile& profile() const { return profile_; }
    RegisterBank& bank() { return bank_; }

    // A parameter's value bytes (empty: the hand does not know the address).
    std::vector<uint8_t> param(uint8_t address) const;
    void set_param(uint8_t address, std::vector<uint8_t> value);
    size_t reboots() const;
    std::vector<uint8_t> runs() const;  // gestures run, by id

    TouchSampler& touch() { return touch_; }
    void set_touch_knobs(TouchFrameKnobs knobs);
    std::vector<TouchParamWrite> touch_writes() const;

    // Whether a frame with this identifier is addressed to this hand.
    bool addressed(uint32_t can_id) const;
    // The frames the hand sends back for one frame addressed to it.
    std::vector<CanFrame> on_frame(uint32_t can_id, std::span<const uint8_t> data);

  private:
    std::vector<CanFrame> param_read(uint32_t can_id, std::span<const uint8_t> data) const;
    std::vector<CanFrame> param_write(uint32_t can_id, std::span<const uint8_t> data);
    std::vector<CanFrame> state_read(uint32_t can_id, uint8_t command) const;
    std::vector<CanFrame> multi_read(uint32_t can_id, std::span<const uint8_t> data) const;
    void motion(uint8_t command, uint8_t target, std::span<const uint8_t> data);
    std::vector<CanFrame> touch_read(uint32_t can_id, std::span<const uint8_t> data);

    std::atomic<uint8_t> slave_id_;
    HandProfile profile_;
    RegisterBank bank_;
    TouchSampler touch_;

    mutable std::mutex mu_;
    std::map<uint8_t, std::vector<uint8_t>> params_;
    size_t reboots_ = 0;
    TouchFrameKnobs touch_knobs_;
    std::vector<TouchParamWrite> touch_writes_;
    std::vector<uint8_t> runs_;
};

}  // namespace velmo::sim
