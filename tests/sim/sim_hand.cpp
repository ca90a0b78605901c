/*
 * Serves one RTU request at a time. serve copies the behaviour, records the request, lets
 * ModbusRtuResponder answer from the bank, carries the write into the motion and config models,
 * then bends the reply with the behaviour's knobs. mu_ guards behaviour_, requests_ and config_;
 * the bank has its own lock; slave_id_ is atomic because the serving thread may renumber the hand
 * while a test reads its id.
 */
#include "sim/sim_hand.h"

#include "sim/modbus_rtu_responder.h"
#include "sim/motion_model.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo::sim {

SimHand::SimHand(uint8_t slave_id, const HandProfile& profile)
    : slave_id_(slave_id), profile_(profile), touch_(profile.hardware_type) {
    // The profile's registers go in first, then the touch sampler's, then the configuration
    // defaults; where they overlap, the later step wins.
    profile_.apply(bank_);
    touch_.fill(bank_, 0);
    config::apply_defaults(bank_, profile_, slave_id);
    config_.slave_id = slave_id;
}

config::ConfigState SimHand::config() const {
    std::lock_guard lk(mu_);
    return config_;
}

void SimHand::set_behaviour(HandBehaviour behaviour) {
    std::lock_guard lk(mu_);
    behaviour_ = std::move(behaviour);
}

HandBehaviour SimHand::behaviour() const {
    std::lock_guard lk(mu_);
    return behaviour_;
}

std::vector<RecordedRequest> SimHand::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void SimHand::clear_requests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

bool SimHand::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

RecordedRequest SimHand::record(std::span<const uint8_t> frame) {
    RecordedRequest r;
    r.slave_id = frame[0];
    r.function = frame[1];
    // A frame that does not parse is still recorded, with only the slave id and function set.
    if (auto decoded = parse_modbus_rtu_request(frame)) {
        const ModbusRequest& req = decoded->request;
        r.address = req.address;
        switch (req.kind) {
            case ModbusRequest::Kind::ReadHoldingRegisters:
            case ModbusRequest::Kind::ReadInputRegisters:
                r.count = req.count;
                break;
            case ModbusRequest::Kind::WriteSingleRegister:
                r.count = 1;
                r.values = {req.value};
                break;
            case ModbusRequest::Kind::WriteMultipleRegisters:
                r.count = static_cast<uint16_t>(req.values.size());
                r.values = req.values;
                break;
        }
    }
    {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
    }
    // Notifying after the lock is released wakes wait_for_requests.
    cv_.notify_all();
    return r;
}

void SimHand::move_fingers(std::span<const uint8_t> frame,
                           const std::optional<std::vector<uint8_t>>& reply) {
    auto decoded = parse_modbus_rtu_request(frame);
    if (!decoded) return;
    const ModbusRequest& req = decoded->request;
    std::vector<uint16_t> values;
    if (req.kind == ModbusRequest::Kind::WriteSingleRegister)
        values = {req.value};
    else if (req.kind == ModbusRequest::Kind::WriteMultipleRegisters)
        values = req.values;
    else
        return;
    // Carried out: echoed, or (a broadcast gets no reply) now in the registers.
    const bool written = reply ? ((*reply)[1] & 0x80) == 0
                               : bank_.read(RegisterKind::Holding, req.address, values.size()) ==
                                     std::optional(values);
    // An exception reply has bit 0x80 set in its function byte, so nothing was written. A
    // broadcast gets no reply, so the bank is read back instead: a write of {5, 6} at 100 counts
    // only if registers 100 and 101 now hold 5 and 6.
    if (!written) return;
    motion::apply_holding_write(bank_, profile_.hardware_type, req.address, values);
    // config_ is changed under mu_ because config() copies it on test threads. slave_id_ follows
    // config_, so a slave-id write takes effect from the next request.
    std::lock_guard lk(mu_);
    config::apply_holding_write(bank_, profile_, config_, req.address, values);
    slave_id_.store(config_.slave_id);
}

std::optional<Outgoing> SimHand::serve(std::span<const uint8_t> frame) {
    // One copy for the whole request, so knobs a test changes meanwhile never mix with the old
    // ones.
    HandBehaviour b = behaviour();
    // Recording comes before any knob, so silent, refused and delayed requests all show in
    // requests().
    const RecordedRequest request = record(frame);
    const uint8_t slave_id = slave_id_.load();
    // delay_only clears the delay on the local copy only.
    if (b.delay_only && !b.delay_only(request)) b.delay = std::chrono::milliseconds(0);
    // Returning before the responder runs leaves the bank, motion and config untouched.
    if (b.fail_request && b.fail_request(request))
        return Outgoing{build_modbus_rtu_exception_reply(slave_id, frame[1], 4), b.delay};
    // The size check guards the read of bytes 2 and 3, which hold the start address handed to the
    // touch sampler.
    if (frame.size() > 3 && frame[1] == kFnReadInputRegisters)
        touch_.refresh(bank_, static_cast<uint16_t>(frame[2] << 8 | frame[3]));
    auto reply = ModbusRtuResponder::respond(frame, slave_id, bank_);
    // Runs before the silent check, so a silent hand still carries out writes.
    move_fingers(frame, reply);
    if (!reply || b.silent) return std::nullopt;

    // The exception replaces a reply whose write has already been carried out.
    if (b.exception_code)
        *reply = build_modbus_rtu_exception_reply(slave_id, frame[1], *b.exception_code);
    if (b.reply_as_slave) {
        (*reply)[0] = *b.reply_as_slave;
        // The old CRC is cut off and a new one appended over the changed id, so the reply stays
        // valid.
        reply->resize(reply->size() - 2);
        append_modbus_crc(*reply);
    }
    if (b.corrupt_crc) reply->at(reply->size() - 2) ^= 0xFF;
    // Truncation comes after the CRC flip; a limit at or above the reply's size leaves it whole.
    if (b.truncate_to && *b.truncate_to < reply->size()) reply->resize(*b.truncate_to);
    if (b.rewrite) b.rewrite(*reply);
    return Outgoing{std::move(*reply), b.delay};
}

}  // namespace velmo::sim
