/*
 * Turns one request frame into the reply frames a bus of simulated hands sends back. On CAN FD
 * each frame carries a Modbus RTU request that a SimHand serves from its registers; on CAN 2.0
 * each addressed Can20Hand answers the command protocol itself. Each wire keeps its knobs behind
 * its own mutex, reads them once per frame and reshapes every hand reply with them before
 * returning it.
 */
#include "sim/can_wire.h"

#include "transport/modbus/modbus_frame.h"

namespace velmo::sim {

namespace {

constexpr uint8_t kIllegalDataValue = 0x03;
constexpr uint8_t kParamRead = 10;
constexpr uint8_t kMultiRead = 11;

// A length above 8 rounds up to the next CAN FD data length: 9 gives 12 and 33 gives 48, while
// lengths up to 8, and any above 64, stay as they are.
size_t padded_length(size_t n) {
    for (size_t len : {8, 12, 16, 20, 24, 32, 48, 64})
        if (n <= len) return n <= 8 ? n : len;
    return n;
}

}  // namespace

// --- CAN FD ---

SimHand& CanFdWire::add_hand(uint8_t slave_id, const HandProfile& profile) {
    return hands_.add(slave_id, profile);
}

SimHand* CanFdWire::hand(uint8_t slave_id) {
    return hands_.find(slave_id);
}

void CanFdWire::set_knobs(CanFdBusKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = knobs;
}

CanFdBusKnobs CanFdWire::knobs() const {
    std::lock_guard lk(mu_);
    return knobs_;
}

size_t CanFdWire::frames_dropped() const {
    std::lock_guard lk(mu_);
    return frames_dropped_;
}

std::vector<CanFrame> CanFdWire::on_frame(uint32_t can_id, std::span<const uint8_t> data) {
    std::lock_guard lk(mu_);
    std::vector<CanFrame> out;
    const CanFdBusKnobs knobs = knobs_;
    // A silent bus answers nothing and counts no dropped frame.
    if (knobs.silent) return out;
    // The request is as long as the identifier's low byte says; the rest is padding.
    const size_t length = can_id & 0xFF;
    // A request shorter than 4 bytes (address, function and two CRC bytes), longer than the frame,
    // or with a bad CRC is counted and gets no answer.
    if (length < 4 || length > data.size() || !modbus_crc_ok(data.first(length))) {
        ++frames_dropped_;
        return out;
    }
    const auto request = data.first(length);
    const auto master_id = static_cast<uint8_t>((can_id >> 8) & 0xFF);
    const uint8_t target = request[0];
    hands_.for_each([&](uint8_t id, SimHand& hand) {
        // Target 0 reaches every hand, and each one that serves the request adds its own reply.
        if (target != 0 && target != id) return;
        auto served = hand.serve(request);
        if (!served) return;
        std::vector<uint8_t> reply = std::move(served->bytes);
        // A reply that no CAN FD frame holds: the hand refuses the request instead.
        if (reply.size() > kCanFdMaxPayload)
            reply = build_modbus_rtu_exception_reply(id, request[1], kIllegalDataValue);
        // The byte before last is the CRC's low byte, since Modbus RTU sends the CRC low byte
        // first.
        if (knobs.bad_crc && reply.size() >= 2) reply[reply.size() - 2] ^= 0xFF;
        CanFrame frame = reply_frame(id, master_id, std::move(reply), knobs);
        // Stale frames go ahead of the real reply: the hand's previous reply, or an empty
        // holding-register read reply when it has none yet.
        for (size_t i = 0; i < knobs.stale_frames; ++i) {
            auto previous = last_reply_.find(id);
            out.push_back(
                previous != last_reply_.end()
                    ? previous->second
                    : reply_frame(id, master_id,
                                  build_modbus_rtu_read_reply(id, kFnReadHoldingRegisters, {}),
                                  knobs));
        }
        // The frame is remembered with its corrupted CRC and padding, as it was sent, for later
        // stale frames.
        last_reply_[id] = frame;
        if (knobs.duplicate_replies) out.push_back(frame);
        out.push_back(std::move(frame));
    });
    return out;
}

CanFrame CanFdWire::reply_frame(uint8_t slave_id, uint8_t master_id, std::vector<uint8_t> reply,
                                const CanFdBusKnobs& knobs) const {
    // The low byte takes the unpadded length, so padding never changes it: a 10-byte reply from
    // slave 1 to master 1 gets 0x01010A and, with padding on, 12 data bytes.
    const uint32_t can_id = uint32_t{knobs.reply_slave_id.value_or(slave_id)} << 16 |
                            uint32_t{knobs.reply_master_id.value_or(master_id)} << 8 |
                            static_cast<uint8_t>(reply.size());
    if (knobs.pad_replies) reply.resize(padded_length(reply.size()), 0x00);
    return CanFrame{can_id, std::move(reply)};
}

// --- CAN 2.0 ---

Can20Hand& Can20Wire::add_hand(uint8_t slave_id, const HandProfile& profile) {
    return hands_.add(slave_id, profile);
}

Can20Hand* Can20Wire::hand(uint8_t slave_id) {
    return hands_.find(slave_id);
}

void Can20Wire::set_knobs(Can20BusKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = std::move(knobs);
}

Can20BusKnobs Can20Wire::knobs() const {
    std::lock_guard lk(mu_);
    return knobs_;
}

void Can20Wire::script_replies(uint32_t can_id, std::vector<std::vector<uint8_t>> payloads) {
    std::lock_guard lk(mu_);
    if (payloads.empty())
        scripted_.erase(can_id);
    else
        scripted_[can_id] = std::move(payloads);
}

std::vector<CanFrame> Can20Wire::on_frame(uint32_t can_id, std::span<const uint8_t> data) {
    std::lock_guard lk(mu_);
    std::vector<CanFrame> out;
    if (knobs_.silent) return out;
    // A scripted identifier bypasses the hands entirely, each payload becoming one frame under the
    // request's identifier.
    if (auto it = scripted_.find(can_id); it != scripted_.end()) {
        for (const auto& payload : it->second) out.push_back(CanFrame{can_id, payload});
        return out;
    }
    hands_.for_each([&](uint8_t, Can20Hand& hand) {
        if (!hand.addressed(can_id)) return;
        for (CanFrame& reply : hand.on_frame(can_id, data)) {
            // echo_address rewrites the address byte of parameter-read replies, no_last_chunk_flag
            // clears bit 7 of byte 1 in multi-frame reads, and reply_length cuts or zero-fills
            // every reply.
            const uint8_t command = (can_id >> 3) & 0x0F;
            if (command == kParamRead && knobs_.echo_address && !reply.data.empty())
                reply.data[0] = *knobs_.echo_address;
            if (command == kMultiRead && knobs_.no_last_chunk_flag && reply.data.size() > 1)
                reply.data[1] &= 0x7F;
            if (knobs_.reply_length) reply.data.resize(*knobs_.reply_length, 0);
            out.push_back(std::move(reply));
        }
    });
    return out;
}

}  // namespace velmo::sim
