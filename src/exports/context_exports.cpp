// Exports that only read or change the context behind a handle (no I/O); they
// still take the handle's turn, so they see the effect of every earlier request.
#include "device/enums.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"

using namespace velmo;

namespace {

constexpr std::string_view kSystemTarget = "qz_velmo_sdk::modbus::modbus_c::system";

// Runs a context reader as a blocking request; it cannot fail.
template <typename T, typename F>
T read_context(DeviceHandler* handle, T error_result, F&& reader) {
    // A null handle and any exception both give error_result.
    return cexp::guarded<T>(error_result, [&]() -> T {
        if (handle == nullptr) return error_result;
        return cexp::run_blocking(handle, [&](DeviceContext& ctx) { return reader(ctx); });
    });
}

// The CAN rates count only for plain CAN or when a CAN FD master id is set. Every other context
// reports 0 for both.
bool carries_can_rates(const DeviceContext& ctx) {
    return ctx.protocol_type == static_cast<uint8_t>(ProtocolType::Can) ||
           ctx.canfd_master_id.has_value();
}

}  // namespace

VELMO_EXPORT uint8_t velmo_get_protocol_type(DeviceHandler* handle) {
    // A null handle reads as 1 here, not 0.
    return read_context<uint8_t>(handle, 1, [](DeviceContext& ctx) { return ctx.protocol_type; });
}

VELMO_EXPORT char* velmo_get_port_name(DeviceHandler* handle) {
    return read_context<char*>(handle, nullptr, [](DeviceContext& ctx) -> char* {
        // An empty port name gives null rather than an empty string, so nothing needs freeing.
        if (ctx.port_name.empty()) return nullptr;
        return cexp::to_c_string(ctx.port_name);
    });
}

VELMO_EXPORT uint32_t velmo_get_baudrate(DeviceHandler* handle) {
    return read_context<uint32_t>(handle, 0, [](DeviceContext& ctx) -> uint32_t {
        // The serial rate is reported only when a Modbus client or a protobuf context exists.
        return (ctx.modbus_client || ctx.protobuf_ctx) ? ctx.serial_baudrate : 0;
    });
}

VELMO_EXPORT uint32_t velmo_get_can_arb_baudrate(DeviceHandler* handle) {
    return read_context<uint32_t>(handle, 0, [](DeviceContext& ctx) -> uint32_t {
        return carries_can_rates(ctx) ? ctx.can_arb_baudrate : 0;
    });
}

VELMO_EXPORT uint32_t velmo_get_can_data_baudrate(DeviceHandler* handle) {
    return read_context<uint32_t>(handle, 0, [](DeviceContext& ctx) -> uint32_t {
        return carries_can_rates(ctx) ? ctx.can_data_baudrate : 0;
    });
}

VELMO_EXPORT void velmo_set_hardware_type(DeviceHandler* handle, uint8_t slave_id,
                                          uint8_t hw_type) {
    // The int result is discarded. read_context is used so that the write takes the handle's turn
    // like every other request.
    read_context<int>(handle, 0, [&](DeviceContext& ctx) {
        auto entry = ctx.slave(slave_id);
        if (!entry) return 0;  // no table entry: nothing written, nothing logged
        HardwareType stored = hardware_type_from_c(hw_type);
        (*entry)->hardware_type = static_cast<uint8_t>(stored);
        // The log names the converted type, not the raw code the host passed.
        LOG_INFO(kSystemTarget, "Set hardware type for slave {}: {}", slave_id, name_of(stored));
        return 0;
    });
}
