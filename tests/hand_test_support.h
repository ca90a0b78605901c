// Rigs for the hand operations: a context of each kind with what reached the
// hand recorded. Register writes of a Modbus RTU context are recorded by a
// client that carries out every request; CAN frames by a back end registered in
// the CAN registry that answers from a script.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "device/enums.h"
#include "device/link_objects.h"
#include "transport/can_registry.h"
#include "transport/modbus_client.h"

namespace velmo::testing {

// --- Register access ---

struct RegisterWrite {
    // Modbus function code: 0x06 for a single-register write, 0x10 for a multi-register write.
    uint8_t function = 0;  // 0x06 or 0x10
    // RecordingClient fills this in from the slave selected at the time of the write; the caller
    // does not pass it.
    uint8_t slave_id = 0;
    uint16_t address = 0;
    std::vector<uint16_t> values;
    // The defaulted comparison lets EXPECT_EQ compare whole write lists field by field.
    bool operator==(const RegisterWrite&) const = default;
};

// Builders for expected writes. The slave defaults to 1, matching ClientRecord's initial slave.
inline RegisterWrite w06(uint16_t address, uint16_t value, uint8_t slave = 1) {
    return {0x06, slave, address, {value}};
}
inline RegisterWrite w16(uint16_t address, std::vector<uint16_t> values, uint8_t slave = 1) {
    return {0x10, slave, address, std::move(values)};
}

// gtest prints failures with this, e.g. "fn 16 slave 1 @1001 [3, 4]".
inline std::ostream& operator<<(std::ostream& os, const RegisterWrite& w) {
    os << "fn " << int(w.function) << " slave " << int(w.slave_id) << " @" << w.address << " [";
    for (size_t i = 0; i < w.values.size(); ++i) os << (i ? ", " : "") << w.values[i];
    return os << "]";
}

// What the test keeps of a client the context owns.
struct ClientRecord {
    // Guards every field below, because the library calls the client while the test reads the
    // record.
    std::mutex mu;
    uint8_t slave = 1;
    std::vector<RegisterWrite> writes;
    std::vector<std::pair<uint16_t, uint16_t>> input_reads;  // (address, count)
    // Each input read takes the front entry. When the queue is empty the read returns a timeout.
    std::deque<std::vector<uint16_t>> input_replies;         // one per input read
    // When set, writes are still recorded, and then the timeout fault is returned.
    bool fail_writes = false;

    // Copies the writes under the lock so the test compares a stable list.
    std::vector<RegisterWrite> snapshot() {
        std::lock_guard lk(mu);
        return writes;
    }
};

// Carries out every write; input reads answer from the queued replies.
class RecordingClient final : public ModbusClient {
  public:
    // The record is shared, so the test keeps its own pointer after the context takes ownership of
    // the client.
    explicit RecordingClient(std::shared_ptr<ClientRecord> record) : r_(std::move(record)) {}
    void set_slave(uint8_t slave_id) override {
        std::lock_guard lk(r_->mu);
        r_->slave = slave_id;
    }
    // Holding reads are not scripted here and always time out.
    RegistersOutcome read_holding_registers(uint16_t, uint16_t, Clock::time_point) override {
        return ModbusFault::timeout();
    }
    // The read is recorded before a reply is looked for, so a timed-out read still appears in
    // input_reads.
    RegistersOutcome read_input_registers(uint16_t address, uint16_t count,
                                          Clock::time_point) override {
        std::lock_guard lk(r_->mu);
        r_->input_reads.emplace_back(address, count);
        if (r_->input_replies.empty()) return ModbusFault::timeout();
        auto values = std::move(r_->input_replies.front());
        r_->input_replies.pop_front();
        return values;
    }
    WriteOutcome write_single_register(uint16_t address, uint16_t value,
                                       Clock::time_point) override {
        return record({0x06, 0, address, {value}});
    }
    WriteOutcome write_multiple_registers(uint16_t address, std::span<const uint16_t> values,
                                          Clock::time_point) override {
        return record({0x10, 0, address, std::vector<uint16_t>(values.begin(), values.end())});
    }
    Status disconnect() override { return {}; }

  private:
    // A null fault (std::nullopt) means success. The slave id comes from the last set_slave, so
    // expected writes must name that slave.
    WriteOutcome record(RegisterWrite w) {
        std::lock_guard lk(r_->mu);
        w.slave_id = r_->slave;
        r_->writes.push_back(std::move(w));
        if (r_->fail_writes) return ModbusFault::timeout();
        return std::nullopt;
    }
    std::shared_ptr<ClientRecord> r_;
};

// --- Contexts ---

enum class Link { Auto, Rtu, Can, CanFd, EtherCat, Protobuf };

// Gives case names in test output. "?" covers a value outside the enumerators.
inline const char* link_name(Link l) {
    switch (l) {
        case Link::Auto:
            return "Auto";
        case Link::Rtu:
            return "Modbus RTU";
        case Link::Can:
            return "CAN 2.0";
        case Link::CanFd:
            return "CAN FD";
        case Link::EtherCat:
            return "EtherCAT";
        case Link::Protobuf:
            return "Protobuf";
    }
    return "?";
}

// Short names of the unit modes, for case tables.
inline constexpr auto N = FingerUnitMode::Normalized;
inline constexpr auto Ph = FingerUnitMode::Physical;

struct Rig {
    DeviceContext ctx;
    // Created for every link but wired into the context only for Link::Rtu; for the other links it
    // stays empty.
    std::shared_ptr<ClientRecord> client = std::make_shared<ClientRecord>();
};

// A context of the kind, with every slave's entry set to `hw` and `mode`.
inline Rig make_rig(Link link, uint8_t hw = 10, FingerUnitMode mode = FingerUnitMode::Normalized) {
    Rig rig;
    DeviceContext& ctx = rig.ctx;
    switch (link) {
        case Link::Auto:
            break;
        case Link::Rtu:
            // This replaces the whole context, which is why the slave entries are set only after
            // the switch.
            ctx = DeviceContext::from_modbus_client(std::make_unique<RecordingClient>(rig.client),
                                                    "/dev/fake", 115200, 1);
            break;
        case Link::Can:
            ctx.protocol_type = static_cast<uint8_t>(ProtocolType::Can);
            break;
        case Link::CanFd:
            ctx.protocol_type = static_cast<uint8_t>(ProtocolType::CanFd);
            // The CAN FD context also needs a master id, set here to 1.
            ctx.canfd_master_id = 1;
            break;
        case Link::EtherCat:
            ctx.protocol_type = static_cast<uint8_t>(ProtocolType::EtherCAT);
            // The EtherCAT and Protobuf contexts each get a freshly made default object of their
            // kind.
            ctx.ec_master = std::make_shared<EcMaster>();
            break;
        case Link::Protobuf:
            ctx.protocol_type = static_cast<uint8_t>(ProtocolType::Protobuf);
            ctx.protobuf_ctx = std::make_shared<ProtobufSerialContext>();
            break;
    }
    // Every entry of the slave table gets the same hardware type and unit mode, so any slave
    // number a test uses sees the same settings.
    for (size_t s = 0; s < kSlaveTableSize; ++s) {
        SlaveEntry* e = ctx.slave(static_cast<uint8_t>(s)).value();
        e->hardware_type = hw;
        e->unit_mode = static_cast<uint8_t>(mode);
    }
    return rig;
}

// --- CAN frames ---

struct SentFrame {
    uint8_t slave_id = 0;
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
    bool operator==(const SentFrame&) const = default;
};

// The aggregate orders its fields slave, id, data, while this builder takes the id first and the
// slave last, defaulting to 1.
inline SentFrame frame(uint32_t can_id, std::vector<uint8_t> data, uint8_t slave = 1) {
    return {slave, can_id, std::move(data)};
}

inline std::ostream& operator<<(std::ostream& os, const SentFrame& f) {
    // The identifier is printed in hex and the data bytes in decimal, e.g. "slave 14 id 0x74e [2
    // 15 0 0 0 0 0 0]".
    os << "slave " << int(f.slave_id) << " id 0x" << std::hex << f.can_id << std::dec << " [";
    for (size_t i = 0; i < f.data.size(); ++i) os << (i ? " " : "") << int(f.data[i]);
    return os << "]";
}

struct ReceiveCall {
    uint8_t slave_id = 0;
    uint32_t expected_can_id = 0;
    uint8_t flag = 0;
    bool operator==(const ReceiveCall&) const = default;
};

// The CAN back end for one test: records every send and receive; each receive
// takes the next scripted reply (the empty frame when none is left).
class CanRecorder {
  public:
    // Installs send and receive callbacks under the SocketCAN owner. Both callbacks capture this,
    // so they reach this object's lists.
    CanRecorder() {
        CanBackendRegistration reg(kCanOwnerSocketCan);
        reg.install(
            [this](uint8_t slave, uint32_t id, std::vector<uint8_t> data) -> Status {
                std::lock_guard lk(mu_);
                sent_.push_back({slave, id, std::move(data)});
                // The frame is recorded before the scripted error is returned, so failed sends
                // still appear in sent().
                if (send_error_) return Error(*send_error_);
                return {};
            },
            [this](uint8_t slave, uint32_t id, uint8_t flag) -> Result<CanFrame> {
                std::lock_guard lk(mu_);
                receives_.push_back({slave, id, flag});
                // A scripted reply is returned whatever identifier is awaited. Only the fallback
                // answer is labelled with the awaited identifier.
                if (replies_.empty() && answer_) return CanFrame{id, *answer_};
                // With no script and no fallback, each receive gets a default-constructed frame.
                if (replies_.empty()) return CanFrame{};
                CanFrame f = std::move(replies_.front());
                replies_.pop_front();
                return f;
            });
    }
    // Releases the owner so the next test's recorder can install its callbacks.
    ~CanRecorder() { release_can_backend(kCanOwnerSocketCan); }
    // Copying is deleted because the installed callbacks point at this object.
    CanRecorder(const CanRecorder&) = delete;
    CanRecorder& operator=(const CanRecorder&) = delete;

    void reply(CanFrame f) {
        std::lock_guard lk(mu_);
        replies_.push_back(std::move(f));
    }
    // Every later send is recorded and then fails with this text.
    void fail_sends(std::string text) {
        std::lock_guard lk(mu_);
        send_error_ = std::move(text);
    }
    // Once the scripted replies are used up, every receive gets `data` under
    // the identifier it awaits.
    void answer_every_request(std::vector<uint8_t> data) {
        std::lock_guard lk(mu_);
        answer_ = std::move(data);
    }
    std::vector<SentFrame> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    std::vector<ReceiveCall> receives() {
        std::lock_guard lk(mu_);
        return receives_;
    }

  private:
    std::mutex mu_;
    std::vector<SentFrame> sent_;
    std::vector<ReceiveCall> receives_;
    std::deque<CanFrame> replies_;
    std::optional<std::string> send_error_;
    std::optional<std::vector<uint8_t>> answer_;
};

}  // namespace velmo::testing
