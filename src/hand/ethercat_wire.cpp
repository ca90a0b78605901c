/*
 * Runs hand operations over the EtherCAT bridge. Each read or finger command is posted for a
 * slave, which yields a ticket, and the caller then blocks on await_operation_result for that
 * ticket. The command builders fill one ECFingerCtrl with either its single-finger or its
 * multi-finger fields and set the entry count that run_pdo_write passes on with it.
 */
#include "hand/ethercat_wire.h"

#include <algorithm>

#include "runtime/log.h"

namespace velmo::hand {

namespace {

// Both position modes carry a second parameter, duration or speed, so their commands take one
// entry more.
bool position_mode(uint8_t mode) {
    return mode == ec::kModePositionDuration || mode == ec::kModePositionSpeed;
}

// Copies at most six values; a shorter span leaves the remaining fingers as the freshly built
// control holds them, and extra values are ignored.
void copy_six(std::span<const uint16_t> from, std::array<uint16_t, 6>& to) {
    std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

}  // namespace

Result<std::vector<uint8_t>> run_pdo_read(uint8_t slave_id, PdoRead read) {
    // The ticket stays 0 only for a read value outside the three enumerators.
    uint64_t ticket = 0;
    switch (read) {
        case PdoRead::MotorStatus:
            ticket = ec::request_motor_stat_read(slave_id);
            break;
        case PdoRead::TouchStatus:
            ticket = ec::request_touch_stat_read(slave_id);
            break;
        case PdoRead::TouchModulus:
            ticket = ec::request_touch_modulus_read(slave_id);
            break;
    }
    return ec::await_operation_result(slave_id, ticket);
}

Status run_pdo_write(uint8_t slave_id, const ec::ECFingerCtrl& ctrl, uint8_t expected_entries) {
    const uint64_t ticket = ec::request_motor_ctrl_param(slave_id, ctrl, expected_entries);
    Result<std::vector<uint8_t>> done = ec::await_operation_result(slave_id, ticket);
    // On success the loop's reply bytes are discarded; a write returns only its status.
    if (done) return {};
    // The motion exports drop this result: the log is the host's only trace of
    // a command the hand never received (replaced by another post, no loop, …).
    LOG_WARN(kEthercatApiTarget, "EtherCAT finger command to slave {} failed: {}; {}",
             slave_id, done.error().message(), ec::finger_ctrl_text(ctrl));
    return done.error();
}

FingerCommand single_finger_command(uint8_t mode, uint8_t finger_index, uint16_t param1,
                                    uint16_t param2) {
    FingerCommand c;
    c.ctrl.single_finger_ctrl_mode = mode;
    c.ctrl.single_finger_id = finger_index;
    c.ctrl.single_finger_param1 = param1;
    c.ctrl.single_finger_param2 = param2;
    // A position-with-speed command to one finger is sent with 4 entries, a speed command with 3.
    c.entries = position_mode(mode) ? 4 : 3;
    return c;
}

FingerCommand six_finger_command(uint8_t mode, std::span<const uint16_t> param1,
                                 std::span<const uint16_t> param2) {
    FingerCommand c;
    c.ctrl.multi_finger_ctrl_mode = mode;
    copy_six(param1, c.ctrl.multi_finger_param1);
    copy_six(param2, c.ctrl.multi_finger_param2);
    // One entry fewer than the single-finger form of the same mode, because no finger id is
    // carried.
    c.entries = position_mode(mode) ? 3 : 2;
    return c;
}

}  // namespace velmo::hand
