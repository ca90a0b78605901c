// Raw register reads for the host: any run of holding or input registers of a
// hand, through the Modbus RTU client only, one quiet attempt. The host's buffer
// is written only when exactly the registers asked for came back.
#include <span>

#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

namespace cexp = velmo::cexp;

namespace {

// The registers go straight into the host's array: no list per call.
template <typename Read>
int32_t read_into(DeviceHandler* handle, uint16_t count, uint16_t* out, Read read) {
    return cexp::guarded(int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr || out == nullptr) return -1;
        std::span<uint16_t> into(out, count);
        auto done =
            cexp::run_blocking(handle, [&](velmo::DeviceContext& ctx) { return read(ctx, into); });
        return done.ok() ? 0 : -1;
    });
}

}  // namespace

VELMO_EXPORT int32_t velmo_read_holding_registers(DeviceHandler* handle, uint8_t slave_id,
                                                  uint16_t address, uint16_t count, uint16_t* out) {
    return read_into(handle, count, out, [=](velmo::DeviceContext& ctx, std::span<uint16_t> into) {
        return ctx.read_holding_registers_silent_into(slave_id, address, into);
    });
}

VELMO_EXPORT int32_t velmo_read_input_registers(DeviceHandler* handle, uint8_t slave_id,
                                                uint16_t address, uint16_t count, uint16_t* out) {
    return read_into(handle, count, out, [=](velmo::DeviceContext& ctx, std::span<uint16_t> into) {
        return ctx.read_input_registers_silent_into(slave_id, address, into);
    });
}
