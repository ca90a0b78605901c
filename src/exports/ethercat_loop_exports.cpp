// The process-data loop's exports. Each runs under the handle's turn on the
// calling thread; neither reports an outcome, and neither logs a failure of its
// own: what the master and the loop log where they fail is all a host sees.
#include <vector>

#include "ethercat/ec_master.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

namespace {

// Slave positions 0 to 247: a longer list names some position twice.
constexpr int kMaxSlaveCount = 248;

// The host's positions, read only after its count passed the bound (a longer
// list is refused without a line, like every other failure of this export). A
// null or empty list is not refused here: the loop's set-up then fails at
// activation with nothing to map.
Result<std::vector<uint16_t>> positions_in(const uint16_t* slave_positions, int slave_count) {
    if (slave_count > kMaxSlaveCount)
        return Error::format("EtherCAT slave count {} above {}", slave_count, kMaxSlaveCount);
    std::vector<uint16_t> positions;
    if (slave_positions != nullptr && slave_count > 0)
        positions.assign(slave_positions, slave_positions + slave_count);
    return positions;
}

}  // namespace

VELMO_EXPORT void ethercat_start_loop(DeviceHandler* handle, const uint16_t* slave_positions,
                                      int slave_count, uint16_t assign_activate,
                                      uint32_t sync0_cycle_time, int32_t sync0_shift_time,
                                      uint32_t sync1_cycle_time, int32_t sync1_shift_time) {
    cexp::guarded_void([&] {
        if (handle == nullptr) return;
        const ec::LoopTiming timing{assign_activate, sync0_cycle_time, sync0_shift_time,
                                    sync1_cycle_time, sync1_shift_time};
        (void)cexp::run_blocking(handle, [&](DeviceContext& ctx) -> Status {
            VELMO_TRY(ECMaster * master, ethercat_master_of(ctx));
            VELMO_TRY(std::vector<uint16_t> positions, positions_in(slave_positions, slave_count));
            return master->start_loop(std::move(positions), timing);
        });
    });
}

VELMO_EXPORT void ethercat_stop_loop(DeviceHandler* handle) {
    cexp::guarded_void([&] {
        if (handle == nullptr) return;
        // A slave request of this handle waiting for the master holds the turn the
        // stop queues for: it ends now instead of at its timeout.
        end_ethercat_requests_waiting_for_the_loop(handle->inner->ctx);
        (void)cexp::run_blocking(handle, [](DeviceContext& ctx) -> Status {
            VELMO_TRY(ECMaster * master, ethercat_master_of(ctx));
            return master->stop_loop();
        });
    });
}
