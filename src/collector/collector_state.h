// The state of one data collector, shared by the host's handle and the worker
// thread: configuration, buffers, the device handle's lock, the running flag,
// and the wait of the paced loop, which a stop interrupts at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collector/collector_config.h"
#include "device/device_handle.h"
#include "hand/motor_status.h"
#include "runtime/result.h"
#include "touch/touch_reads.h"

namespace velmo::collector {

inline constexpr const char* kCollectorTarget = "qz_velmo_sdk::velmo::data_collector";
inline constexpr const char* kStoppedText = "Collector stopped";

// The device reads a collector makes, each on the locked context. The hand's own
// reads by default; tests put scripted reads in their place.
struct DeviceReads {
    std::function<Result<hand::MotorStatusData>(DeviceContext&, uint8_t)> motor_status;
    std::function<Result<std::vector<touch::TouchFingerItem>>(DeviceContext&, uint8_t)>
        touch_status;
    std::function<Result<std::vector<uint16_t>>(DeviceContext&, uint8_t)> pressure_summary;
    std::function<Result<std::vector<uint16_t>>(DeviceContext&, uint8_t)> pressure_detailed;
    std::function<Result<touch::ArrayPressureTouchData>(DeviceContext&, uint8_t)> array_pressure;

    static DeviceReads of_hand();
};

// One held turn of the device handle's lock; released on destruction or release().
class DeviceTurn {
  public:
    explicit DeviceTurn(SharedContext device) : device_(std::move(device)) {}
    DeviceTurn(DeviceTurn&& other) noexcept : device_(std::move(other.device_)) {}
    DeviceTurn& operator=(DeviceTurn&&) = delete;
    ~DeviceTurn() { release(); }

    DeviceContext& ctx() { return device_->ctx; }
    void release() {
        if (device_) {
            device_->lock->unlock();
            device_.reset();
        }
    }

  private:
    SharedContext device_;
};

class CollectorState {
  public:
    CollectorState(CollectorConfig config, SharedContext device, CollectorBuffers buffers,
                   size_t max_motor_buffer_len = kMaxMotorBufferLen,
                   size_t max_touch_buffer_len = kMaxTouchBufferLen,
                   DeviceReads reads = DeviceReads::of_hand());

    const CollectorConfig config;
    const CollectorBuffers buffers;
    const size_t max_motor_buffer_len;
    const size_t max_touch_buffer_len;
    const DeviceReads reads;

    bool running() const { return running_.load(); }
    // Compare-and-swap from false to true: false when it was already running.
    bool begin_running();
    // Clears the flag, wakes a paced wait and logs "Data collector stop signal
    // sent" when the flag was set.
    void stop();
    // Marks the end of a thread that failed, without the stop line.
    void clear_running();

    // Sleeps until `deadline` on the monotonic clock or until a stop, whichever
    // comes first.
    void pause_until(std::chrono::steady_clock::time_point deadline);

  private:
    friend Result<DeviceTurn> collector_lock_device(CollectorState& c);

    const SharedContext device_;
    std::atomic<bool> running_{false};
    std::mutex wake_mu_;
    std::condition_variable wake_;
};

// The handle's turn, taken in call order with the host's requests; "Collector
// stopped" when the flag is clear before the wait or after it (then no read starts).
Result<DeviceTurn> collector_lock_device(CollectorState& c);

Error stopped_error();
bool is_stopped_error(const Error& e);

}  // namespace velmo::collector
