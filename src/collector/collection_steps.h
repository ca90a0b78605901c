// The reads of one collector cycle. Each takes the device handle's turn once,
// makes its reads under it, releases it, and only then pushes what it read into
// the collector's buffers (buffer locks are leaves; the device turn is never held
// with one). Each returns the read times the loop adds to its statistics, or the
// error it counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "collector/collection_stats.h"
#include "collector/collector_state.h"
#include "qz_velmo_sdk.h"
#include "runtime/result.h"

namespace velmo::collector {

// The read times of one cycle. `motor` covers the wait for the device turn and
// the motor read (the whole step, push included, for the motor-only step);
// `tactile` the first tactile read; `detailed` the hybrid read's detailed values.
struct ReadTimes {
    Duration motor{0};
    Duration tactile{0};
    Duration detailed{0};
};

inline constexpr size_t kDetailedValues = 91;
inline constexpr size_t kFingerDetailedValues = 9;
inline constexpr size_t kPalmDetailedValues = 46;
inline constexpr size_t kSummaryValues = 6;

// The 91 detailed values as six records: five fingers of 9 values, then the palm's 46.
std::array<PressureDetailedItem, kPressureParts> split_detailed(
    std::span<const uint16_t, kDetailedValues> values);

// Motor status alone; "Collector stopped" when the flag is clear at its start,
// after the device turn, or after the read (the sample is then discarded).
Result<ReadTimes> collect_motor_status(CollectorState& c);
// Motor status, then the pressure summary or the detailed values, under one turn.
// A stop during the reads does not prevent the pushes.
Result<ReadTimes> collect_pressure_summary(CollectorState& c);
Result<ReadTimes> collect_pressure_detailed(CollectorState& c);

// The combined reads: motor status and the kind's tactile data under one turn.
Result<ReadTimes> read_capacitive(CollectorState& c);
Result<ReadTimes> read_array_pressure(CollectorState& c);
Result<ReadTimes> read_hybrid(CollectorState& c);

}  // namespace velmo::collector
