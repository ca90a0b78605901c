/*
 * A process-wide atomic count: raise adds one, lower subtracts one but stops at zero.
 */
#include "transport/can/dfu_active.h"

namespace velmo {

std::atomic<uint32_t> DFU_ACTIVE{0};

void dfu_active_raise() {
    DFU_ACTIVE.fetch_add(1);
}

void dfu_active_lower() {
    uint32_t n = DFU_ACTIVE.load();
    // A failed exchange reloads n, so a concurrent change is retried, not lost.
    while (n != 0 && !DFU_ACTIVE.compare_exchange_weak(n, n - 1)) {
    }
}

}  // namespace velmo
