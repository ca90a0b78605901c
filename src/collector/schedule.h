// The collector's timetable, without a clock: the period and read intervals a
// configuration gives, which work cycle k does, and the lines that announce them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "collector/collector_config.h"

namespace velmo::collector {

struct Intervals {
    std::chrono::microseconds period{0};  // 1 s / motor frequency, whole microseconds
    uint32_t touch = 0;                   // T: a tactile read every T cycles; 0 never
    uint32_t detailed = 0;                // D: a detailed read every D cycles (hybrid); 0 never
};

Intervals intervals_of(const CollectorConfig& config);

// What one cycle does. The detailed read alone is counted in the detailed stream
// when the collector also reads summaries on their own interval (D ≥ 1), in the
// touch stream otherwise.
enum class Work : uint8_t {
    Motor,
    Capacitive,       // motor status and touch status under one hold
    ArrayPressure,    // motor status and array-pressure sample under one hold
    Hybrid,           // motor status, pressure summary and detailed values under one hold
    Summary,          // motor status, then pressure summary
    Detailed,         // motor status, then detailed values; detailed stream
    DetailedAsTouch,  // the same, touch stream
};

// Cycle k's work (k counts the cycles before it).
Work work_for(TouchSensorType kind, const Intervals& iv, uint64_t k, bool has_summary_buffer);

// "Data collector started: { slave_id: 1, motor_frequency: 100 }"
std::string start_line(const CollectorConfig& config);
// "Collection intervals: Motor=10ms, …"
std::string intervals_line(const CollectorConfig& config, const Intervals& iv);

}  // namespace velmo::collector
