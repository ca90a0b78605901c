#include "sim/canfd_sim.h"

#include "transport/modbus_frame.h"

namespace velmo::sim {

namespace {

constexpr uint8_t kIllegalDataValue = 0x03;

size_t padded_length(size_t n) {
    for (size_t len : {8, 12, 16, 20, 24, 32, 48, 64})
        if (n <= len) return n <= 8 ? n : len;
    return n;
}

}  // namespace

CanFdSim::~CanFdSim() {
    uninstall();
}

SimHand& CanFdSim::add_hand(uint8_t slave_id, const HandProfile& profile) {
    return hands_.add(slave_id, profile);
}

SimHand* CanFdSim::hand(uint8_t slave_id) {
    return hands_.find(slave_id);
}

void CanFdSim::set_knobs(CanFdBusKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = knobs;
}

void CanFdSim::inject(CanFrame frame) {
    std::lock_guard lk(mu_);
    queue_.push_back({std::move(frame), 0});
}

size_t CanFdSim::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

size_t CanFdSim::receives() const {
    std::lock_guard lk(mu_);
    return receives_;
}

size_t CanFdSim::empty_receives() const {
    std::lock_guard lk(mu_);
    return empty_receives_;
}

size_t CanFdSim::frames_dropped() const {
    std::lock_guard lk(mu_);
    return frames_dropped_;
}

Status CanFdSim::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::lock_guard lk(mu_);
    record_sent(slave_id, can_id, data);
    const CanFdBusKnobs knobs = knobs_;
    if (knobs.silent) return {};
    // The request is as long as the identifier's low byte says; the rest is padding.
    const size_t length = can_id & 0xFF;
    if (length < 4 || length > data.size() ||
        !modbus_crc_ok(std::span<const uint8_t>(data.data(), length))) {
        ++frames_dropped_;
        return {};
    }
    answer(static_cast<uint8_t>((can_id >> 8) & 0xFF), std::span(data.data(), length), knobs);
    return {};
}

void CanFdSim::answer(uint8_t master_id, std::span<const uint8_t> request,
                      const CanFdBusKnobs& knobs) {
    const uint8_t target = request[0];
    hands_.for_each([&](uint8_t id, SimHand& hand) {
        if (target != 0 && target != id) return;
        auto out = hand.serve(request);
        if (!out) return;
        std::vector<uint8_t> reply = std::move(out->bytes);
        // A reply that no CAN FD frame holds: the hand refuses the request instead.
        if (reply.size() > kCanFdMaxPayload)
            reply = build_modbus_rtu_exception_reply(id, request[1], kIllegalDataValue);
        if (knobs.bad_crc && reply.size() >= 2) reply[reply.size() - 2] ^= 0xFF;
        CanFrame frame = reply_frame(id, master_id, std::move(reply), knobs);
        for (size_t i = 0; i < knobs.stale_frames; ++i) {
            auto previous = last_reply_.find(id);
            CanFrame stale =
                previous != last_reply_.end()
                    ? previous->second
                    : reply_frame(id, master_id,
                                  build_modbus_rtu_read_reply(id, kFnReadHoldingRegisters, {}),
                                  knobs);
            queue_.push_back({std::move(stale), 0});
        }
        last_reply_[id] = frame;
        queue_.push_back({std::move(frame), knobs.late_by});
    });
}

CanFrame CanFdSim::reply_frame(uint8_t slave_id, uint8_t master_id, std::vector<uint8_t> reply,
                               const CanFdBusKnobs& knobs) const {
    const uint32_t can_id = uint32_t{knobs.reply_slave_id.value_or(slave_id)} << 16 |
                            uint32_t{knobs.reply_master_id.value_or(master_id)} << 8 |
                            static_cast<uint8_t>(reply.size());
    if (knobs.pad_replies) reply.resize(padded_length(reply.size()), 0x00);
    return CanFrame{can_id, std::move(reply)};
}

Result<CanFrame> CanFdSim::receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    std::lock_guard lk(mu_);
    ++receives_;
    if (!queue_.empty() && queue_.front().hold == 0) {
        CanFrame frame = std::move(queue_.front().frame);
        queue_.pop_front();
        return frame;
    }
    if (!queue_.empty()) --queue_.front().hold;
    ++empty_receives_;
    return CanFrame{};
}

}  // namespace velmo::sim
