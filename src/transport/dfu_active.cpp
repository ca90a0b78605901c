/*
 * Defines DFU_ACTIVE, which starts cleared at program start.
 */
#include "transport/dfu_active.h"

namespace velmo {

std::atomic<bool> DFU_ACTIVE{false};

}  // namespace velmo
