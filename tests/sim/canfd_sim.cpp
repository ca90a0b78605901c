/*
 * Wraps a CanFdWire behind a receive queue guarded by one mutex. send records each request, hands
 * it to the wire and queues the replies. receive pops one frame per call, or gives the empty frame
 * when the queue is empty or its head is still held back. Hand setup, knobs and drop counts pass
 * straight through to the wire.
 */
#include "sim/canfd_sim.h"

namespace velmo::sim {

CanFdSim::~CanFdSim() {
    uninstall();
}

SimHand& CanFdSim::add_hand(uint8_t slave_id, const HandProfile& profile) {
    return wire_.add_hand(slave_id, profile);
}

SimHand* CanFdSim::hand(uint8_t slave_id) {
    return wire_.hand(slave_id);
}

void CanFdSim::set_knobs(CanFdBusKnobs knobs) {
    wire_.set_knobs(knobs);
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
    return wire_.frames_dropped();
}

Status CanFdSim::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::lock_guard lk(mu_);
    record_sent(slave_id, can_id, data);
    std::vector<CanFrame> replies = wire_.on_frame(can_id, data);
    // Only the last reply of a request gets the late_by hold: with late_by 2 and three replies,
    // the first two come out at once and the third after two empty receives.
    const size_t late_by = wire_.knobs().late_by;
    for (size_t i = 0; i < replies.size(); ++i)
        queue_.push_back({std::move(replies[i]), i + 1 == replies.size() ? late_by : 0});
    return {};
}

Result<CanFrame> CanFdSim::receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    std::lock_guard lk(mu_);
    ++receives_;
    if (!queue_.empty() && queue_.front().hold == 0) {
        CanFrame frame = std::move(queue_.front().frame);
        queue_.pop_front();
        return frame;
    }
    // An empty receive counts down the head's hold, so a frame held for 2 is given on the third
    // receive.
    if (!queue_.empty()) --queue_.front().hold;
    ++empty_receives_;
    return CanFrame{};
}

}  // namespace velmo::sim
