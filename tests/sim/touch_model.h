// The tactile sensors of a simulated hand: the input-register blocks of its
// sensor kind, refilled with the next sample before every input read (so each
// read shows fresh values) unless a test pins them, and the same values as the
// CAN 2.0 touch frames of the first-generation advanced hand carry them.
//
//   types 2, 4:   first-generation status (4000..4067), raw data (4300..4393)
//   type 11:      second-generation status (4200..4229), single-finger blocks
//                 (4250..4279), raw data (4300..4359)
//   types 12..14: second-generation status and single-finger blocks, and
//                 12: pressure summary (6001..6006) and detail (6010..6100)
//                 13: force-3D summary (7100..7107), finger arrays (7200 + 100 f, 62 each)
//                 14: array-pressure status (8020, 8021) and data (8100..8124)
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sim/register_bank.h"

namespace velmo::sim {

class TouchSampler {
  public:
    explicit TouchSampler(uint8_t hardware_type) : hardware_type_(hardware_type) {}

    // Before an input read from `address`: lays the next sample into the bank
    // when a touch read starts there (not pinned). The rest of a read carried in
    // pieces (CAN FD chunks), and the array-pressure data read (8100) after its
    // status read (8020), see the sample their start laid. Hands without tactile
    // sensors are left alone.
    void refresh(RegisterBank& bank, uint16_t address);
    // Lays sample `n` into the bank.
    void fill(RegisterBank& bank, uint32_t n) const;

    // A pinned hand keeps the values it has (a test's own included).
    void pin(bool pinned) { pinned_ = pinned; }
    bool pinned() const { return pinned_; }
    // Samples laid so far by refresh.
    uint32_t samples() const { return samples_; }

  private:
    uint8_t hardware_type_;
    std::atomic<bool> pinned_{false};
    std::atomic<uint32_t> samples_{0};
};

// What a first-generation hand's CAN touch read answers for one channel
// (0 thumb, 2 index .. 5 pinky) and data kind (1 force, 2 proximity, 3 status),
// from its status registers: force 12 or 18 bytes, proximity 4 or 12, status 2,
// all little-endian. Empty for another channel or kind.
std::vector<uint8_t> can_touch_data(const RegisterBank& bank, uint8_t channel, uint8_t kind);

}  // namespace velmo::sim
