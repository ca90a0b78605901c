// Constructors of DeviceContext and its link-level operations (set_slave, close).
#include <fmt/format.h>

#include "device/device_context.h"
#include "device/enums.h"
#include "device/link_objects.h"
#include "ethercat/ec_master.h"
#include "protobuf/protobuf_serial_context.h"
#include "runtime/log.h"
#include "transport/modbus/modbus_rtu_client.h"
#include "transport/serial/serial_port.h"

namespace velmo {
namespace {
// Log target of the drain_on_flush line written when a Modbus context is built.
constexpr std::string_view kTransportTarget = "qz_velmo_sdk::serial::modbus_transport";
}

Result<DeviceContext> DeviceContext::create(uint8_t protocol, std::optional<uint8_t> id) {
    DeviceContext ctx;
    // Modbus and Protobuf both need an opened serial port, so this constructor refuses them and
    // names the opener to use instead.
    switch (static_cast<ProtocolType>(protocol)) {
        case ProtocolType::Modbus:
            return Error(
                "DeviceContext::new() cannot be used with Modbus protocol. Use "
                "DeviceContext::open() "
                "instead.");
        case ProtocolType::Protobuf:
            return Error(
                "DeviceContext::new() cannot be used with Protobuf protocol. Use "
                "DeviceContext::open_protobuf_with_slave_and_baudrate() instead.");
        case ProtocolType::CanFd:
            // CAN FD keeps only a master id, defaulting to 1; no link is opened here, and each
            // register call builds its own CAN FD context from this id.
            ctx.canfd_master_id = id.value_or(1);
            break;
        case ProtocolType::EtherCAT: {
            // EtherCAT opens its master at index id, or 0 by default. A failed open returns the
            // error, and no context is made.
            VELMO_TRY(auto master, ECMaster::open(id.value_or(0)));
            ctx.ec_master = std::move(master);
            break;
        }
        // Protocols with no case here get a context with no link object.
        default:
            break;
    }
    // Values above 5 are kept as given: no protocol branch matches them.
    ctx.protocol_type = protocol;
    return ctx;
}

DeviceContext DeviceContext::from_modbus_client(std::unique_ptr<ModbusClient> client,
                                                const std::string& port_name, uint32_t baudrate,
                                                uint8_t slave_id) {
    DeviceContext ctx;
    ctx.protocol_type = static_cast<uint8_t>(ProtocolType::Modbus);
    ctx.port_name = port_name;
    ctx.serial_baudrate = baudrate;
    ctx.rtu_slave_id = slave_id;
    ctx.modbus_client = std::move(client);
    return ctx;
}

// Builds the Modbus context on an opened port (no I/O on the port).
DeviceContext from_serial_stream(std::unique_ptr<SerialPort> port, const std::string& port_name,
                                 uint32_t baudrate, uint8_t slave_id) {
    // The setting is read from the environment at each open and logged at info level, so every
    // Modbus context records which flush behaviour it got.
    bool drain = drain_on_flush_from_env();
    LOG_INFO(kTransportTarget, "Linux Modbus drain_on_flush={}", drain);
    auto client = std::make_unique<RtuClient>(std::move(port), slave_id, drain);
    return DeviceContext::from_modbus_client(std::move(client), port_name, baudrate, slave_id);
}

Result<DeviceContext> DeviceContext::open(const std::string& port_name, uint32_t baudrate) {
    VELMO_TRY(auto port, open_serial_port(port_name, baudrate));
    // A plain open talks to slave 1 until set_slave picks another id.
    return from_serial_stream(std::move(port), port_name, baudrate, 1);
}

Result<DeviceContext> DeviceContext::open_protobuf_with_slave_and_baudrate(
    const std::string& port_name, uint8_t slave_id, uint32_t baudrate) {
    VELMO_TRY(auto port, open_serial_port(port_name, baudrate));
    DeviceContext ctx;
    ctx.protocol_type = static_cast<uint8_t>(ProtocolType::Protobuf);
    ctx.port_name = port_name;
    ctx.serial_baudrate = baudrate;
    ctx.rtu_slave_id = slave_id;
    // The opened port moves into the protobuf context, which this context shares.
    ctx.protobuf_ctx = std::make_shared<ProtobufSerialContext>(std::move(port), port_name);
    // An id without a table entry: the context (and with it the port) goes again.
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    // The table entry is marked as protobuf hardware, so later hardware checks on this slave see
    // that type.
    entry->hardware_type = static_cast<uint8_t>(HardwareType::Tavo1Protobuf);
    return ctx;
}

void DeviceContext::set_slave(uint8_t slave_id) {
    // A no-op for a repeated id and for contexts without a Modbus client. In that case
    // rtu_slave_id also stays as it was.
    if (slave_id == rtu_slave_id || !modbus_client) return;
    modbus_client->set_slave(slave_id);
    rtu_slave_id = slave_id;
}

Status DeviceContext::close() {
    // A failed disconnect returns its error at once, before the protobuf context is dropped.
    if (modbus_client) VELMO_CHECK(modbus_client->disconnect());
    // Drops this context's share of the protobuf context.
    protobuf_ctx.reset();
    return {};
}

Status DeviceContext::close_handle() {
    // Marked before the link closes, so that a failed disconnection leaves no route open.
    if (protocol_type == static_cast<uint8_t>(ProtocolType::Modbus) ||
        protocol_type == static_cast<uint8_t>(ProtocolType::Protobuf))
        handle_closed_ = true;
    return close();
}

}  // namespace velmo
