// The collector's timetable without a clock: periods and intervals from the
// frequencies, which cycles read what, and the start, interval and statistics lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/collection_stats.h"
#include "collector/schedule.h"

namespace velmo::collector {
namespace {

using TST = TouchSensorType;

CollectorConfig config(TST kind, uint32_t motor, uint32_t touch = 0, uint32_t detailed = 0,
                       uint8_t slave = 1) {
    CollectorConfig c;
    c.motor_frequency = motor;
    c.touch_frequency = touch;
    c.detailed_frequency = detailed;
    c.slave_id = slave;
    c.touch_sensor_type = kind;
    return c;
}

// The cycles below `n` that do `w`.
std::vector<uint64_t> cycles_doing(const CollectorConfig& c, Work w, uint64_t n,
                                   bool has_summary = true) {
    // Intervals are computed once, and work_for is asked about each cycle below n. has_summary
    // selects between a pressure setup with a summary buffer and the detailed-only one.
    const Intervals iv = intervals_of(c);
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < n; ++k)
        if (work_for(c.touch_sensor_type, iv, k, has_summary) == w) out.push_back(k);
    return out;
}

using Ks = std::vector<uint64_t>;

// The period is 1'000'000 divided by the motor frequency in whole microseconds, so 3 Hz gives
// 333'333 and 2'000'000 Hz gives 0. The touch interval T is motor / touch rounded down, so 100/30
// gives 3. T is 0 when no tactile kind is set, when touch is 0, or when touch exceeds motor. The
// detailed interval D follows the same rule (100/5 gives 20), but only for Pressure.
TEST(CollectorSchedule, PeriodAndIntervals) {
    struct Case {
        CollectorConfig c;
        int64_t period_us;
        uint32_t t, d;
    } cases[] = {
        {config(TST::None, 1), 1'000'000, 0, 0},
        {config(TST::None, 3), 333'333, 0, 0},
        {config(TST::None, 2000), 500, 0, 0},
        {config(TST::None, 2'000'000), 0, 0, 0},
        {config(TST::None, 100, 20), 10'000, 0, 0},  // no tactile kind: no T
        {config(TST::Capacitive, 100, 30), 10'000, 3, 0},
        {config(TST::Capacitive, 100, 200), 10'000, 0, 0},  // touch above motor
        {config(TST::Capacitive, 100, 100), 10'000, 1, 0},
        {config(TST::ArrayPressure, 100, 0), 10'000, 0, 0},
        {config(TST::Pressure, 100, 20, 5), 10'000, 5, 20},
        {config(TST::Pressure, 100, 20, 300), 10'000, 5, 0},  // detailed above motor
        {config(TST::Capacitive, 100, 20, 5), 10'000, 5, 0},  // D only for pressure
    };
    for (const auto& c : cases) {
        const Intervals iv = intervals_of(c.c);
        // The streamed frequencies identify the failing case.
        EXPECT_EQ(iv.period.count(), c.period_us) << c.c.motor_frequency;
        EXPECT_EQ(iv.touch, c.t) << c.c.motor_frequency << "/" << c.c.touch_frequency;
        EXPECT_EQ(iv.detailed, c.d) << c.c.motor_frequency << "/" << c.c.detailed_frequency;
    }
}

// A cycle k is tactile when T divides it, so cycle 0 reads tactile data in each case here with a
// nonzero T.
TEST(CollectorSchedule, WhichCyclesReadWhat) {
    // Capacitive 100/30: T = 3.
    EXPECT_EQ(cycles_doing(config(TST::Capacitive, 100, 30), Work::Capacitive, 10),
              (Ks{0, 3, 6, 9}));
    // Equal rates: every cycle tactile; touch above motor: never.
    EXPECT_EQ(cycles_doing(config(TST::ArrayPressure, 50, 50), Work::ArrayPressure, 4),
              (Ks{0, 1, 2, 3}));
    // Touch at 101 Hz over motor at 100 Hz gives T = 0, so every cycle reads motors only.
    EXPECT_EQ(cycles_doing(config(TST::Capacitive, 100, 101), Work::Motor, 4), (Ks{0, 1, 2, 3}));

    // Hybrid 100/20/5: T = 5, D = 20.
    const auto h1 = config(TST::Pressure, 100, 20, 5);
    // D is a multiple of T here, so a detailed read never falls alone. Cycles divisible by both
    // (0, 20, 40) read hybrid, and the remaining multiples of 5 read summaries.
    EXPECT_EQ(cycles_doing(h1, Work::Hybrid, 60), (Ks{0, 20, 40}));
    EXPECT_EQ(cycles_doing(h1, Work::Summary, 30), (Ks{5, 10, 15, 25}));
    EXPECT_EQ(cycles_doing(h1, Work::Detailed, 60), Ks{});

    // Hybrid 100/20/30: T = 5, D = 3.
    const auto h2 = config(TST::Pressure, 100, 20, 30);
    // T = 5 and D = 3 coincide every 15 cycles, and those cycles read hybrid. Multiples of 3 alone
    // read detailed, multiples of 5 alone read summaries, and cycles such as 1, 2, 4 and 7 read
    // motors.
    EXPECT_EQ(cycles_doing(h2, Work::Hybrid, 31), (Ks{0, 15, 30}));
    EXPECT_EQ(cycles_doing(h2, Work::Summary, 30), (Ks{5, 10, 20, 25}));
    EXPECT_EQ(cycles_doing(h2, Work::Detailed, 20), (Ks{3, 6, 9, 12, 18}));
    EXPECT_EQ(cycles_doing(h2, Work::Motor, 8), (Ks{1, 2, 4, 7}));

    // Hybrid, detailed above motor (D = 0): summaries only.
    const auto h3 = config(TST::Pressure, 100, 20, 300);
    // D = 0 removes detailed reads from the schedule, so the multiples of T read summaries only.
    EXPECT_EQ(cycles_doing(h3, Work::Summary, 11), (Ks{0, 5, 10}));
    EXPECT_EQ(
        cycles_doing(h3, Work::Hybrid, 100).size() + cycles_doing(h3, Work::Detailed, 100).size(),
        0u);

    // Hybrid, summary 0 (T = 0): detailed alone every D, in the detailed stream.
    const auto h4 = config(TST::Pressure, 100, 0, 25);
    // T = 0 and D = 100/25 = 4, so a detailed read falls on every fourth cycle from 0 and no
    // summaries occur.
    EXPECT_EQ(cycles_doing(h4, Work::Detailed, 60),
              (Ks{0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56}));
    EXPECT_EQ(cycles_doing(h4, Work::Summary, 60), Ks{});

    // Detailed-only kind (no summary buffer, D = 0): in the touch stream.
    EXPECT_EQ(cycles_doing(config(TST::Pressure, 100, 50), Work::DetailedAsTouch, 5, false),
              (Ks{0, 2, 4}));
    // Summary-only kind.
    EXPECT_EQ(cycles_doing(config(TST::Pressure, 100, 50), Work::Summary, 5, true), (Ks{0, 2, 4}));
}

// The start line lists touch_frequency and detailed_frequency only when they are nonzero, and the
// sensor kind only when it is not None. Motor=Xms is the period in whole milliseconds, so 2000 Hz
// (500 us) prints 0ms. In these cases the line reads motor only when both T and D are 0. It takes
// the Hybrid form whenever D is nonzero, even with T = 0, which prints Summary every 0. Otherwise
// it takes the Touch form, as for Pressure 100/20/300, where D = 0.
TEST(CollectorSchedule, StartAndIntervalLines) {
    struct Case {
        CollectorConfig c;
        const char* start;
        const char* intervals;
    } cases[] = {
        {config(TST::None, 100), "Data collector started: { slave_id: 1, motor_frequency: 100 }",
         "Collection intervals: Motor=10ms (motor only)"},
        {config(TST::None, 1, 0, 0, 7),
         "Data collector started: { slave_id: 7, motor_frequency: 1 }",
         "Collection intervals: Motor=1000ms (motor only)"},
        {config(TST::None, 2000), "Data collector started: { slave_id: 1, motor_frequency: 2000 }",
         "Collection intervals: Motor=0ms (motor only)"},
        {config(TST::Capacitive, 100, 20),
         "Data collector started: { slave_id: 1, motor_frequency: 100, touch_frequency: 20, "
         "touch_sensor_type: Capacitive }",
         "Collection intervals: Motor=10ms, Touch every 5 motor collections"},
        {config(TST::Capacitive, 100, 200),
         "Data collector started: { slave_id: 1, motor_frequency: 100, touch_frequency: 200, "
         "touch_sensor_type: Capacitive }",
         "Collection intervals: Motor=10ms (motor only)"},
        {config(TST::Pressure, 100, 20, 5),
         "Data collector started: { slave_id: 1, motor_frequency: 100, touch_frequency: 20, "
         "detailed_frequency: 5, touch_sensor_type: Pressure }",
         "Collection intervals: Motor=10ms, Summary every 5 motor collections, Detailed every 20 "
         "motor collections (Hybrid mode)"},
        {config(TST::Pressure, 100, 0, 25),
         "Data collector started: { slave_id: 1, motor_frequency: 100, detailed_frequency: 25, "
         "touch_sensor_type: Pressure }",
         "Collection intervals: Motor=10ms, Summary every 0 motor collections, Detailed every 4 "
         "motor collections (Hybrid mode)"},
        {config(TST::Pressure, 100, 20, 300),
         "Data collector started: { slave_id: 1, motor_frequency: 100, touch_frequency: 20, "
         "detailed_frequency: 300, touch_sensor_type: Pressure }",
         "Collection intervals: Motor=10ms, Touch every 5 motor collections"},
        {config(TST::ArrayPressure, 10, 5),
         "Data collector started: { slave_id: 1, motor_frequency: 10, touch_frequency: 5, "
         "touch_sensor_type: ArrayPressure }",
         "Collection intervals: Motor=100ms, Touch every 2 motor collections"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(start_line(c.c), c.start);
        EXPECT_EQ(intervals_line(c.c, intervals_of(c.c)), c.intervals);
    }
}

// Each stats triple holds successes, errors and total time. avg is the total truncated to whole
// milliseconds and divided by successes, and it is 0 when there are no successes. The loop count
// is printed as passed.
TEST(CollectorSchedule, StatisticsLines) {
    using std::chrono::microseconds;
    CollectionStats s;
    s.motor = {3, 2, microseconds(7'500)};  // 7 ms / 3 = 2
    s.touch = {0, 4, microseconds(0)};
    EXPECT_EQ(stats_line(s, 10000),
              "Collection Stats [Loop: 10000] - Motor: success=3, errors=2, avg=2ms | Touch: "
              "success=0, errors=4, avg=0ms");
    s.detailed = {0, 5, microseconds(0)};  // failures alone keep the short form
    EXPECT_EQ(stats_line(s, 1).find("Detailed"), std::string::npos);
    // With detailed successes, the second part is renamed Summary and a Detailed part follows:
    // 9'999 us truncates to 9 ms, and over 2 successes that gives avg=4ms.
    s.detailed = {2, 5, microseconds(9'999)};
    EXPECT_EQ(stats_line(s, 20),
              "Collection Stats [Loop: 20] - Motor: success=3, errors=2, avg=2ms | Summary: "
              "success=0, errors=4, avg=0ms | Detailed: success=2, errors=5, avg=4ms");
}

}  // namespace
}  // namespace velmo::collector
