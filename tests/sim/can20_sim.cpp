/*
 * Puts a Can20Wire behind the HostCanBridge send and receive pair: each send records the frame,
 * hands it to the wire and queues every reply, and each receive takes matching frames out of that
 * queue, all under one mutex.
 */
#include "sim/can20_sim.h"

#include <utility>

namespace velmo::sim {

Can20Sim::~Can20Sim() {
    uninstall();
}

Can20Hand& Can20Sim::add_hand(uint8_t slave_id, const HandProfile& profile) {
    return wire_.add_hand(slave_id, profile);
}

Can20Hand* Can20Sim::hand(uint8_t slave_id) {
    return wire_.hand(slave_id);
}

void Can20Sim::set_knobs(Can20BusKnobs knobs) {
    wire_.set_knobs(std::move(knobs));
}

void Can20Sim::leave_unanswered(size_t nth) {
    std::lock_guard lk(mu_);
    // Resetting the count makes nth count from this call; once it has passed, later sends are
    // answered again.
    sends_ = 0;
    unanswered_ = nth;
}

void Can20Sim::inject(CanFrame frame) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(frame));
}

size_t Can20Sim::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

size_t Can20Sim::receives() const {
    std::lock_guard lk(mu_);
    return receives_;
}

uint8_t Can20Sim::last_receive_flag() const {
    std::lock_guard lk(mu_);
    return last_flag_;
}

Status Can20Sim::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::lock_guard lk(mu_);
    record_sent(slave_id, can_id, data);
    if (unanswered_ == ++sends_) return {};
    for (CanFrame& reply : wire_.on_frame(can_id, data)) queue_.push_back(std::move(reply));
    return {};
}

Result<CanFrame> Can20Sim::receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    std::lock_guard lk(mu_);
    ++receives_;
    last_flag_ = flag;
    CanFrame out;
    for (auto it = queue_.begin(); it != queue_.end();) {
        // An expected identifier of 0 matches any queued frame.
        if (expected_can_id != 0 && it->can_id != expected_can_id) {
            ++it;
            continue;
        }
        out.can_id = it->can_id;
        out.data.insert(out.data.end(), it->data.begin(), it->data.end());
        it = queue_.erase(it);
        // With flag 0 every match is taken and the payloads are concatenated, the identifier being
        // that of the last frame taken.
        if (flag != 0) break;  // one frame awaited
    }
    return out;
}

}  // namespace velmo::sim
