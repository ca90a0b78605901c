/*
 * All state sits under mu_, and cv_ serves both the gate and the parked-send count. send parks
 * while the gate is closed, then either returns the set error or records the frame and moves the
 * front script batch into the receive queue. receive counts each call, then gives the receive
 * error, the queue's front, or an empty frame.
 */
#include "sim/scripted_can_bus.h"

namespace velmo::sim {

ScriptedCanBus::~ScriptedCanBus() {
    // Opening the gate first wakes any send still parked, before the bridge registration is
    // released.
    open_gate();
    uninstall();
}

void ScriptedCanBus::script(std::vector<CanFrame> frames) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(frames));
}

void ScriptedCanBus::inject(CanFrame frame) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(frame));
}

void ScriptedCanBus::fail_sends(std::optional<Error> error) {
    std::lock_guard lk(mu_);
    send_error_ = std::move(error);
}

void ScriptedCanBus::fail_receives(std::optional<Error> error) {
    std::lock_guard lk(mu_);
    receive_error_ = std::move(error);
}

void ScriptedCanBus::close_gate() {
    std::lock_guard lk(mu_);
    gate_closed_ = true;
}

void ScriptedCanBus::open_gate() {
    {
        std::lock_guard lk(mu_);
        gate_closed_ = false;
    }
    // Notifying after the lock is released wakes every send parked at the gate.
    cv_.notify_all();
}

void ScriptedCanBus::wait_for_parked_sends(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return parked_ >= n; });
}

size_t ScriptedCanBus::receives() const {
    std::lock_guard lk(mu_);
    return receives_;
}

size_t ScriptedCanBus::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

Status ScriptedCanBus::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::unique_lock lk(mu_);
    if (gate_closed_) {
        // Counting the parked send and notifying is what lets wait_for_parked_sends see it arrive.
        ++parked_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !gate_closed_; });
        --parked_;
    }
    // A failing send records nothing and uses up no script batch.
    if (send_error_) return *send_error_;
    record_sent(slave_id, can_id, std::move(data));
    // With no batch left, a send adds nothing to the queue.
    if (!scripts_.empty()) {
        for (auto& frame : scripts_.front()) queue_.push_back(std::move(frame));
        scripts_.pop_front();
    }
    return {};
}

Result<CanFrame> ScriptedCanBus::receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    std::lock_guard lk(mu_);
    ++receives_;
    // Receives are counted before the error check, so failed receives count too.
    if (receive_error_) return *receive_error_;
    // An empty frame means nothing is queued; serve_can_stdio stops draining when it sees one.
    if (queue_.empty()) return CanFrame{};
    CanFrame frame = std::move(queue_.front());
    queue_.pop_front();
    return frame;
}

}  // namespace velmo::sim
