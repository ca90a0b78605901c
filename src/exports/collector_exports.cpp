// Data collector exports. A constructor takes its own references to the
// handle's context and to each buffer, so the host may free those in any order;
// the collector itself goes with data_collector_free, which stops it and joins
// its thread first.
#include <new>

#include "collector/collector_worker.h"
#include "exports/export_frame.h"
#include "qz_velmo_sdk.h"

using namespace velmo;
using collector::CollectorBuffers;
using collector::CollectorConfig;

namespace {

// Every constructor ends here. An exception from building the state or the collector is caught by
// guarded and gives null. No thread starts here; data_collector_start starts it.
DataCollector* make_collector(DeviceHandler* handle, CollectorConfig config,
                              CollectorBuffers buffers) {
    return cexp::guarded<DataCollector*>(nullptr, [&] {
        auto state =
            std::make_shared<collector::CollectorState>(config, handle->inner, std::move(buffers));
        // State and slot are the two pieces the later exports use. Stop and is_running go through
        // the state, wait goes through the slot, and start and free go through both.
        return new DataCollector{std::move(state), std::make_shared<collector::WorkerSlot>()};
    });
}

CollectorConfig config_of(TouchSensorType kind, uint8_t slave_id, uint32_t motor_frequency,
                          uint32_t touch_frequency, uint32_t detailed_frequency, int enable_stats) {
    // Arguments map in CollectorConfig's field order, and any nonzero enable_stats means true.
    // Only the hybrid kind passes a nonzero third rate.
    return CollectorConfig{motor_frequency,  touch_frequency, detailed_frequency, slave_id, kind,
                           enable_stats != 0};
}

}  // namespace

VELMO_EXPORT DataCollector* data_collector_new_basic(DeviceHandler* handle, MotorBuffer* motor,
                                                     uint8_t slave_id, uint32_t motor_frequency,
                                                     int enable_stats) {
    // Only the handle, the buffers and motor_frequency are checked. slave_id is not checked.
    if (handle == nullptr || motor == nullptr || motor_frequency == 0) return nullptr;
    // The basic kind reads motors only. It has no touch kind and zero touch and detailed rates,
    // and its CollectorBuffers holds only the motor queues, with the other members left default.
    return make_collector(
        handle, config_of(TouchSensorType::None, slave_id, motor_frequency, 0, 0, enable_stats),
        CollectorBuffers{.motor = motor->queues});
}

VELMO_EXPORT DataCollector* data_collector_new_capacitive(DeviceHandler* handle, MotorBuffer* motor,
                                                          TouchBuffer* touch, uint8_t slave_id,
                                                          uint32_t motor_frequency,
                                                          uint32_t touch_frequency,
                                                          int enable_stats) {
    // A missing touch buffer refuses the capacitive kind, because it is the only stream this kind
    // adds.
    if (handle == nullptr || motor == nullptr || touch == nullptr || motor_frequency == 0)
        return nullptr;
    // The capacitive kind reads at touch_frequency and fills the touch queues.
    return make_collector(handle,
                          config_of(TouchSensorType::Capacitive, slave_id, motor_frequency,
                                    touch_frequency, 0, enable_stats),
                          CollectorBuffers{.motor = motor->queues, .touch = touch->queues});
}

VELMO_EXPORT DataCollector* data_collector_new_pressure_summary(
    DeviceHandler* handle, MotorBuffer* motor, PressureSummaryBuffer* summary, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t summary_frequency, int enable_stats) {
    if (handle == nullptr || motor == nullptr || summary == nullptr || motor_frequency == 0)
        return nullptr;
    // The summary rate goes in the touch-rate slot, and only the summary queues join the motor
    // ones.
    return make_collector(handle,
                          config_of(TouchSensorType::Pressure, slave_id, motor_frequency,
                                    summary_frequency, 0, enable_stats),
                          CollectorBuffers{.motor = motor->queues, .summary = summary->queues});
}

VELMO_EXPORT DataCollector* data_collector_new_pressure_detailed(
    DeviceHandler* handle, MotorBuffer* motor, PressureDetailedBuffer* detailed, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t detailed_frequency, int enable_stats) {
    if (handle == nullptr || motor == nullptr || detailed == nullptr || motor_frequency == 0)
        return nullptr;
    // The detailed-only kind reads at its touch rate and counts in the touch stream.
    return make_collector(handle,
                          config_of(TouchSensorType::Pressure, slave_id, motor_frequency,
                                    detailed_frequency, 0, enable_stats),
                          CollectorBuffers{.motor = motor->queues, .detailed = detailed->queues});
}

VELMO_EXPORT DataCollector* data_collector_new_pressure_hybrid(
    DeviceHandler* handle, MotorBuffer* motor, PressureSummaryBuffer* summary,
    PressureDetailedBuffer* detailed, uint8_t slave_id, uint32_t motor_frequency,
    uint32_t summary_frequency, uint32_t detailed_frequency, int enable_stats) {
    // All four pointers must be present, because this kind feeds both pressure streams.
    if (handle == nullptr || motor == nullptr || summary == nullptr || detailed == nullptr ||
        motor_frequency == 0)
        return nullptr;
    // Summary and detailed data run at separate rates: summary_frequency in the touch slot,
    // detailed_frequency in its own.
    return make_collector(
        handle,
        config_of(TouchSensorType::Pressure, slave_id, motor_frequency, summary_frequency,
                  detailed_frequency, enable_stats),
        CollectorBuffers{
            .motor = motor->queues, .summary = summary->queues, .detailed = detailed->queues});
}

VELMO_EXPORT DataCollector* data_collector_new_array_pressure(
    DeviceHandler* handle, MotorBuffer* motor, ArrayPressureTouchBuffer* array, uint8_t slave_id,
    uint32_t motor_frequency, uint32_t touch_frequency, int enable_stats) {
    if (handle == nullptr || motor == nullptr || array == nullptr || motor_frequency == 0)
        return nullptr;
    // The array-pressure kind feeds the array queues at touch_frequency.
    return make_collector(handle,
                          config_of(TouchSensorType::ArrayPressure, slave_id, motor_frequency,
                                    touch_frequency, 0, enable_stats),
                          CollectorBuffers{.motor = motor->queues, .array = array->queues});
}

VELMO_EXPORT int data_collector_start(DataCollector* collector) {
    if (collector == nullptr) return -1;
    // The result is whatever start_collector reports for this state and slot, or -1 on an
    // exception.
    return cexp::guarded(
        -1, [&] { return collector::start_collector(collector->state, *collector->slot); });
}

VELMO_EXPORT int data_collector_stop(DataCollector* collector) {
    if (collector == nullptr) return -1;
    return cexp::guarded(-1, [&] {
        // This only asks the collector to stop through its state and does not join the thread. Use
        // data_collector_wait or data_collector_free to join it.
        collector->state->stop();
        return 0;
    });
}

// Blocks until the thread has ended: from a running collector, until some other
// thread stops it.
VELMO_EXPORT int data_collector_wait(DataCollector* collector) {
    if (collector == nullptr) return -1;
    return cexp::guarded(-1, [&] {
        // This blocks the calling thread, so calling it on a running collector with no other
        // thread to stop it never returns.
        collector::wait_collector(*collector->slot);
        return 0;
    });
}

VELMO_EXPORT int data_collector_is_running(DataCollector* collector) {
    if (collector == nullptr) return -1;
    // This is not wrapped in guarded. It reads the shared state directly: 1 when running, 0 when
    // not, and -1 for a null collector.
    return collector->state->running() ? 1 : 0;
}

VELMO_EXPORT void data_collector_free(DataCollector* collector) {
    if (collector == nullptr) return;
    cexp::guarded_void([&] {
        // Stop comes before wait. In the other order, freeing a running collector would block
        // forever in the join.
        collector->state->stop();
        collector::wait_collector(*collector->slot);
    });
    // The delete runs even if guarded caught an exception from stop or wait.
    delete collector;
}
