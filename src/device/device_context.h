// The state behind one C handle: the link, its open objects, its rates and ids,
// and what the library knows about each slave id on that link.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace velmo {

inline constexpr size_t kSlaveTableSize = 248;

struct SlaveEntry {
    uint8_t unit_mode = 0;       // FingerUnitMode::Normalized
    uint8_t touch_vendor = 0;    // TouchVendor::Unknown
    uint8_t hardware_type = 10;  // HardwareType::Tavo2Basic
};

class ModbusClient;           // the Modbus RTU client over a serial port
class ProtobufSerialContext;  // the protobuf serial connection
class EcMaster;               // the EtherCAT master of an EtherCAT context

class DeviceContext {
public:
    DeviceContext();
    ~DeviceContext();
    DeviceContext(DeviceContext&&) noexcept;
    DeviceContext& operator=(DeviceContext&&) noexcept;

    uint8_t protocol_type = 0;
    std::string port_name;
    uint32_t serial_baudrate = 0;
    uint8_t rtu_slave_id = 0;
    std::unique_ptr<ModbusClient> modbus_client;
    std::shared_ptr<ProtobufSerialContext> protobuf_ctx;
    std::shared_ptr<EcMaster> ec_master;
    std::optional<uint8_t> canfd_master_id;
    uint32_t can_arb_baudrate = 0;
    uint32_t can_data_baudrate = 0;

    // Checked access to the per-slave table: ids above 247 are an error.
    Result<SlaveEntry*> slave(uint8_t slave_id);

private:
    std::array<SlaveEntry, kSlaveTableSize> slaves_{};
};

}  // namespace velmo
