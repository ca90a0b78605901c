// Starting and stopping an EtherCAT master's process-data loop.
#include <algorithm>

#include "ethercat/ec_bridge.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_pdo_loop.h"
#include "runtime/log.h"

namespace velmo {

namespace {
constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";
constexpr std::string_view kPdoTarget = "qz_velmo_sdk::ethercat::ec_pdo";
// The bridge keys requests by the position's low byte; slave ids end at 247.
constexpr uint16_t kMaxPosition = 247;
}  // namespace

Status ECMaster::start_loop(std::vector<uint16_t> positions, const ec::LoopTiming& timing) {
    std::lock_guard lk(loop_mu_);
    if (timing.cycle_time_ns == 0) {
        LOG_ERROR(kMasterTarget, "EtherCAT loop not started: cycle time 0 gives no period");
        return Error("EtherCAT cycle time must be above 0");
    }
    if (auto it = std::find_if(positions.begin(), positions.end(),
                               [](uint16_t p) { return p > kMaxPosition; });
        it != positions.end()) {
        LOG_ERROR(kMasterTarget, "EtherCAT loop not started: slave position {} above {}", *it,
                  kMaxPosition);
        return Error::format("EtherCAT slave position {} above {}", *it, kMaxPosition);
    }
    if (loop_alive_->load()) {
        LOG_ERROR(kMasterTarget, "EtherCAT loop not started: a loop of this master is running");
        return Error("EtherCAT process-data loop is already running");
    }
    // Assigning a new thread to a still-joinable std::thread calls std::terminate, so a loop that
    // ended on its own must be joined before the next start.
    join_loop();  // a loop that ended by itself
    auto served = std::make_unique<ec::ServedPositions>(positions);
    ec::LoopParams params{master, loop_running, dc_initialized, std::move(positions),
                          timing, nullptr};
    // Both flags are set before the thread exists, so a stop that arrives during the loop's set-up
    // clears loop_running, and the run then sets nothing up.
    loop_alive_->store(true);
    loop_running->store(true);
    if (device_requests) device_requests->set_loop_cycle(timing.cycle_time_ns);
    // The thread owns copies of the shared pointers, so the master, flags and request runner stay
    // alive for as long as it runs.
    loop_thread_ = std::thread([params = std::move(params), alive = loop_alive_,
                                served = std::move(served), requests = device_requests]() mutable {
        if (Status r = ec::run_pdo_loop(params); !r) {
            LOG_ERROR(kPdoTarget, "EtherCAT process-data loop ended: {}", r.error().message());
            params.loop_running->store(false);
            // The master stays active: nothing serves the slave requests waiting for its cycles.
            if (requests)
                requests->runner().end_waits(
                    fmt::format("the process-data loop ended: {}", r.error().message()));
        }
        // The served positions are dropped before alive goes false, so a new start never overlaps
        // this run's registration.
        served.reset();  // waiters learn at once that nobody serves them now
        alive->store(false);
    });
    return {};
}

Status ECMaster::stop_loop() {
    // This runs before loop_mu_ is taken, so requests waiting for the loop's cycles end without
    // waiting behind the stop.
    end_requests_waiting_for_the_loop();
    std::lock_guard lk(loop_mu_);
    LOG_INFO(kMasterTarget, "Stopping EtherCAT loop...");
    // The flag is cleared before the master lock is taken: a loop that takes the lock after the
    // deactivation reads false and breaks without touching the master.
    loop_running->store(false);
    Status result;
    {
        auto guard = master->lock();
        LOG_INFO(kPdoTarget, "Stopping PDO loop...");
        result = guard.port().deactivate();
        if (result) LOG_INFO(kPdoTarget, "PDO loop stopped.");
    }
    if (device_requests) device_requests->set_loop_cycle(0);  // the master's own thread again
    join_loop();
    return result;
}

void ECMaster::join_loop() {
    // Joining the calling thread itself would throw std::system_error, so a call from the loop
    // thread skips the join.
    if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id())
        loop_thread_.join();
}

}  // namespace velmo
