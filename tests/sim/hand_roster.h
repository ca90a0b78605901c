// The hands on one simulated bus, by slave id. Tests add, replace and look up
// hands while the bus may be serving a request; the bus visits them under the
// roster's own lock, so a hand is never replaced while it answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "sim/hand_profile.h"

namespace velmo::sim {

template <typename Hand>
class HandRoster {
  public:
    // Adds (or replaces) the hand with this slave id; the reference stays valid
    // until the hand is replaced or the roster is destroyed.
    Hand& add(uint8_t slave_id, const HandProfile& profile) {
        auto hand = std::make_unique<Hand>(slave_id, profile);
        std::lock_guard lk(mu_);
        auto& slot = hands_[slave_id];
        slot = std::move(hand);
        return *slot;
    }

    // nullptr when no hand has this id.
    Hand* find(uint8_t slave_id) const {
        std::lock_guard lk(mu_);
        auto it = hands_.find(slave_id);
        return it == hands_.end() ? nullptr : it->second.get();
    }

    // Calls fn(slave_id, hand) for every hand, by rising slave id.
    template <typename Fn>
    void for_each(Fn&& fn) {
        std::lock_guard lk(mu_);
        for (auto& [id, hand] : hands_) fn(id, *hand);
    }

  private:
    mutable std::mutex mu_;
    std::map<uint8_t, std::unique_ptr<Hand>> hands_;
};

}  // namespace velmo::sim
