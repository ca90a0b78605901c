// The configuration side of a simulated hand: the settings it starts with (and
// goes back to when reset), and what configuration writes do besides storing
// their values:
//
//   938/940/942/944 [finger index, value]  the limit lands in 946..969
//   1000 := id, then 1009 := 1             the reboot is counted and the hand
//                                          answers under the new id from then on
//   902 / 903 := the reset code            default gesture / default settings back
//   1098 := mode << 8 | id                 SetStart, rows to 1100, SetFinish store
//                                          an upload under its id; Run is recorded
//   986 := finger index                    the self check is recorded
//
// Registers by generation follow the hand's profile (first-generation pairs for
// hardware types below 3).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/hand_profile.h"
#include "sim/register_bank.h"

namespace velmo::sim::config {

// The hand's own record of configuration events.
struct ConfigState {
    uint8_t slave_id = 1;
    size_t reboots = 0;
    size_t gesture_resets = 0;
    size_t settings_resets = 0;
    std::map<uint8_t, std::vector<std::vector<uint16_t>>> actions;  // uploaded, by id
    std::vector<uint8_t> runs;                                      // action ids run
    std::vector<uint16_t> self_checks;                              // finger indexes
    // An upload between SetStart and SetFinish.
    std::optional<uint8_t> uploading;
    std::vector<std::vector<uint16_t>> rows;
};

// Default settings and identity-side registers of a hand.
void apply_defaults(RegisterBank& bank, const HandProfile& profile, uint8_t slave_id);

// A carried-out write of holding registers from `address`.
void apply_holding_write(RegisterBank& bank, const HandProfile& profile, ConfigState& state,
                         uint16_t address, std::span<const uint16_t> values);

// Default CAN 2.0 parameter values of a hand (address -> value bytes).
std::map<uint8_t, std::vector<uint8_t>> can_defaults(const HandProfile& profile, uint8_t slave_id);

}  // namespace velmo::sim::config
