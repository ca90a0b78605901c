// Writing a whole frame to a serial port: the port must take some bytes within `progress` of
// each wait, or the write fails with "write zero" (a stalled line, a hand that holds the
// line's flow). Bytes already taken stay sent; nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "runtime/result.h"
#include "transport/serial/serial_port.h"

namespace velmo {

inline constexpr const char* kWriteZero = "write zero";

Status write_whole(SerialPort& port, std::span<const uint8_t> bytes,
                   std::chrono::milliseconds progress);

}  // namespace velmo
