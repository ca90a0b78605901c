#include "collector/collector_loop.h"

#include "runtime/log.h"

namespace velmo::collector {

namespace {

using Clock = std::chrono::steady_clock;

// How a kind of work is counted: the streams its tactile times go to, the error
// line (none for the motor step) and its throttle over the motor error count.
struct Accounting {
    bool touch;     // the first tactile time
    bool detailed;  // the detailed time (hybrid), or the first tactile time (Detailed)
    const char* error_line;
};

Accounting accounting_of(Work w) {
    switch (w) {
        case Work::Motor:
            return {false, false, nullptr};
        case Work::Capacitive:
            return {true, false, "Combined motor+touch data collection error: {}"};
        case Work::ArrayPressure:
            return {true, false, "Combined motor+vendor touch collection error: {}"};
        case Work::Hybrid:
            return {true, true, "Combined motor+pressure summary+detailed collection error: {}"};
        case Work::Summary:
            return {true, false, "Combined motor+pressure summary collection error: {}"};
        case Work::Detailed:
            return {false, true, "Combined motor+pressure detailed collection error: {}"};
        case Work::DetailedAsTouch:
            return {true, false, "Combined motor+pressure detailed collection error: {}"};
    }
    return {false, false, nullptr};
}

constexpr uint64_t kMotorErrorLogEvery = 100;
constexpr uint64_t kCombinedErrorLogEvery = 10;

}  // namespace

CollectorLoop::CollectorLoop(CollectorState& c) : c_(c), iv_(intervals_of(c.config)) {}

void CollectorLoop::announce() {
    LOG_INFO(kCollectorTarget, "{}", start_line(c_.config));
    LOG_INFO(kCollectorTarget, "{}", intervals_line(c_.config, iv_));
    k_ = 0;
    stats_ = {};
}

Result<ReadTimes> CollectorLoop::perform(Work w) {
    switch (w) {
        case Work::Capacitive:
            return read_capacitive(c_);
        case Work::ArrayPressure:
            return read_array_pressure(c_);
        case Work::Hybrid:
            return read_hybrid(c_);
        case Work::Summary:
            return collect_pressure_summary(c_);
        case Work::Detailed:
        case Work::DetailedAsTouch:
            return collect_pressure_detailed(c_);
        case Work::Motor:
            break;
    }
    return collect_motor_status(c_);
}

void CollectorLoop::account(Work w, const Result<ReadTimes>& r) {
    const Accounting a = accounting_of(w);
    if (r.ok()) {
        stats_.motor.add(r->motor);
        if (a.touch) stats_.touch.add(r->tactile);
        if (a.detailed) stats_.detailed.add(w == Work::Hybrid ? r->detailed : r->tactile);
        return;
    }
    const std::string& message = r.error().message();
    if (w == Work::Motor) {
        if (is_stopped_error(r.error())) {
            LOG_DEBUG(kCollectorTarget, "Motor collection stopped: {}", message);
            return;
        }
        if (stats_.motor.errors++ % kMotorErrorLogEvery == 0)
            LOG_WARN(kCollectorTarget, "Motor data collection error: {}", message);
        return;
    }
    if (a.touch) ++stats_.touch.errors;
    if (a.detailed) ++stats_.detailed.errors;
    if (stats_.motor.errors++ % kCombinedErrorLogEvery == 0)
        LOG_ERROR(kCollectorTarget, fmt::runtime(a.error_line), message);
}

void CollectorLoop::print_collection_stats() {
    if (log::enabled(log::Level::Info)) LOG_INFO(kCollectorTarget, "{}", stats_line(stats_, k_));
}

void CollectorLoop::run_cycle() {
    const Work w = work_for(c_.config.touch_sensor_type, iv_, k_, c_.buffers.summary != nullptr);
    account(w, perform(w));
    ++k_;
    if (k_ % kStatsEveryCycles == 0 && c_.config.enable_stats) print_collection_stats();
}

void CollectorLoop::finish() {
    LOG_INFO(kCollectorTarget, "Data collector stopped");
    print_collection_stats();
    LOG_INFO(kCollectorTarget, "Data collector thread exiting");
}

// Each cycle is due one period after the previous one was due, so the wake-up
// latency of one wait does not carry into the next. A cycle that ends past its
// successor's due time restarts the timeline from now: the next cycle starts at
// once and nothing is made up. A stop ends the wait at once.
void CollectorLoop::run() {
    announce();
    auto due = Clock::now();
    while (c_.running()) {
        run_cycle();
        if (iv_.period.count() == 0) continue;
        due += iv_.period;
        const auto now = Clock::now();
        if (now >= due) {
            due = now;
            continue;
        }
        c_.pause_until(due);
    }
    finish();
}

void collector_loop(CollectorState& c) {
    CollectorLoop(c).run();
}

}  // namespace velmo::collector
