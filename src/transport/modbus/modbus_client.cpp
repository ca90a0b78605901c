/*
 * Turns Modbus faults and exception codes into short text. Protocol and transport faults show
 * their detail in brackets, exceptions show the name of their code, and a timeout shows a fixed
 * word.
 */
#include "transport/modbus/modbus_client.h"

#include <fmt/format.h>

namespace velmo {

std::string ModbusFault::describe() const {
    switch (kind) {
        case Kind::Protocol:
            return fmt::format("Protocol({})", detail);
        case Kind::Transport:
            return fmt::format("Transport({})", detail);
        case Kind::Exception:
            return modbus_exception_name(exception_code);
        case Kind::Timeout:
            return "Timeout";
    }
    // Reached only by a kind value outside the four listed, since every case returns.
    return "Transport()";
}

std::string modbus_exception_name(uint8_t code) {
    switch (code) {
        case 0x01:
            return "IllegalFunction";
        case 0x02:
            return "IllegalDataAddress";
        case 0x03:
            return "IllegalDataValue";
        case 0x04:
            return "ServerDeviceFailure";
        case 0x05:
            return "Acknowledge";
        case 0x06:
            return "ServerDeviceBusy";
        case 0x08:
            return "MemoryParityError";
        case 0x0A:
            return "GatewayPathUnavailable";
        case 0x0B:
            return "GatewayTargetDevice";
        // Other codes print as their number, so 7 gives Custom(7).
        default:
            return fmt::format("Custom({})", code);
    }
}

}  // namespace velmo
