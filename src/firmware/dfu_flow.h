// The second-generation upgrade (hardware type 3 and above) over Modbus RTU,
// CAN FD or CAN 2.0: checks and loading, the start gate, EnterOta, then the
// serial road (the exchange goes on in a listener after the first command) or
// the CAN road (the whole exchange, one request and one reply at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "firmware/dfu_session.h"
#include "runtime/result.h"

namespace velmo {

Status start_dfu_tavo2(DeviceContext& ctx, uint8_t slave_id, const std::string& path,
                       DfuStateObserver state_fn, DfuProgressObserver progress_fn);

// The roads, after EnterOta; the session is Starting and guarded by the caller.
Status run_dfu_can_road(DeviceContext& ctx, DfuSession& session, uint8_t slave_id,
                        std::span<const uint8_t> image, uint8_t link);
Status run_dfu_serial_road(DeviceContext& ctx, const std::shared_ptr<DfuSession>& session,
                           uint8_t slave_id, std::vector<uint8_t> image, uint32_t baudrate);

// The hand's own serial rate in bit/s, for reopening the port after EnterOta:
// holding register 1001 as a rate code, 460800 when it cannot be read.
uint32_t dfu_device_serial_rate(DeviceContext& ctx, uint8_t slave_id);

}  // namespace velmo
