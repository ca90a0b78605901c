// Raw register reads for the host: any run of holding or input registers of a
// hand, through the Modbus RTU client only, one quiet attempt. The host's buffer
// is written only when exactly the registers asked for came back.
#include <algorithm>

#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

namespace cexp = velmo::cexp;

namespace {

template <typename Read>
int32_t read_into(DeviceHandler* handle, uint16_t count, uint16_t* out, Read read) {
    return cexp::guarded(int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr || out == nullptr) return -1;
        auto values = cexp::run_blocking(handle, read);
        if (!values.ok() || values->size() != count) return -1;
        std::copy(values->begin(), values->end(), out);
        return 0;
    });
}

}  // namespace

VELMO_EXPORT int32_t velmo_read_holding_registers(DeviceHandler* handle, uint8_t slave_id,
                                                  uint16_t address, uint16_t count, uint16_t* out) {
    return read_into(handle, count, out, [=](velmo::DeviceContext& ctx) {
        return ctx.read_holding_registers_silent(slave_id, address, count);
    });
}

VELMO_EXPORT int32_t velmo_read_input_registers(DeviceHandler* handle, uint8_t slave_id,
                                                uint16_t address, uint16_t count, uint16_t* out) {
    return read_into(handle, count, out, [=](velmo::DeviceContext& ctx) {
        return ctx.read_input_registers_silent(slave_id, address, count);
    });
}
