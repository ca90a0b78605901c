// The body of a collector's worker thread: announce, then cycles until the
// running flag is clear, each doing its scheduled work, counting the outcome and
// waiting for its deadline; then the closing lines and statistics.
#pragma once

#include <cstdint>

#include "collector/collection_stats.h"
#include "collector/collection_steps.h"
#include "collector/collector_state.h"
#include "collector/schedule.h"

namespace velmo::collector {

inline constexpr uint64_t kStatsEveryCycles = 10000;

class CollectorLoop {
  public:
    explicit CollectorLoop(CollectorState& c);

    // The start and interval lines.
    void announce();
    // One cycle without its wait: the scheduled work, its accounting, the count,
    // and every 10000 cycles the statistics when asked for.
    void run_cycle();
    // The closing lines and the statistics (always).
    void finish();
    // announce, paced cycles while running, finish.
    void run();

    const CollectionStats& stats() const { return stats_; }
    uint64_t cycles() const { return k_; }
    const Intervals& intervals() const { return iv_; }

  private:
    Result<ReadTimes> perform(Work w);
    void account(Work w, const Result<ReadTimes>& r);
    void print_collection_stats();

    CollectorState& c_;
    Intervals iv_;
    uint64_t k_ = 0;
    CollectionStats stats_;
};

// The worker thread's loop: returns once it has seen the running flag clear.
void collector_loop(CollectorState& c);

}  // namespace velmo::collector
