// The raw response a host hands back through modbus_operation_complete for a
// request the library gave to its operation callback. The first input byte
// picks the request and the completion status, the rest is the response.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qz_velmo_sdk.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/modbus/modbus_over_callbacks.h"

using namespace velmo;

namespace {

std::span<const uint8_t> g_response;
int32_t g_status = 0;

int32_t complete_at_once(const uint8_t*, uint32_t, ModbusOperationComplete complete,
                         void* context) {
    complete(g_response.data(), static_cast<int32_t>(g_response.size()), g_status, context);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool installed = [] {
        set_modbus_operation_callback(&complete_at_once);
        return true;
    }();
    (void)installed;
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    g_response = std::span<const uint8_t>(data + 1, size - 1);
    g_status = (pick & 0x80) ? 1 : 0;
    const uint16_t count = static_cast<uint16_t>(1 + (pick >> 2) % 31);
    const uint16_t values[] = {5, 6, 7};
    ModbusRequest request = ModbusRequest::read_holding_registers(1000, count);
    if (pick & 1) request = ModbusRequest::read_input_registers(2000, count);
    if (pick & 2) request = ModbusRequest::write_multiple_registers(1010, values);
    auto frame = build_modbus_rtu_frame(request, 1);
    if (frame.ok()) (void)send_modbus_operation(std::move(frame).value());
    return 0;
}
