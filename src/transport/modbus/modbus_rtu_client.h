// The Modbus RTU client over a serial port: one request at a time, each bounded
// by its deadline, each reply checked byte for byte before it is believed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/modbus/modbus_client.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/serial/serial_port.h"

namespace velmo {

// After an exchange that timed out or got a reply it could not believe, its
// real reply may still be on its way. The next different request to the same
// slave first waits until the line has been quiet this long after the failure
// (at most twice this long against a line that keeps talking) and drops what
// came: the same slave's late answer could pass every check of a request of the
// same shape. A retry of the very same request does not wait (the late reply
// answers it), nor does a request to another slave (the address check rejects
// the late reply), nor any request after a clean exchange.
inline constexpr std::chrono::milliseconds kLateReplyQuiet{100};

class RtuClient final : public ModbusClient {
  public:
    // `drain_on_flush`: after writing each request, also wait until the
    // terminal has sent the last byte before waiting for the reply.
    RtuClient(std::unique_ptr<SerialPort> port, uint8_t slave_id, bool drain_on_flush);
    ~RtuClient() override;

    void set_slave(uint8_t slave_id) override { slave_id_ = slave_id; }
    uint8_t slave() const { return slave_id_; }
    bool drain_on_flush() const { return drain_on_flush_; }
    bool connected() const { return port_ != nullptr; }

    RegistersOutcome read_holding_registers(uint16_t address, uint16_t count,
                                            Clock::time_point deadline) override;
    RegistersOutcome read_input_registers(uint16_t address, uint16_t count,
                                          Clock::time_point deadline) override;
    WriteOutcome write_single_register(uint16_t address, uint16_t value,
                                       Clock::time_point deadline) override;
    WriteOutcome write_multiple_registers(uint16_t address, std::span<const uint16_t> values,
                                          Clock::time_point deadline) override;
    Status disconnect() override;
    bool reads_into() const override { return true; }
    std::optional<ModbusFault> read_registers_into(const ModbusRequest& read,
                                                   std::span<uint16_t> out,
                                                   Clock::time_point deadline) override;

  private:
    RegistersOutcome exchange(const ModbusRequest& request, Clock::time_point deadline);
    std::optional<ModbusFault> send(std::span<const uint8_t> frame, Clock::time_point deadline);
    RegistersOutcome receive(const ModbusRequest& request, Clock::time_point deadline);
    void skip_until_quiet(Clock::time_point deadline);
    // Waits out the late reply of the last failed exchange when `frame` needs it
    // (see kLateReplyQuiet); returns how long it waited.
    Clock::duration settle_before(std::span<const uint8_t> frame);
    void note_outcome(std::span<const uint8_t> frame, const RegistersOutcome& outcome);

    std::unique_ptr<SerialPort> port_;
    uint8_t slave_id_;
    bool drain_on_flush_;
    // The frame of the last exchange that timed out or failed validation, whose
    // reply may still come; empty after a clean exchange with that slave.
    std::vector<uint8_t> unsettled_frame_;
    Clock::time_point unsettled_at_{};
    // While a read into a buffer runs: where the reply's registers go, so
    // that the exchange hands back an empty list instead of a new one.
    std::span<uint16_t> read_into_{};
};

// What a value of VELMO_MODBUS_DRAIN_ON_FLUSH (null: unset) means.
struct DrainSetting {
    bool drain = false;
    bool invalid = false;  // neither unset, "0" nor "1": drain on, with a warning
};
DrainSetting drain_on_flush_from_value(const char* value);

// Whether a value (null: unset) turns the drain on; an invalid value logs
// "Invalid VELMO_MODBUS_DRAIN_ON_FLUSH; using compatibility drain mode" (on).
bool drain_on_flush_setting(const char* value);
// Reads VELMO_MODBUS_DRAIN_ON_FLUSH now (never cached), as above.
bool drain_on_flush_from_env();

}  // namespace velmo
