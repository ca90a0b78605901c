// The two identity reads of the serial port probe: raw input registers through
// the context's Modbus RTU client alone (no CAN FD, no host callbacks), one
// attempt, no log line, addressed to whichever slave the client points at.
// The words come back undecoded; the probe turns them into text itself.
#pragma once

#include <chrono>

#include "device/device_context.h"
#include "transport/modbus_client.h"

namespace velmo::discovery {

inline constexpr uint16_t kSerialNumberInput = 3010;
inline constexpr uint16_t kFirmwareVersionInput = 3000;
inline constexpr uint16_t kIdentityTextRegisters = 10;

// The error of a read whose caller's deadline passed before the reply came.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

// "Modbus context not available" without a client; the client's description of
// a transport or protocol failure; "Modbus exception: <name>" for an exception
// reply; kDeadlineElapsed when `deadline` passes first.
Result<Registers> probe_read_serial_number(DeviceContext& ctx, Clock::time_point deadline);
Result<Registers> probe_read_firmware_version(DeviceContext& ctx, Clock::time_point deadline);

}  // namespace velmo::discovery
