/*
 * Turns a collector configuration into a timetable with no clock in it. intervals_of derives the
 * cycle period from the motor frequency, and the tactile and detailed intervals as whole ratios of
 * frequencies. work_for then picks what cycle k reads from those intervals and the sensor kind.
 * start_line and intervals_line build the announcement lines. Nothing is kept between calls: each
 * result depends only on its arguments.
 */
#include "collector/schedule.h"

#include <fmt/format.h>

#include <vector>

namespace velmo::collector {

namespace {
// An interval of 0 is never due; interval 4 is due on k = 0, 4, 8, …, so cycle 0 always reads
// everything that has an interval.
bool due(uint32_t interval, uint64_t k) {
    return interval >= 1 && k % interval == 0;
}
}  // namespace

Intervals intervals_of(const CollectorConfig& c) {
    Intervals iv;
    // Truncating division to whole microseconds: 100 Hz gives 10000 µs, and 300 Hz gives 3333 µs.
    iv.period = std::chrono::microseconds(1'000'000 / c.motor_frequency);
    if (c.touch_sensor_type != TouchSensorType::None && c.touch_frequency != 0)
        iv.touch = c.motor_frequency / c.touch_frequency;
    if (c.touch_sensor_type == TouchSensorType::Pressure && c.detailed_frequency != 0)
        iv.detailed = c.motor_frequency / c.detailed_frequency;
    return iv;
}

Work work_for(TouchSensorType kind, const Intervals& iv, uint64_t k, bool has_summary_buffer) {
    const bool touch_due = due(iv.touch, k);
    switch (kind) {
        case TouchSensorType::Capacitive:
            return touch_due ? Work::Capacitive : Work::Motor;
        case TouchSensorType::ArrayPressure:
            return touch_due ? Work::ArrayPressure : Work::Motor;
        case TouchSensorType::Pressure:
            // With T = 2 and D = 5: k = 0 is Hybrid, k = 2 is Summary, k = 5 is Detailed, and k =
            // 10 is Hybrid again.
            if (iv.detailed >= 1) {
                const bool detailed_due = due(iv.detailed, k);
                if (touch_due) return detailed_due ? Work::Hybrid : Work::Summary;
                return detailed_due ? Work::Detailed : Work::Motor;
            }
            if (!touch_due) return Work::Motor;
            // With no detailed interval, a Pressure hand with no summary buffer makes its tactile
            // read a detailed one, counted in the touch stream.
            return has_summary_buffer ? Work::Summary : Work::DetailedAsTouch;
        // None and any other kind read motor status only, whatever the intervals.
        default:
            return Work::Motor;
    }
}

std::string start_line(const CollectorConfig& c) {
    std::vector<std::string> parts{fmt::format("slave_id: {}", c.slave_id),
                                   fmt::format("motor_frequency: {}", c.motor_frequency)};
    if (c.touch_frequency != 0)
        parts.push_back(fmt::format("touch_frequency: {}", c.touch_frequency));
    if (c.detailed_frequency != 0)
        parts.push_back(fmt::format("detailed_frequency: {}", c.detailed_frequency));
    if (c.touch_sensor_type != TouchSensorType::None)
        parts.push_back(fmt::format("touch_sensor_type: {}", name_of(c.touch_sensor_type)));
    // The doubled braces print literal braces around the joined parts.
    return fmt::format("Data collector started: {{ {} }}", fmt::join(parts, ", "));
}

std::string intervals_line(const CollectorConfig& c, const Intervals& iv) {
    // Whole milliseconds, truncated: 3333 µs shows as 3ms.
    const auto period_ms = iv.period.count() / 1000;
    // This is the same test that makes intervals_of's D at least 1, so the Hybrid wording appears
    // exactly when detailed reads are scheduled.
    if (c.touch_sensor_type == TouchSensorType::Pressure && c.detailed_frequency != 0 &&
        c.detailed_frequency <= c.motor_frequency)
        return fmt::format(
            "Collection intervals: Motor={}ms, Summary every {} motor collections, Detailed every "
            "{} motor collections (Hybrid mode)",
            period_ms, iv.touch, iv.detailed);
    if (iv.touch != 0)
        return fmt::format("Collection intervals: Motor={}ms, Touch every {} motor collections",
                           period_ms, iv.touch);
    return fmt::format("Collection intervals: Motor={}ms (motor only)", period_ms);
}

}  // namespace velmo::collector
