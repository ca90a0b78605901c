// How a Modbus RTU slave answers one request frame from its registers, as a pure
// function of the bytes (and the register bank it reads and writes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/register_bank.h"

namespace velmo::sim {

class ModbusRtuResponder {
  public:
    // The reply of slave `slave_id` to `frame`, or nullopt when a real slave
    // stays silent: a frame with a bad CRC, one addressed to another slave, or
    // a broadcast (slave 0; its writes are still carried out).
    //   0x03 / 0x04: the registers; 0x06 / 0x10: the echo, after writing;
    //   count 0 or above the limit (125 read, 123 write): IllegalDataValue;
    //   a range past register 65535: IllegalDataAddress;
    //   any other function: IllegalFunction.
    static std::optional<std::vector<uint8_t>> respond(std::span<const uint8_t> frame,
                                                       uint8_t slave_id, RegisterBank& bank);
};

}  // namespace velmo::sim
