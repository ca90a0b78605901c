// Success and error counts and read times of one collector run, in three
// streams: motor; touch (capacitive, array-pressure, summary reads, and the
// detailed reads of the detailed-only kind); detailed (the hybrid kind's own
// detailed reads).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmo::collector {

using Duration = std::chrono::nanoseconds;

struct StreamStats {
    uint64_t success = 0;
    uint64_t errors = 0;
    Duration total{0};  // grows by successful reads only

    void add(Duration d) {
        ++success;
        total += d;
    }
    // Average read time in whole milliseconds; 0 before the first success.
    uint64_t average_ms() const;
};

struct CollectionStats {
    StreamStats motor;
    StreamStats touch;
    StreamStats detailed;
};

// The statistics line after `cycles` cycles: the long form with the detailed
// stream once a detailed read has succeeded, the short form otherwise.
std::string stats_line(const CollectionStats& s, uint64_t cycles);

}  // namespace velmo::collector
