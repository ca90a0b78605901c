// The motor-status export as end-to-end tests use it: the record freed by its
// own function, and the six finger positions of one read.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "qz_velmo_sdk.h"

namespace velmo::testing {

struct StatusFree {
    void operator()(CMotorStatusData* s) const { free_motor_status_data(s); }
};
using StatusPtr = std::unique_ptr<CMotorStatusData, StatusFree>;

inline std::array<uint16_t, 6> positions(DeviceHandler* h, uint8_t slave = 1) {
    StatusPtr s(velmo_get_motor_status(h, slave));
    if (!s) throw std::runtime_error("no status");
    std::array<uint16_t, 6> p;
    std::copy(std::begin(s->positions), std::end(s->positions), p.begin());
    return p;
}

}  // namespace velmo::testing
