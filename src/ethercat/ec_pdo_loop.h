// The process-data loop: configures the listed slaves, activates the master and
// exchanges process data once per cycle on absolute deadlines, serving the
// bridge's requests in each cycle in which the bus is operational. A cycle that
// finds the master lock held (SDO access, a stop) is skipped; a cycle found
// later than the lateness limit is dropped rather than run late.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ethercat/ec_loop_clock.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_pdo_setup.h"
#include "runtime/result.h"

namespace velmo::ec {

// Late cycles in a row after which one warn line is written.
inline constexpr unsigned kLateCycleWarnCount = 100;

struct LoopParams {
    std::shared_ptr<EcMasterHandle> master;
    std::shared_ptr<std::atomic<bool>> loop_running;
    std::shared_ptr<std::atomic<bool>> dc_initialized;
    std::vector<uint16_t> positions;
    LoopTiming timing;
    LoopClock* clock = nullptr;  // null: the system clock
};

// Names of the set AL-state bits joined by "|", "UNKNOWN" when none is set.
std::string al_state_text(uint8_t al_states);
// max(cycle / 50, 500 µs).
uint64_t lateness_limit_ns(uint32_t cycle_time_ns);

// Runs set-up and cycles until `loop_running` reads false at a cycle's end. The
// starter sets `loop_running` before the run, so a stop arriving during set-up
// is never undone; a run that finds it false under the master lock sets nothing up.
// The caller registers the positions with the bridge (ServedPositions) for the run.
Status run_pdo_loop(const LoopParams& params);

// Distributed clocks. With an assign-activate word every cycle, after its
// receive, reads the reference clock's time, sets the application time and
// syncs the reference clock and then the slave clocks. The reference-clock
// sync of the first OP cycle sets that clock to the real-time clock instead,
// once for the life of the master (init_dc_sync). A master without a
// reference clock skips the rest of the step; the loop cycles on.
Result<ClockSync> init_dc_sync(EcMasterPort& port, std::optional<uint64_t> time_ns,
                               std::atomic<bool>& dc_initialized, LoopClock& clock);
// `op`: the bus is operational this cycle.
Result<ClockSync> dc_sync_cycle(EcMasterPort& port, uint64_t app_time_ns, bool op,
                                std::atomic<bool>& dc_initialized, LoopClock& clock);

}  // namespace velmo::ec
