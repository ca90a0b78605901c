// The bodies behind start_dfu and stop_dfu: which upgrade road a context takes,
// and the stop that marks a slave's upgrade aborted wherever it runs.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_context.h"
#include "firmware/dfu_session.h"
#include "runtime/result.h"

namespace velmo {

// Runs with the handle's lock held by the caller. A protobuf link takes the
// protobuf preamble and the first-generation flow's legacy route; hardware
// types 0 to 2 the first-generation flow's Modbus route; every other type the
// second-generation upgrade.
Status start_dfu_body(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                      uint64_t wait_seconds, DfuStateObserver state_fn,
                      DfuProgressObserver progress_fn);

// Takes the slave's session lock only, never its record's: it does not wait for
// a running upgrade, whose CAN loop or serial listener notices the stop.
void stop_dfu_body(uint8_t slave_id);

}  // namespace velmo
