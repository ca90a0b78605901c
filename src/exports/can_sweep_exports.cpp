// The CAN id sweep for the host: which of these ids answers on the CAN 2.0
// link already active (an adapter the host opened, else its CAN callbacks)?
// Opens nothing; runs on the calling thread.
#include <optional>
#include <vector>

#include "discovery/can_id_sweeps.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

using namespace velmo;

// The first id that answered, or 0 (also for every failure: a hand at id 0
// cannot be told from none).
VELMO_EXPORT uint8_t scan_can_devices(const uint8_t* ids, size_t count, uint64_t timeout_ms) {
    return cexp::guarded<uint8_t>(0, [&]() -> uint8_t {
        std::optional<std::vector<uint8_t>> candidates;
        if (ids != nullptr && count != 0) candidates.emplace(ids, ids + count);
        auto found = rt::block_on([&] { return discovery::scan_can_ids(candidates, timeout_ms); });
        return found.value_or(0);
    });
}
