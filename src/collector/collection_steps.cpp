#include "collector/collection_steps.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/log.h"

namespace velmo::collector {

namespace {

using Clock = std::chrono::steady_clock;

Duration since(Clock::time_point t) {
    return std::chrono::duration_cast<Duration>(Clock::now() - t);
}

void push_motor(CollectorState& c, hand::MotorStatusData sample) {
    c.buffers.motor->push(0, std::move(sample), c.max_motor_buffer_len);
}

// Six or more values: the first six, fingers then palm; fewer are dropped with a warning.
void push_summary(CollectorState& c, const std::vector<uint16_t>& values) {
    if (values.size() < kSummaryValues) {
        LOG_WARN(kCollectorTarget, "Modulus Summary data length incorrect: {}, expected 6",
                 values.size());
        return;
    }
    std::array<uint16_t, kPressureParts> parts;
    std::copy_n(values.begin(), kPressureParts, parts.begin());
    c.buffers.summary->push_each(parts, c.max_touch_buffer_len);
}

// Exactly 91 values, split per part; any other count is dropped with a warning.
void push_detailed(CollectorState& c, const std::vector<uint16_t>& values) {
    if (values.size() != kDetailedValues) {
        LOG_WARN(kCollectorTarget, "Modulus Detailed data length incorrect: {}, expected 91",
                 values.size());
        return;
    }
    c.buffers.detailed->push_each(
        split_detailed(std::span<const uint16_t, kDetailedValues>(values.data(), kDetailedValues)),
        c.max_touch_buffer_len);
}

void push_touch(CollectorState& c, std::vector<touch::TouchFingerItem>& items) {
    if (items.size() != kTouchFingers) {
        LOG_WARN(kCollectorTarget, "Touch data length incorrect: {}", items.size());
        return;
    }
    std::array<touch::TouchFingerItem, kTouchFingers> parts;
    std::move(items.begin(), items.end(), parts.begin());
    c.buffers.touch->push_each(std::move(parts), c.max_touch_buffer_len);
}

void push_array(CollectorState& c, touch::ArrayPressureTouchData& sample) {
    c.buffers.array->push(0, std::move(sample), c.max_touch_buffer_len);
}

// Motor status and one tactile read under one device turn. The motor sample is
// pushed once the turn is released, whatever the tactile read gave; a failed
// tactile read is the step's error, a tactile result is handed to `push`.
// The first half of every read with tactile data: the device turn and the motor
// status under it; the motor time includes the wait for the turn.
struct MotorUnderTurn {
    DeviceTurn turn;
    hand::MotorStatusData motor;
    ReadTimes times;
};

Result<MotorUnderTurn> motor_under_turn(CollectorState& c) {
    const auto t0 = Clock::now();
    VELMO_TRY(DeviceTurn turn, collector_lock_device(c));
    auto motor = c.reads.motor_status(turn.ctx(), c.config.slave_id);
    if (!motor) return motor.error();
    ReadTimes times;
    times.motor = since(t0);
    return MotorUnderTurn{std::move(turn), std::move(*motor), times};
}

template <typename Read, typename Push>
Result<ReadTimes> motor_and_tactile(CollectorState& c, Read read, Push push) {
    VELMO_TRY(MotorUnderTurn held, motor_under_turn(c));
    ReadTimes times = held.times;
    const auto t1 = Clock::now();
    auto tactile = read(held.turn.ctx(), c.config.slave_id);
    times.tactile = since(t1);
    held.turn.release();

    push_motor(c, std::move(held.motor));
    if (!tactile) return tactile.error();
    push(c, *tactile);
    return times;
}

}  // namespace

std::array<PressureDetailedItem, kPressureParts> split_detailed(
    std::span<const uint16_t, kDetailedValues> values) {
    std::array<PressureDetailedItem, kPressureParts> out{};
    for (size_t part = 0; part < kPressureParts; ++part) {
        const bool palm = part == kPressureParts - 1;
        const size_t first = part * kFingerDetailedValues;
        const size_t n = palm ? kPalmDetailedValues : kFingerDetailedValues;
        out[part].count = static_cast<uint8_t>(n);
        std::copy_n(values.begin() + first, n, out[part].values);
    }
    return out;
}

Result<ReadTimes> collect_motor_status(CollectorState& c) {
    const auto t0 = Clock::now();
    if (!c.running()) return stopped_error();
    VELMO_TRY(DeviceTurn turn, collector_lock_device(c));
    if (!c.running()) return stopped_error();
    auto motor = c.reads.motor_status(turn.ctx(), c.config.slave_id);
    turn.release();
    if (!motor) return motor.error();
    if (!c.running()) return stopped_error();  // the sample of a stopped collector is dropped
    push_motor(c, std::move(*motor));
    ReadTimes times;
    times.motor = since(t0);
    return times;
}

Result<ReadTimes> collect_pressure_summary(CollectorState& c) {
    return motor_and_tactile(c, c.reads.pressure_summary, push_summary);
}

Result<ReadTimes> collect_pressure_detailed(CollectorState& c) {
    return motor_and_tactile(c, c.reads.pressure_detailed, push_detailed);
}

Result<ReadTimes> read_capacitive(CollectorState& c) {
    return motor_and_tactile(c, c.reads.touch_status, push_touch);
}

Result<ReadTimes> read_array_pressure(CollectorState& c) {
    return motor_and_tactile(c, c.reads.array_pressure, push_array);
}

Result<ReadTimes> read_hybrid(CollectorState& c) {
    VELMO_TRY(MotorUnderTurn held, motor_under_turn(c));
    DeviceTurn& turn = held.turn;
    ReadTimes times = held.times;
    const auto t1 = Clock::now();
    auto summary = c.reads.pressure_summary(turn.ctx(), c.config.slave_id);
    times.tactile = since(t1);
    const auto t2 = Clock::now();
    auto detailed =
        c.reads.pressure_detailed(turn.ctx(), c.config.slave_id);  // also after a failed summary
    times.detailed = since(t2);
    turn.release();

    push_motor(c, std::move(held.motor));
    if (!summary) return summary.error();
    if (!detailed) return detailed.error();
    push_summary(c, *summary);
    push_detailed(c, *detailed);
    return times;
}

}  // namespace velmo::collector
