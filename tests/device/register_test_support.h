// Test doubles for the register operations of the device context: a Modbus
// client that plays a script and records every call, scripted host callbacks
// (read, write, operation) installed in the process-wide slots, and a real
// Modbus RTU context on a simulated hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "device/link_objects.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"
#include "transport/host_callbacks.h"
#include "transport/modbus/modbus_client.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/modbus/modbus_rtu_client.h"
#include "transport/serial/serial_port.h"

namespace velmo::testing {

// The log target of the register layer.
inline constexpr const char* kRegisterLogTarget = "qz_velmo_sdk::modbus::device_ctx";

// Messages of one level written by the register layer.
inline std::vector<std::string> lines(const LogCapture& log, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level && r.target == kRegisterLogTarget) out.push_back(r.message);
    return out;
}

// --- The scripted Modbus client ---

struct ClientCall {
    enum class Op { SetSlave, ReadHolding, ReadInput, WriteSingle, WriteMultiple };
    Op op = Op::SetSlave;
    uint8_t slave_id = 0;  // SetSlave
    uint16_t address = 0;
    uint16_t count = 0;            // reads; 1 for WriteSingle; values for WriteMultiple
    std::vector<uint16_t> values;  // writes
    Clock::time_point called_at{};
    Clock::time_point deadline{};
};

// What the test keeps after the context has taken the client.
struct ClientScript {
    std::mutex mu;
    std::deque<RegistersOutcome> outcomes;  // one per request, in order
    std::vector<ClientCall> calls;

    void push(RegistersOutcome o) {
        std::lock_guard lk(mu);
        outcomes.push_back(std::move(o));
    }
    std::vector<ClientCall> requests() {  // every call but SetSlave
        std::lock_guard lk(mu);
        std::vector<ClientCall> out;
        for (auto& c : calls)
            if (c.op != ClientCall::Op::SetSlave) out.push_back(c);
        return out;
    }
    std::vector<uint8_t> slave_switches() {
        std::lock_guard lk(mu);
        std::vector<uint8_t> out;
        for (auto& c : calls)
            if (c.op == ClientCall::Op::SetSlave) out.push_back(c.slave_id);
        return out;
    }
};

class ScriptedClient final : public ModbusClient {
  public:
    explicit ScriptedClient(std::shared_ptr<ClientScript> script) : script_(std::move(script)) {}

    void set_slave(uint8_t slave_id) override {
        std::lock_guard lk(script_->mu);
        ClientCall c;
        c.op = ClientCall::Op::SetSlave;
        c.slave_id = slave_id;
        script_->calls.push_back(c);
    }
    RegistersOutcome read_holding_registers(uint16_t address, uint16_t count,
                                            Clock::time_point deadline) override {
        return play({ClientCall::Op::ReadHolding, 0, address, count, {}, Clock::now(), deadline});
    }
    RegistersOutcome read_input_registers(uint16_t address, uint16_t count,
                                          Clock::time_point deadline) override {
        return play({ClientCall::Op::ReadInput, 0, address, count, {}, Clock::now(), deadline});
    }
    WriteOutcome write_single_register(uint16_t address, uint16_t value,
                                       Clock::time_point deadline) override {
        return as_write(
            play({ClientCall::Op::WriteSingle, 0, address, 1, {value}, Clock::now(), deadline}));
    }
    WriteOutcome write_multiple_registers(uint16_t address, std::span<const uint16_t> values,
                                          Clock::time_point deadline) override {
        return as_write(
            play({ClientCall::Op::WriteMultiple, 0, address, static_cast<uint16_t>(values.size()),
                  std::vector<uint16_t>(values.begin(), values.end()), Clock::now(), deadline}));
    }
    Status disconnect() override { return {}; }

  private:
    RegistersOutcome play(ClientCall call) {
        std::lock_guard lk(script_->mu);
        script_->calls.push_back(std::move(call));
        if (script_->outcomes.empty()) return ModbusFault::transport("script exhausted");
        RegistersOutcome o = std::move(script_->outcomes.front());
        script_->outcomes.pop_front();
        return o;
    }
    static WriteOutcome as_write(RegistersOutcome o) {
        if (auto* f = std::get_if<ModbusFault>(&o)) return *f;
        return std::nullopt;
    }
    std::shared_ptr<ClientScript> script_;
};

// A script that plays these outcomes, in order.
inline std::shared_ptr<ClientScript> client_script(std::vector<RegistersOutcome> outcomes = {}) {
    auto script = std::make_shared<ClientScript>();
    for (auto& o : outcomes) script->push(std::move(o));
    return script;
}

// A Modbus context on a scripted client that addresses slave 1.
inline DeviceContext scripted_context(const std::shared_ptr<ClientScript>& script) {
    return DeviceContext::from_modbus_client(std::make_unique<ScriptedClient>(script), "/dev/fake",
                                             115200, 1);
}

// A context with the scripted client, a CAN FD master, both or neither.
inline DeviceContext context_with(bool client, bool canfd,
                                  const std::shared_ptr<ClientScript>& script) {
    DeviceContext ctx = client ? scripted_context(script) : DeviceContext{};
    if (canfd) ctx.canfd_master_id = 1;
    return ctx;
}

// The lines the attempts of one register operation logged: these warnings and
// debug lines, and no error line.
inline void expect_attempt_log(const LogCapture& log, const std::vector<std::string>& warns,
                               const std::vector<std::string>& debugs) {
    EXPECT_EQ(lines(log, log::Level::Warn), warns);
    EXPECT_EQ(lines(log, log::Level::Debug), debugs);
    EXPECT_TRUE(lines(log, log::Level::Error).empty());
}

// Each attempt's deadline is 100 ms from that attempt's start; the first
// attempt starts no earlier than `before`.
inline void expect_attempt_deadlines(const std::vector<ClientCall>& calls,
                                     Clock::time_point before) {
    using namespace std::chrono_literals;
    for (const auto& call : calls) {
        EXPECT_GE(call.deadline, before + 100ms);
        EXPECT_LE(call.deadline, call.called_at + 100ms);
        before = call.called_at;
    }
}

// Outcome shorthands.
inline RegistersOutcome values(std::vector<uint16_t> v) {
    return v;
}
inline RegistersOutcome timeout() {
    return ModbusFault::timeout();
}
inline RegistersOutcome exception(uint8_t code) {
    return ModbusFault::exception(code);
}
inline RegistersOutcome transport(std::string d) {
    return ModbusFault::transport(std::move(d));
}
inline RegistersOutcome protocol(std::string d) {
    return ModbusFault::protocol(std::move(d));
}
inline RegistersOutcome written() {
    return std::vector<uint16_t>{};
}

// --- Scripted host callbacks ---

// One call the host received through any of its register callbacks.
struct HostCall {
    enum class Via { ReadHolding, ReadInput, Write, Operation };
    Via via = Via::ReadHolding;
    uint8_t slave_id = 0;
    uint16_t address = 0;
    uint16_t count = 0;
    std::vector<uint16_t> values;  // writes
    std::vector<uint8_t> frame;    // Operation: the request frame as received
};

// The host's side, process-wide like the slots it fills.
struct HostScript {
    std::mutex mu;
    std::vector<HostCall> calls;
    int read_rc = 0;  // what the read callbacks return
    int write_rc = 0;
    // Operation callback: registers of each read reply are (address + i) unless
    // `short_by` drops some from the end of every reply.
    size_t short_by = 0;

    static HostScript& get() {
        static HostScript s;
        return s;
    }
    void reset() {
        std::lock_guard lk(mu);
        calls.clear();
        read_rc = 0;
        write_rc = 0;
        short_by = 0;
    }
    void set_read_rc(int rc) {
        std::lock_guard lk(mu);
        read_rc = rc;
    }
    void set_write_rc(int rc) {
        std::lock_guard lk(mu);
        write_rc = rc;
    }
    void set_short_by(size_t n) {
        std::lock_guard lk(mu);
        short_by = n;
    }
    void record(HostCall c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    std::vector<HostCall> snapshot() {
        std::lock_guard lk(mu);
        return calls;
    }
};

// Register value the host reports for an address: its own address, marked.
inline uint16_t host_value(uint16_t address) {
    return static_cast<uint16_t>(address ^ 0x8000);
}

inline int host_read(HostCall::Via via, uint8_t slave, uint16_t address, uint16_t* out,
                     uint16_t count) {
    auto& h = HostScript::get();
    h.record({via, slave, address, count, {}, {}});
    for (uint16_t i = 0; i < count; ++i) out[i] = host_value(static_cast<uint16_t>(address + i));
    std::lock_guard lk(h.mu);
    return h.read_rc;
}
inline int host_read_holding(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count) {
    return host_read(HostCall::Via::ReadHolding, slave, address, out, count);
}
inline int host_read_input(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count) {
    return host_read(HostCall::Via::ReadInput, slave, address, out, count);
}
inline int host_write(uint8_t slave, uint16_t address, const uint16_t* values, uint16_t count) {
    auto& h = HostScript::get();
    h.record({HostCall::Via::Write,
              slave,
              address,
              count,
              std::vector<uint16_t>(values, values + count),
              {}});
    std::lock_guard lk(h.mu);
    return h.write_rc;
}
// Answers every frame at once, before returning, as a well-behaved hand would.
inline int32_t host_operation(const uint8_t* request, uint32_t length,
                              ModbusOperationComplete complete, void* context) {
    auto& h = HostScript::get();
    std::vector<uint8_t> frame(request, request + length);
    auto decoded = parse_modbus_rtu_request(frame);
    if (!decoded) {
        ADD_FAILURE() << "host received a bad frame: " << decoded.error().message();
        return -1;
    }
    const ModbusRequest& r = decoded->request;
    h.record({HostCall::Via::Operation, decoded->slave_id, r.address,
              r.is_read() ? r.count : static_cast<uint16_t>(r.values.size()), r.values, frame});
    std::vector<uint8_t> reply;
    if (r.is_read()) {
        size_t short_by;
        {
            std::lock_guard lk(h.mu);
            short_by = h.short_by;
        }
        std::vector<uint16_t> regs;
        for (size_t i = 0; i + short_by < r.count; ++i)
            regs.push_back(host_value(static_cast<uint16_t>(r.address + i)));
        reply = build_modbus_rtu_read_reply(decoded->slave_id, frame[1], regs);
    } else {
        reply = build_modbus_rtu_write_reply(decoded->slave_id, r);
    }
    complete(reply.data(), static_cast<int32_t>(reply.size()), 0, context);
    return 0;
}

// Which host callbacks are set for one test; all four slots are emptied again
// (and the host's record cleared) when it ends.
struct HostCallbacks {
    bool read = false;       // read-holding and read-input
    bool write = false;      // write
    bool operation = false;  // raw operation
};

// One row of a table of which back end serves an operation: the host
// callbacks set, whether the context has the scripted client and a CAN FD
// master (see `context_with`), and which back end the test expects to serve.
template <typename Served>
struct BackEndCase {
    const char* name;
    HostCallbacks host;
    bool client;
    bool canfd;
    Served served;
};

class HostCallbackScope {
  public:
    explicit HostCallbackScope(HostCallbacks set = {}) {
        clear();
        store_modbus_read_holding_callback(set.read ? &host_read_holding : nullptr);
        store_modbus_read_input_callback(set.read ? &host_read_input : nullptr);
        store_modbus_write_callback(set.write ? &host_write : nullptr);
        store_modbus_operation_callback(set.operation ? &host_operation : nullptr);
    }
    ~HostCallbackScope() { clear(); }
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

    HostScript& host() { return HostScript::get(); }

  private:
    static void clear() {
        store_modbus_read_holding_callback(nullptr);
        store_modbus_read_input_callback(nullptr);
        store_modbus_write_callback(nullptr);
        store_modbus_operation_callback(nullptr);
        HostScript::get().reset();
    }
};

// --- A real Modbus RTU context ---

// A context whose Modbus RTU client reaches the hands of `sim` over its
// pseudo-terminal, addressing slave 1.
inline Result<DeviceContext> rtu_context(const sim::SerialSim& sim) {
    VELMO_TRY(auto port, open_serial_port(sim.slave_path(), 115200));
    return DeviceContext::from_modbus_client(std::make_unique<RtuClient>(std::move(port), 1, false),
                                             sim.slave_path(), 115200, 1);
}

}  // namespace velmo::testing
