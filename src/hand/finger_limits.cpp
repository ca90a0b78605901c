/*
 * Reads and writes per-finger limits and the hand's unit mode. Each FingerLimit row pairs log
 * names with a read base and a write address, so one getter and one setter serve all four limits.
 * The unit mode goes through the wire-neutral settings layer. On a write, the slave's entry keeps
 * a copy of the mode, and that copy changes only when the hand accepted the mode or reports it on
 * a read-back.
 */
#include "hand/finger_limits.h"

#include "hand/config_registers.h"
#include "hand/settings.h"
#include "hand/slave_rules.h"
#include "hand/wire.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace limit {
const FingerLimit kMinPosition{"get_finger_min_position", "set_finger_min_position", "position",
                               config_reg::kMinPositionRead, config_reg::kMinPositionWrite};
const FingerLimit kMaxPosition{"get_finger_max_position", "set_finger_max_position", "position",
                               config_reg::kMaxPositionRead, config_reg::kMaxPositionWrite};
const FingerLimit kMaxSpeed{"get_finger_max_speed", "set_finger_max_speed", "speed",
                            config_reg::kMaxSpeedRead, config_reg::kMaxSpeedWrite};
const FingerLimit kMaxCurrent{"get_finger_max_current", "set_finger_max_current", "current",
                              config_reg::kMaxCurrentRead, config_reg::kMaxCurrentWrite};
}  // namespace limit

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::motor_config";

}  // namespace

Result<uint16_t> get_finger_limit(DeviceContext& ctx, uint8_t slave_id, const FingerLimit& limit,
                                  uint8_t finger) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    // Used only to validate the finger; the read address adds the FingerId itself, so finger 1
    // reads read_base + 1.
    VELMO_TRY(size_t index, finger_index(finger));
    (void)index;
    LOG_DEBUG(kTarget, "{}: {}", limit.getter, static_cast<FingerId>(finger));
    return ctx.read_holding_register(slave_id, static_cast<uint16_t>(limit.read_base + finger));
}

Status set_finger_limit(DeviceContext& ctx, uint8_t slave_id, const FingerLimit& limit,
                        uint8_t finger, uint16_t value) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    VELMO_TRY(size_t index, finger_index(finger));
    LOG_DEBUG(kTarget, "{}: {}, {}: {}", limit.setter, static_cast<FingerId>(finger),
              limit.value_name, value);
    // The payload starts with the index finger_index returned, not the FingerId the read path
    // adds, followed by the value in the next register.
    const uint16_t pair[] = {static_cast<uint16_t>(index), value};
    return ctx.write_multiple_registers(slave_id, limit.write_address, pair, /*retry=*/true);
}

Result<FingerUnitMode> get_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint32_t mode, get_setting(ctx, slave_id, setting::kUnitMode));
    // Every value but 1, including 2 or more, reads as Normalized.
    return mode == 1 ? FingerUnitMode::Physical : FingerUnitMode::Normalized;
}

Status set_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id, uint8_t mode) {
    LOG_INFO(kTarget, "set_finger_unit_mode, slave_id: {}, mode: {}", slave_id,
             static_cast<FingerUnitMode>(mode));
    // Checked before the slave lookup, so an invalid mode is refused even for an invalid slave id.
    if (mode > 1) {
        LOG_WARN(kTarget, "set_finger_unit_mode: invalid mode {} (must be 0 or 1)", mode);
        return Error::format("set_finger_unit_mode: invalid mode {} (must be 0 or 1)", mode);
    }
    // Looked up before the write, so an unknown slave fails without anything being sent.
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    Status written = set_setting(ctx, slave_id, setting::kUnitMode, mode);
    if (written) {
        // The kept mode follows only a write that succeeded.
        entry->unit_mode = mode;
        return written;
    }
    // No wire at all: nothing reached the hand, the kept mode stays.
    if (!pick_wire(ctx, {Wire::EtherCat, Wire::Can, Wire::Registers})) return written;
    // The write may have landed (a reply lost, a time-out after the hand acted):
    // keep what the hand now says, or the old mode when it cannot be asked.
    Result<uint32_t> reported = get_setting(ctx, slave_id, setting::kUnitMode);
    // The reported value is stored as is, even outside 0 and 1; a failed read-back leaves the old
    // mode, and the write's error is returned either way.
    if (reported) entry->unit_mode = static_cast<uint8_t>(*reported);
    return written;
}

}  // namespace velmo::hand
