// The array-pressure hand's sleep switch (its sample read is in touch_reads.h).
// Register access only; any touch type is accepted.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "runtime/result.h"

namespace velmo::touch {

// Holding 8016 := 1 to sleep, 0 to wake (retrying write); logged once written.
Status set_array_pressure_sleep(DeviceContext& ctx, uint8_t slave_id, bool sleep);

}  // namespace velmo::touch
