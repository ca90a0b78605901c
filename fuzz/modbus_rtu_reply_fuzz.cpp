// A Modbus RTU reply as it comes off the serial line, checked against a request:
// the length decision on the first bytes, then the whole reply's validation.
// The first input byte picks the request, the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "transport/modbus/modbus_frame.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint16_t count = static_cast<uint16_t>(1 + (pick >> 2) % 125);
    const uint16_t values[] = {1, 2, 3};
    ModbusRequest request = ModbusRequest::read_holding_registers(1000, count);
    switch (pick & 3) {
        case 1:
            request = ModbusRequest::read_input_registers(2000, count);
            break;
        case 2:
            request = ModbusRequest::write_single_register(904, 1);
            break;
        case 3:
            request = ModbusRequest::write_multiple_registers(1010, values);
            break;
        default:
            break;
    }
    std::span<const uint8_t> reply(data + 1, size - 1);
    if (reply.size() >= kReplyHeadLength) {
        auto length = reply_frame_length(request, 1, reply.first(kReplyHeadLength));
        if (const size_t* n = std::get_if<size_t>(&length); n != nullptr && *n <= reply.size())
            (void)parse_modbus_rtu_reply(request, 1, reply.first(*n));
    }
    (void)parse_modbus_rtu_reply(request, 1, reply);
    return 0;
}
