// Identity reads for the device scanners and the serial port probe.
//
// Scanners try many rates and slave ids, so these reads are bounded by the
// caller's deadline and, where one register decides, go through the Modbus RTU
// client alone and log nothing when they fail:
//
//   get_sku_type_silent           does a hand answer at this slave id? (holding
//                                 901, one attempt of 100 ms, failures folded
//                                 into "Read failed (silent mode for scanning)")
//   get_device_info_within        the full device-information read, each
//                                 register attempt bounded by the deadline;
//                                 past it "deadline has elapsed", and what was
//                                 already stored in the slave's entry stays
//   probe_read_serial_number      the raw words of input 3010..3019 / 3000..3009
//   probe_read_firmware_version   from the slave the client addresses now, one
//                                 attempt until the deadline, no log
//
// None of them is reached from the C interface directly.
#pragma once

#include <cstdint>
#include <vector>

#include "device/device_context.h"
#include "hand/device_info.h"
#include "runtime/result.h"
#include "transport/modbus/modbus_client.h"

namespace velmo::hand {

// CAN 2.0 as get_sku_type; on the register wire the Modbus RTU client only
// ("Modbus RTU context is not initialized" without one, CAN FD included): the
// client is pointed at the slave when it addresses another one.
Result<SkuType> get_sku_type_silent(DeviceContext& ctx, uint8_t slave_id);

// get_device_info with every wait bounded by `deadline`.
Result<DeviceInfo> get_device_info_within(DeviceContext& ctx, uint8_t slave_id,
                                          Clock::time_point deadline);

// "Modbus context not available" without a Modbus RTU client; a transport
// failure or Modbus exception carries the client's description.
Result<std::vector<uint16_t>> probe_read_serial_number(DeviceContext& ctx,
                                                       Clock::time_point deadline);
Result<std::vector<uint16_t>> probe_read_firmware_version(DeviceContext& ctx,
                                                          Clock::time_point deadline);

}  // namespace velmo::hand
