// Opening and closing handles: the init family (no I/O on the link), the serial
// opens, and the three close exports.
#include <optional>

#include "device/enums.h"
#include "ethercat/ec_master.h"
#include "exports/c_strings.h"
#include "exports/export_frame.h"
#include "exports/handle_close.h"
#include "qz_velmo_sdk.h"
#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"

using namespace velmo;

namespace {

constexpr std::string_view kBaseTarget = "qz_velmo_sdk::modbus::modbus_c::connection_base";
constexpr std::string_view kAutodetectTarget =
    "qz_velmo_sdk::modbus::modbus_c::connection_autodetect";

// The init exports' shared path: build the context, then let `adjust` finish it
// (a refusal there drops the context, closing whatever it opened). A refusal is
// not logged here: a wrong protocol or slave id gives NULL and nothing else, and
// an EtherCAT master that cannot be opened says why at debug level where it is
// opened.
template <typename Adjust>
DeviceHandler* init_handle(uint8_t protocol, uint8_t id, Adjust&& adjust) {
    auto ctx = DeviceContext::create(protocol, id);
    if (!ctx) return nullptr;
    if (Status adjusted = adjust(*ctx); !adjusted) return nullptr;
    return cexp::make_handle(std::move(*ctx));
}

Status set_slave_hardware_type(DeviceContext& ctx, uint8_t slave_id, uint8_t c_hw_type) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    entry->hardware_type = static_cast<uint8_t>(hardware_type_from_c(c_hw_type));
    return {};
}

}  // namespace

VELMO_EXPORT DeviceHandler* init_device_handler(uint8_t protocol, uint8_t id) {
    return cexp::guarded<DeviceHandler*>(nullptr, [&] {
        return init_handle(protocol, id, [](DeviceContext&) { return Status{}; });
    });
}

VELMO_EXPORT DeviceHandler* init_device_handler_can(uint8_t protocol, uint8_t id,
                                                    uint32_t arb_baudrate, uint32_t data_baudrate) {
    return cexp::guarded<DeviceHandler*>(nullptr, [&] {
        return init_handle(protocol, id, [&](DeviceContext& ctx) {
            ctx.can_arb_baudrate = arb_baudrate;
            ctx.can_data_baudrate = data_baudrate;
            return Status{};
        });
    });
}

VELMO_EXPORT DeviceHandler* init_device_handler_can_with_hw_type(uint8_t protocol, uint8_t id,
                                                                 uint8_t slave_id,
                                                                 uint32_t arb_baudrate,
                                                                 uint32_t data_baudrate,
                                                                 uint8_t hw_type) {
    return cexp::guarded<DeviceHandler*>(nullptr, [&] {
        return init_handle(protocol, id, [&](DeviceContext& ctx) {
            ctx.can_arb_baudrate = arb_baudrate;
            ctx.can_data_baudrate = data_baudrate;
            return set_slave_hardware_type(ctx, slave_id, hw_type);
        });
    });
}

VELMO_EXPORT DeviceHandler* init_device_handler_with_hw_type(uint8_t protocol, uint8_t id,
                                                             uint8_t slave_id, uint8_t hw_type) {
    return cexp::guarded<DeviceHandler*>(nullptr, [&] {
        return init_handle(protocol, id, [&](DeviceContext& ctx) -> Status {
            VELMO_CHECK(set_slave_hardware_type(ctx, slave_id, hw_type));
            LOG_INFO(kBaseTarget,
                     "init_device_handler_with_hw_type: Set hw_type for "
                     "slave {}: {}",
                     slave_id, c_hardware_type_name(hw_type));
            return {};
        });
    });
}

VELMO_EXPORT DeviceHandler* modbus_open(const char* port, uint32_t baudrate) {
    return cexp::guarded<DeviceHandler*>(nullptr, [&]() -> DeviceHandler* {
        if (port == nullptr) return nullptr;
        std::string name = cexp::string_in(port);
        // A port that does not open gives NULL; the opening's own debug line, naming
        // the port and rate, is the only trace (unlike protobuf_open, which logs why).
        auto ctx = rt::block_on([&] { return DeviceContext::open(name, baudrate); });
        if (!ctx) return nullptr;
        return cexp::make_handle(std::move(*ctx));
    });
}

VELMO_EXPORT void modbus_close(DeviceHandler* handle) {
    cexp::guarded_void([&] {
        if (handle != nullptr) cexp::close_serial_handle(handle);
    });
}

VELMO_EXPORT DeviceHandler* protobuf_open(const char* port, uint8_t slave_id, uint32_t baudrate) {
    return cexp::guarded<DeviceHandler*>(nullptr, [&]() -> DeviceHandler* {
        if (port == nullptr) {
            LOG_ERROR(kBaseTarget, "Port name is null");
            return nullptr;
        }
        std::string name = cexp::string_in(port);
        uint32_t rate = baudrate == 0 ? 115200 : baudrate;
        auto ctx = rt::block_on([&] {
            return DeviceContext::open_protobuf_with_slave_and_baudrate(name, slave_id, rate);
        });
        if (!ctx) {
            LOG_ERROR(kBaseTarget, "Failed to open Protobuf port {}: {}", name,
                      ctx.error().message());
            return nullptr;
        }
        LOG_INFO(kBaseTarget, "Protobuf device opened: port={}, slave_id={}, baudrate={}", name,
                 slave_id, rate);
        return cexp::make_handle(std::move(*ctx));
    });
}

VELMO_EXPORT void protobuf_close(DeviceHandler* handle) {
    cexp::guarded_void([&] {
        if (handle != nullptr) cexp::close_serial_handle(handle);
    });
}

VELMO_EXPORT void close_device_handler(DeviceHandler* handle, uint8_t protocol) {
    cexp::guarded_void([&] {
        if (handle == nullptr) return;
        switch (static_cast<ProtocolType>(protocol)) {
            case ProtocolType::Can:
            case ProtocolType::CanFd:
                // No wait for the handle's turn: a long request (an upgrade) may hold
                // it, and what is queued still runs on its own reference. Whichever
                // adapter the handle used, all three back ends close; each waits only
                // for the CAN transactions in flight on it, when it is the active one.
                cexp::release_handle(handle);
                morvane_close();
                zqwl_close();
                socketcan_close();
                break;
            case ProtocolType::Modbus:
            case ProtocolType::Protobuf:
                cexp::close_serial_handle(handle);
                break;
            default:
                // An EtherCAT master, its loop and its waiting slave requests end
                // with the context, when its last reference goes.
                cexp::release_handle(handle);
                break;
        }
        LOG_DEBUG(kAutodetectTarget, "Device handler closed for protocol {}",
                  name_of(static_cast<ProtocolType>(protocol)));
    });
}
