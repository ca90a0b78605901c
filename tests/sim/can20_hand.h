// The CAN 2.0 side of one simulated hand: how it answers the command protocol's
// frames (identifier slave << 7 | command << 3 | target).
//
//   parameter read (10):  [address, value bytes...] with the same identifier;
//   parameter write (9):  stores the value, answers with the request's payload;
//                         a StoreAndReboot write restarts the hand (no answer),
//                         which then answers under a DeviceId written before;
//                         ResetSettings := 1 restores the default parameters;
//                         DefaultGesture := id runs (records) that gesture;
//   command read (5..8):  eight bytes of motor state, each one tenth of the
//                         hand's value: positions and states in bytes 2..7,
//                         speeds and currents in bytes 0..5;
//   multi-frame read (11): the firmware version (read type 1) or the serial
//                         number (2) in 8-byte chunks [type, last bit | length,
//                         up to 6 text bytes], one frame per chunk;
//   motion (1..4, 12):    moves the fingers (value byte times ten), no answer.
//
// The motor state is the one the register wire reads (sim/motion_model.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "sim/hand_profile.h"
#include "sim/register_bank.h"
#include "transport/can_registry.h"

namespace velmo::sim {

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

    std::atomic<uint8_t> slave_id_;
    HandProfile profile_;
    RegisterBank bank_;

    mutable std::mutex mu_;
    std::map<uint8_t, std::vector<uint8_t>> params_;
    size_t reboots_ = 0;
    std::vector<uint8_t> runs_;
};

}  // namespace velmo::sim
