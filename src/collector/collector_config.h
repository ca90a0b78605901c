// What a collector is given at construction and never changes afterwards: its
// configuration and the buffers it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "collector/sample_buffer.h"
#include "device/enums.h"

namespace velmo::collector {

struct CollectorConfig {
    uint32_t motor_frequency = 1;  // cycles per second, at least 1; every cycle reads the motors
    // Tactile reads per second: the capacitive or array-pressure rate, the summary
    // rate of the summary and hybrid pressure kinds, the detailed rate of the
    // detailed-only kind; 0: no tactile reads.
    uint32_t touch_frequency = 0;
    uint32_t detailed_frequency = 0;  // hybrid pressure kind only
    uint8_t slave_id = 1;
    TouchSensorType touch_sensor_type =
        TouchSensorType::None;  // None, Capacitive, Pressure, ArrayPressure
    bool enable_stats = false;  // statistics every 10000 cycles
};

// The buffers of one collector; the constructors fill exactly those of the kind:
// None the motor buffer; Capacitive also `touch`; Pressure `summary`, `detailed`
// or both; ArrayPressure `array`. Each is the collector's own reference, so the
// queues outlive the host's handles.
struct CollectorBuffers {
    std::shared_ptr<MotorQueues> motor{};
    std::shared_ptr<TouchQueues> touch{};
    std::shared_ptr<PressureSummaryQueues> summary{};
    std::shared_ptr<PressureDetailedQueues> detailed{};
    std::shared_ptr<ArrayPressureQueues> array{};
};

// The caps every collector gives its capped pushes.
inline constexpr size_t kMaxMotorBufferLen = 1000;
inline constexpr size_t kMaxTouchBufferLen = 1000;

}  // namespace velmo::collector
