/*
 * Holds a collector's shared run state: the running flag, the condition variable that cuts pauses
 * short, and the device context whose lock yields a DeviceTurn. begin_running and stop flip the
 * flag, and collector_lock_device checks it on both sides of the blocking lock.
 */
#include "collector/collector_state.h"

#include "runtime/log.h"

namespace velmo::collector {

DeviceReads DeviceReads::of_hand() {
    return DeviceReads{hand::get_motor_status, touch::get_touch_sensor_status,
                       touch::get_modulus_touch_summary, touch::get_modulus_touch_data,
                       touch::get_array_pressure_touch_data};
}

CollectorState::CollectorState(CollectorConfig config, SharedContext device,
                               CollectorBuffers buffers, size_t max_motor_buffer_len,
                               size_t max_touch_buffer_len, DeviceReads reads)
    : config(config),
      buffers(std::move(buffers)),
      max_motor_buffer_len(max_motor_buffer_len),
      max_touch_buffer_len(max_touch_buffer_len),
      reads(std::move(reads)),
      device_(std::move(device)) {}

bool CollectorState::begin_running() {
    bool expected = false;
    // Only one of several concurrent callers gets true; a call while already running returns
    // false.
    return running_.compare_exchange_strong(expected, true);
}

void CollectorState::stop() {
    const bool was_running = running_.exchange(false);
    {
        // Taken so that a loop between its flag check and its wait cannot miss the wake.
        std::lock_guard lk(wake_mu_);
    }
    wake_.notify_all();
    if (was_running) LOG_INFO(kCollectorTarget, "Data collector stop signal sent");
}

void CollectorState::clear_running() {
    running_.store(false);
}

Result<DeviceTurn> collector_lock_device(CollectorState& c) {
    if (!c.running()) return stopped_error();
    c.device_->lock->lock();
    DeviceTurn turn(c.device_);
    if (!c.running()) return stopped_error();  // the turn is handed on unused
    return turn;
}

void CollectorState::pause_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(wake_mu_);
    // The predicate ends the wait early on a stop and outlasts spurious wake-ups; a deadline
    // already past returns at once.
    wake_.wait_until(lk, deadline, [this] { return !running(); });
}

Error stopped_error() {
    return Error(kStoppedText);
}

bool is_stopped_error(const Error& e) {
    // Matches by substring, so any message containing the stop text counts.
    return e.message().find(kStoppedText) != std::string::npos;
}

}  // namespace velmo::collector
