// The Modbus RTU client a Modbus context owns. Each request runs synchronously
// against a deadline on the monotonic clock and ends with values, an exception
// reply, a client error (protocol or transport) or a timeout. Tests inject a
// scripted implementation in place of the serial one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace velmo {

struct ModbusRequest;  // transport/modbus_frame.h, which includes this header

using Clock = std::chrono::steady_clock;

struct ModbusFault {
    enum class Kind { Timeout, Exception, Protocol, Transport };
    Kind kind = Kind::Transport;
    uint8_t exception_code = 0;  // for Exception
    std::string detail;          // for Protocol and Transport

    static ModbusFault timeout() { return {Kind::Timeout, 0, {}}; }
    static ModbusFault exception(uint8_t code) { return {Kind::Exception, code, {}}; }
    static ModbusFault protocol(std::string d) { return {Kind::Protocol, 0, std::move(d)}; }
    static ModbusFault transport(std::string d) { return {Kind::Transport, 0, std::move(d)}; }

    // Diagnostic form of a client error: "Protocol(detail)" or "Transport(detail)".
    std::string describe() const;
};

// Standard name of a Modbus exception code ("IllegalDataAddress", "Custom(n)").
std::string modbus_exception_name(uint8_t code);

using RegistersOutcome = std::variant<std::vector<uint16_t>, ModbusFault>;
using WriteOutcome = std::optional<ModbusFault>;  // nullopt: written

class ModbusClient {
  public:
    virtual ~ModbusClient() = default;
    virtual void set_slave(uint8_t slave_id) = 0;
    virtual RegistersOutcome read_holding_registers(uint16_t address, uint16_t count,
                                                    Clock::time_point deadline) = 0;
    virtual RegistersOutcome read_input_registers(uint16_t address, uint16_t count,
                                                  Clock::time_point deadline) = 0;
    virtual WriteOutcome write_single_register(uint16_t address, uint16_t value,
                                               Clock::time_point deadline) = 0;
    virtual WriteOutcome write_multiple_registers(uint16_t address,
                                                  std::span<const uint16_t> values,
                                                  Clock::time_point deadline) = 0;
    // Clients that can decode a read's reply straight into the caller's buffer
    // (no list per read) say so and override read_registers_into.
    virtual bool reads_into() const { return false; }
    // Runs `read` (a read of out.size() input or holding registers) with the
    // registers decoded into `out`; nullopt when they were read. `out` is written
    // only when the whole reply checked out.
    virtual std::optional<ModbusFault> read_registers_into(const ModbusRequest& read,
                                                           std::span<uint16_t> out,
                                                           Clock::time_point deadline) {
        (void)read;
        (void)out;
        (void)deadline;
        return ModbusFault::protocol("read into a buffer is not supported");
    }
    // Flushes, shuts the transport down and releases it; later requests fail
    // with the transport error "disconnected". A second call succeeds at once.
    virtual Status disconnect() = 0;
};

}  // namespace velmo
