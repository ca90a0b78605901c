/*
 * Turns the counters of one collector run into per-stream average read times and a single log
 * line; the loop adds to the StreamStats fields and passes its cycle count to stats_line.
 */
#include "collector/collection_stats.h"

#include <fmt/format.h>

namespace velmo::collector {

uint64_t StreamStats::average_ms() const {
    if (success == 0) return 0;
    // Truncates to whole milliseconds before dividing, so 2.9 ms of total time counts as 2.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
    // Integer division also truncates: 10 ms over 3 successes gives 3.
    return static_cast<uint64_t>(ms) / success;
}

std::string stats_line(const CollectionStats& s, uint64_t cycles) {
    // In the long form the touch stream is printed under the label Summary.
    if (s.detailed.success != 0)
        return fmt::format(
            "Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Summary: "
            "success={}, errors={}, avg={}ms | Detailed: success={}, errors={}, avg={}ms",
            cycles, s.motor.success, s.motor.errors, s.motor.average_ms(), s.touch.success,
            s.touch.errors, s.touch.average_ms(), s.detailed.success, s.detailed.errors,
            s.detailed.average_ms());
    return fmt::format(
        "Collection Stats [Loop: {}] - Motor: success={}, errors={}, avg={}ms | Touch: success={}, "
        "errors={}, avg={}ms",
        cycles, s.motor.success, s.motor.errors, s.motor.average_ms(), s.touch.success,
        s.touch.errors, s.touch.average_ms());
}

}  // namespace velmo::collector
