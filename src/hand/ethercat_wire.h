// The EtherCAT wire of hand operations: a read or a finger command posted to
// the process-data bridge and awaited within its bound, and the finger
// commands each motion operation hands over (mode, values, entry count).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ethercat/ec_bridge.h"
#include "runtime/result.h"

namespace velmo::hand {

inline constexpr const char* kEthercatApiTarget = "qz_velmo_sdk::velmo::api::ethercat";

enum class PdoRead : uint8_t { MotorStatus, TouchStatus, TouchModulus };

// Posts the read for this slave position and waits for the loop's answer.
Result<std::vector<uint8_t>> run_pdo_read(uint8_t slave_id, PdoRead read);
// Posts the command and waits until the loop has written its entries.
Status run_pdo_write(uint8_t slave_id, const ec::ECFingerCtrl& ctrl, uint8_t expected_entries);

// A command to one finger (index 0..5): 4 entries for the position modes, else 3.
struct FingerCommand {
    ec::ECFingerCtrl ctrl;
    uint8_t entries = 0;
};
FingerCommand single_finger_command(uint8_t mode, uint8_t finger_index, uint16_t param1,
                                    uint16_t param2);
// A command to all six fingers: 3 entries for the position modes, else 2.
FingerCommand six_finger_command(uint8_t mode, std::span<const uint16_t> param1,
                                 std::span<const uint16_t> param2);

}  // namespace velmo::hand
