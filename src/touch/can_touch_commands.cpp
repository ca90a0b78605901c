// The CAN 2.0 branches of set-up, calibration and reset: ParamConfig frames
// [parameter, value, 0 x 6] to the whole hand (target 6) or to each finger's
// channel, each answered by the hand before the next is sent.
#include "device/enums.h"
#include "hand/can_protocol.h"
#include "runtime/log.h"
#include "touch/touch_commands.h"
#include "touch/touch_layouts.h"
#include "touch/touch_rules.h"
#include "transport/can20_exchange.h"

namespace velmo::touch {

namespace {

constexpr uint8_t kReceiveOne = 1;

// How one branch behaves. A switch sends every finger its bit (so a finger
// whose bit is clear is switched off) and the whole hand 0 for no finger; a
// calibration or reset sends 1 to the fingers whose bit is set and nothing for
// no finger.
struct CanTouchBranch {
    const char* name;  // opens the no-response texts
    CanParam param;
    const char* log;  // "CAN touch sensor switch", ...
    bool switches;
};

constexpr CanTouchBranch kSwitch{"can_touch_sensor_switch", CanParam::TouchSwitch,
                                 "CAN touch sensor switch", true};
constexpr CanTouchBranch kCalibrate{"can_touch_sensor_calibrate", CanParam::TouchCalibration,
                                    "CAN touch sensor calibrate", false};
constexpr CanTouchBranch kReset{"can_touch_sensor_reset", CanParam::TouchReset,
                                "CAN touch sensor reset", false};

const char* on_off(uint8_t value) {
    return value != 0 ? "enabled" : "disabled";
}

// One frame and its answer; a frame without data is no answer.
Status exchange(const CanTouchBranch& branch, uint8_t slave_id, uint8_t target, uint8_t value,
                std::string_view who) {
    VELMO_TRY(uint32_t can_id, hand::can_identifier(slave_id, CanCommand::ParamConfig, target));
    std::vector<uint8_t> payload(hand::kCanFramePayload, 0);
    payload[0] = static_cast<uint8_t>(branch.param);
    payload[1] = value;
    VELMO_TRY(CanFrame reply,
              can20_exchange({slave_id, can_id, std::move(payload), can_id, kReceiveOne}));
    if (reply.data.empty())
        return Error::format("{}: no response for {}, can_id: {:X}", branch.name, who,
                             reply.can_id);
    return {};
}

Status run_branch(const CanTouchBranch& branch, uint8_t slave_id, uint8_t bits) {
    const uint8_t fingers = bits & kAllFingersMask;
    if (fingers == 0 && !branch.switches) return {};
    if (fingers == 0 || fingers == kAllFingersMask) {
        const uint8_t value = fingers == 0 ? 0 : 1;
        VELMO_CHECK(exchange(branch, slave_id, hand::kCanWholeHand, value, "All"));
        if (branch.switches)
            LOG_DEBUG(kTouchTarget, "{}: All fingers {}", branch.log, on_off(value));
        else
            LOG_DEBUG(kTouchTarget, "{}: All fingers", branch.log);
        return {};
    }
    for (size_t k = 0; k < kCanTouchFingers.size(); ++k) {
        const CanTouchFinger& finger = kCanTouchFingers[k];
        const auto value = static_cast<uint8_t>((bits >> k) & 1);
        if (!branch.switches && value == 0) continue;
        VELMO_CHECK(exchange(branch, slave_id, finger.channel, value, finger.name));
        if (branch.switches)
            LOG_DEBUG(kTouchTarget, "{}: {} {}", branch.log, finger.name, on_off(value));
        else
            LOG_DEBUG(kTouchTarget, "{}: {}", branch.log, finger.name);
    }
    return {};
}

}  // namespace

Status can_touch_sensor_switch(uint8_t slave_id, uint8_t bits) {
    return run_branch(kSwitch, slave_id, bits);
}

Status can_touch_sensor_calibrate(uint8_t slave_id, uint8_t bits) {
    return run_branch(kCalibrate, slave_id, bits);
}

Status can_touch_sensor_reset(uint8_t slave_id, uint8_t bits) {
    return run_branch(kReset, slave_id, bits);
}

}  // namespace velmo::touch
