// The two identity reads the serial port probe makes (raw input registers through the
// context's Modbus RTU client alone, one attempt, no log line) live with the other identity
// reads of the hand layer; the probe names them here.
#pragma once

#include "device/register_attempts.h"
#include "hand/identity_reads.h"

namespace velmo::discovery {

using hand::probe_read_firmware_version;
using hand::probe_read_serial_number;

// The error of a read whose caller's deadline passed before the reply came.
using regs::kDeadlineElapsed;

}  // namespace velmo::discovery
