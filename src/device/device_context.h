// The state behind one C handle: the link, its open objects, its rates and ids,
// and what the library knows about each slave id on that link.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace velmo {

inline constexpr size_t kSlaveTableSize = 248;

struct SlaveEntry {
    uint8_t unit_mode = 0;       // FingerUnitMode::Normalized
    uint8_t touch_vendor = 0;    // TouchVendor::Unknown
    uint8_t hardware_type = 10;  // HardwareType::Tavo2Basic
    // The position each finger (thumb first) was last told over the protobuf link, on the host's
    // scale; none since the handle opened or since a command that may have moved the fingers
    // otherwise or changed the hand. A one-finger move resends the other five from here.
    std::array<std::optional<uint16_t>, 6> commanded_positions{};
};

class ModbusClient;  // the Modbus RTU client over a serial port
class SerialPort;
class ProtobufSerialContext;  // the protobuf serial connection
class EcMaster;               // the EtherCAT master of an EtherCAT context

using Registers = std::vector<uint16_t>;

class DeviceContext {
  public:
    // Constructors (device_context.cpp, context_open.cpp).
    // No serial I/O: CAN, CAN FD, EtherCAT (opens its master), Auto and unknown protocols.
    static Result<DeviceContext> create(uint8_t protocol, std::optional<uint8_t> id);
    // Modbus RTU on a serial port; the client starts out addressing slave 1.
    static Result<DeviceContext> open(const std::string& port_name, uint32_t baudrate);
    static DeviceContext from_modbus_client(std::unique_ptr<ModbusClient> client,
                                            const std::string& port_name, uint32_t baudrate,
                                            uint8_t slave_id);
    static Result<DeviceContext> open_protobuf_with_slave_and_baudrate(const std::string& port_name,
                                                                       uint8_t slave_id,
                                                                       uint32_t baudrate);

    // Makes the Modbus RTU client address this slave (no I/O).
    void set_slave(uint8_t slave_id);
    // Disconnects the Modbus client and drops the protobuf connection.
    Status close();
    // The close of a Modbus or protobuf handle, under the handle's lock: close(), and
    // from then on the context's register operations (a data collector's reads) keep to
    // its own link, which is closed: the host's register and operation callbacks are no
    // longer tried. Any other context is closed as close() closes it, which changes nothing.
    Status close_handle();
    bool handle_closed() const { return handle_closed_; }

    // SDO access to one EtherCAT slave (ethercat_sdo_setup.cpp): scans its
    // dictionary, installs the SDO handlers and records the slave's touch kind.
    Status setup_ethercat_sdo(uint16_t slave_position);

    // Register reads (register_reads.cpp): CAN FD, host read callback, host
    // operation callback, then the Modbus RTU client.
    Result<Registers> read_holding_registers(uint8_t slave_id, uint16_t address, uint16_t count);
    Result<Registers> read_input_registers(uint8_t slave_id, uint16_t address, uint16_t count,
                                           bool retry);
    Result<Registers> read_input_registers_with_retry(uint8_t slave_id, uint16_t address,
                                                      uint16_t count);
    Result<Registers> read_input_registers_no_retry(uint8_t slave_id, uint16_t address,
                                                    uint16_t count);
    // A block read of out.size() input registers into `out`, without retry. CAN FD
    // (one frame's worth) and the host's read callback fill it with no heap list;
    // the other back ends read as read_input_registers_no_retry does.
    Status read_input_registers_into(uint8_t slave_id, uint16_t address, std::span<uint16_t> out);
    Result<uint16_t> read_holding_register(uint8_t slave_id, uint16_t address);
    Result<uint16_t> read_input_register(uint8_t slave_id, uint16_t address);
    Result<bool> read_holding_register_bool(uint8_t slave_id, uint16_t address);
    Result<std::string> read_input_string(uint8_t slave_id, uint16_t address, uint16_t count);

    // Register writes (register_writes.cpp): host write callback, host operation
    // callback, CAN FD, then the Modbus RTU client.
    Status write_single_register(uint8_t slave_id, uint16_t address, uint16_t value, bool retry);
    Status write_multiple_registers(uint8_t slave_id, uint16_t address,
                                    std::span<const uint16_t> values, bool retry);
    Status write_single_register_once(uint8_t slave_id, uint16_t address, uint8_t value);
    Status write_multiple_registers_with_retry(uint8_t slave_id, uint16_t address,
                                               std::span<const uint16_t> values);

    // Silent reads (register_silent_reads.cpp): Modbus RTU client only, one attempt, no log.
    Result<Registers> read_holding_registers_silent(uint8_t slave_id, uint16_t address,
                                                    uint16_t count);
    Result<Registers> read_input_registers_silent(uint8_t slave_id, uint16_t address,
                                                  uint16_t count);
    // The same into the caller's out.size() registers, with no list per read where
    // the client decodes into a buffer; `out` is written only on success.
    Status read_holding_registers_silent_into(uint8_t slave_id, uint16_t address,
                                              std::span<uint16_t> out);
    Status read_input_registers_silent_into(uint8_t slave_id, uint16_t address,
                                            std::span<uint16_t> out);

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
    bool handle_closed_ = false;
};

// The Modbus context over an opened port; the client addresses `slave_id` first.
DeviceContext from_serial_stream(std::unique_ptr<SerialPort> port, const std::string& port_name,
                                 uint32_t baudrate, uint8_t slave_id);

class ECMaster;
// The context's master, or "EtherCAT context is not initialized".
Result<ECMaster*> ethercat_master_of(DeviceContext& ctx);

// ECMaster::end_requests_waiting_for_the_loop for the context's master, if it has
// one. Safe without the handle's turn: a context's master never changes after the
// context is made.
void end_ethercat_requests_waiting_for_the_loop(DeviceContext& ctx);

}  // namespace velmo
