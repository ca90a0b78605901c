// The collection steps, combined reads and loop accounting on scripted device
// reads: what is pushed where, which errors count in which stream, the warnings
// for tactile data of the wrong length, the throttled error lines, stops in the
// middle of a step, and the detailed split.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "collector/collection_steps.h"
#include "collector/collector_loop.h"
#include "support/log_capture.h"

namespace velmo::collector {
namespace {

using testing::LogCapture;
using Level = log::Level;
using TST = TouchSensorType;

// A well-formed motor sample: six entries in each of the four lists, with only the positions
// nonzero, so a step given it pushes without a warning.
hand::MotorStatusData motor_sample() {
    return {{1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
}

// Gives 0, 1, …, n-1, so each value equals its index; counting(91) yields 0..90, which lets the
// split test check every part's values by position.
std::vector<uint16_t> counting(size_t n) {
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), uint16_t{0});
    return v;
}

// Reads that answer well unless a test replaces one; each counts its calls.
struct Rig {
    // Each DeviceReads lambda in make bumps its counter before calling the scripted read, so these
    // count attempts, failed ones included, and a test can tell a step that never read from one
    // whose read failed.
    int motor_reads = 0, touch_reads = 0, summary_reads = 0, detailed_reads = 0, array_reads = 0;
    // The reads are members called through this at read time, so a test may replace one after make
    // and the collector sees the new behaviour on its next read.
    std::function<Result<hand::MotorStatusData>()> motor = [] { return motor_sample(); };
    std::function<Result<std::vector<touch::TouchFingerItem>>()> touch = [] {
        // Five items, one per finger, is the length the capacitive read accepts; four draws a
        // length warning and pushes nothing to the touch queues.
        return std::vector<touch::TouchFingerItem>(5);
    };
    // Six summary values, 91 detailed values and 25 array values are the lengths the steps take
    // without a warning in these tests.
    std::function<Result<std::vector<uint16_t>>()> summary = [] { return counting(6); };
    std::function<Result<std::vector<uint16_t>>()> detailed = [] { return counting(91); };
    std::function<Result<touch::ArrayPressureTouchData>()> array = [] {
        return touch::ArrayPressureTouchData{counting(25), 1, false};
    };

    // make copies this struct, and the copy refers to the same queues, which is how the len
    // helpers below see what a step pushed.
    CollectorBuffers buffers{MotorQueues::create(0), TouchQueues::create(0),
                             PressureSummaryQueues::create(0), PressureDetailedQueues::create(0),
                             ArrayPressureQueues::create(0)};
    // Held by shared pointer so the reference make returns stays valid after the call; a second
    // make replaces it, and references to the old state are then invalid.
    std::shared_ptr<CollectorState> state;
    // Read by make when it builds the config, so set it before make; the statistics test toggles
    // it.
    bool enable_stats = false;

    // A running collector of this kind over these reads (no thread).
    CollectorState& make(TST kind, uint32_t motor_hz = 100, uint32_t touch_hz = 0,
                         uint32_t detailed_hz = 0, bool summary_buffer = true) {
        CollectorConfig c;
        c.motor_frequency = motor_hz;
        c.touch_frequency = touch_hz;
        c.detailed_frequency = detailed_hz;
        c.touch_sensor_type = kind;
        c.enable_stats = enable_stats;
        CollectorBuffers b = buffers;
        // The loop test for the detailed-only kind passes false here and expects that collector's
        // detailed reads to be counted as touch.
        if (!summary_buffer) b.summary = nullptr;
        // Each read ignores the device context and the uint8_t argument; the comma expression
        // counts the attempt first, then returns whatever the current scripted read gives, error
        // or value.
        DeviceReads reads{
            [this](DeviceContext&, uint8_t) { return ++motor_reads, motor(); },
            [this](DeviceContext&, uint8_t) { return ++touch_reads, touch(); },
            [this](DeviceContext&, uint8_t) { return ++summary_reads, summary(); },
            [this](DeviceContext&, uint8_t) { return ++detailed_reads, detailed(); },
            [this](DeviceContext&, uint8_t) { return ++array_reads, array(); },
        };
        // No thread is started: tests drive single steps or CollectorLoop cycles on the calling
        // thread against this state.
        state = std::make_shared<CollectorState>(
            c, std::make_shared<GuardedContext>(DeviceContext{}), b, kMaxMotorBufferLen,
            kMaxTouchBufferLen, std::move(reads));
        // The steps read only while the state is running; once stopped, a motor step returns
        // "Collector stopped" without reading.
        EXPECT_TRUE(state->begin_running());
        return *state;
    }

    // Queue 0 is the only motor queue and the first finger's queue for touch, summary and
    // detailed; one pushed sample makes each of these 1.
    size_t motor_len() const { return buffers.motor->len(0); }
    size_t touch_len() const { return buffers.touch->len(0); }
    size_t summary_len() const { return buffers.summary->len(0); }
    size_t detailed_len() const { return buffers.detailed->len(0); }
};

// 91 values split into five finger parts of nine and a palm part of 46: finger p holds p*9 to
// p*9+8 (finger 2: 18..26) and the palm holds 45..90. Each part has room for 46 values, and finger
// parts leave positions 9 to 45 at zero.
TEST(CollectorSteps, DetailedSplitOfZeroToNinety) {
    const auto values = counting(91);
    const auto parts = split_detailed(std::span<const uint16_t, 91>(values.data(), 91));
    for (size_t p = 0; p < 5; ++p) {
        EXPECT_EQ(parts[p].count, 9);
        EXPECT_EQ(parts[p].values[0], p * 9);
        EXPECT_EQ(parts[p].values[8], p * 9 + 8);
        for (size_t i = 9; i < 46; ++i) EXPECT_EQ(parts[p].values[i], 0) << p << " " << i;
    }
    EXPECT_EQ(parts[5].count, 46);
    EXPECT_EQ(parts[5].values[0], 45);
    EXPECT_EQ(parts[5].values[45], 90);
}

// A successful step returns the read's measured time, which must be above zero, and pushes one
// motor sample; a failing read returns its own error unchanged and pushes nothing, so the length
// stays 1.
TEST(CollectorSteps, MotorStepPushesAndMeasures) {
    Rig rig;
    CollectorState& c = rig.make(TST::None);
    auto r = collect_motor_status(c);
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r->motor.count(), 0);
    EXPECT_EQ(rig.motor_len(), 1u);

    rig.motor = [] { return Result<hand::MotorStatusData>(Error("boom")); };
    r = collect_motor_status(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "boom");
    EXPECT_EQ(rig.motor_len(), 1u);
}

// A stop raised while the read runs makes the step drop the sample it got and return "Collector
// stopped"; after that the step refuses before reading, so motor_reads stays at 1.
TEST(CollectorSteps, AStopBeforeOrDuringTheMotorStepPushesNothing) {
    Rig rig;
    CollectorState& c = rig.make(TST::None);
    rig.motor = [&] {
        c.stop();  // a stop while the read is in progress
        return Result<hand::MotorStatusData>(motor_sample());
    };
    auto r = collect_motor_status(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Collector stopped");
    EXPECT_EQ(rig.motor_len(), 0u);

    r = collect_motor_status(c);  // already stopped: no read at all
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(rig.motor_reads, 1);
}

TEST(CollectorSteps, PressureStepsOnTheirReadsOutcomes) {
    // Each case scripts one read on a fresh rig and runs one pressure step. When the motor read
    // fails, the tactile read is never made. A wrong-length tactile read still returns ok and
    // pushes its motor sample, but it pushes no parts and logs exactly one warning. A summary of
    // seven is accepted without a warning, while detailed data must be exactly 91 long.
    struct Case {
        const char* what;
        bool detailed;  // collect_pressure_detailed, else summary
        std::function<void(Rig&)> script;
        bool ok;
        size_t motor_pushed, parts_pushed;  // parts: summary or detailed queue 0
        int tactile_reads;
        const char* warning;
    } cases[] = {
        {"summary ok", false, [](Rig&) {}, true, 1, 1, 1, nullptr},
        {"summary of five", false, [](Rig& r) { r.summary = [] { return counting(5); }; }, true, 1,
         0, 1, "Modulus Summary data length incorrect: 5, expected 6"},
        {"summary of seven", false, [](Rig& r) { r.summary = [] { return counting(7); }; }, true, 1,
         1, 1, nullptr},
        {"summary fails", false,
         [](Rig& r) { r.summary = [] { return Result<std::vector<uint16_t>>(Error("s")); }; },
         false, 1, 0, 1, nullptr},
        {"motor fails", false,
         [](Rig& r) { r.motor = [] { return Result<hand::MotorStatusData>(Error("m")); }; }, false,
         0, 0, 0, nullptr},
        {"detailed ok", true, [](Rig&) {}, true, 1, 1, 1, nullptr},
        {"detailed of 92", true, [](Rig& r) { r.detailed = [] { return counting(92); }; }, true, 1,
         0, 1, "Modulus Detailed data length incorrect: 92, expected 91"},
        {"detailed of 90", true, [](Rig& r) { r.detailed = [] { return counting(90); }; }, true, 1,
         0, 1, "Modulus Detailed data length incorrect: 90, expected 91"},
    };
    // A new capture and rig per case, so counts, queues and warnings never carry over from one
    // case to the next.
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        LogCapture log;
        Rig rig;
        cs.script(rig);
        CollectorState& c = rig.make(TST::Pressure);
        auto r = cs.detailed ? collect_pressure_detailed(c) : collect_pressure_summary(c);
        EXPECT_EQ(r.ok(), cs.ok);
        EXPECT_EQ(rig.motor_len(), cs.motor_pushed);
        EXPECT_EQ(cs.detailed ? rig.detailed_len() : rig.summary_len(), cs.parts_pushed);
        EXPECT_EQ(cs.detailed ? rig.detailed_reads : rig.summary_reads, cs.tactile_reads);
        // The warnings are compared as a whole list, so a case with a message must log that one
        // line and nothing else at Warn.
        const auto warns = log.messages(Level::Warn);
        if (cs.warning)
            EXPECT_EQ(warns, std::vector<std::string>{cs.warning});
        else
            EXPECT_TRUE(warns.empty());
    }
}

// Seven values 10..16: parts 0 to 5 receive 10 to 15, one value each, and 16 is dropped without a
// warning.
TEST(CollectorSteps, SummaryOfSevenPushesItsFirstSix) {
    Rig rig;
    rig.summary = [] { return std::vector<uint16_t>{10, 11, 12, 13, 14, 15, 16}; };
    ASSERT_TRUE(collect_pressure_summary(rig.make(TST::Pressure)).ok());
    auto parts = rig.buffers.summary->take_all();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(parts[i], std::vector<uint16_t>{uint16_t(10 + i)});
}

// Unlike the motor step, a stop raised during the summary read discards nothing: the step returns
// ok and pushes both the motor sample and the summary parts.
TEST(CollectorSteps, AStopDuringAPressureStepsReadsStillPushes) {
    Rig rig;
    CollectorState& c = rig.make(TST::Pressure);
    rig.summary = [&] {
        c.stop();
        return Result<std::vector<uint16_t>>(counting(6));
    };
    EXPECT_TRUE(collect_pressure_summary(c).ok());
    EXPECT_EQ(rig.motor_len(), 1u);
    EXPECT_EQ(rig.summary_len(), 1u);
}

// In every case here the combined read pushes its motor sample whatever the tactile read gives, so
// a tactile failure or a wrong length still adds one to the motor queue.
TEST(CollectorSteps, CombinedReads) {
    {
        SCOPED_TRACE("capacitive, four items");
        LogCapture log;
        Rig rig;
        rig.touch = [] { return std::vector<touch::TouchFingerItem>(4); };
        EXPECT_TRUE(read_capacitive(rig.make(TST::Capacitive)).ok());
        EXPECT_EQ(rig.motor_len(), 1u);
        EXPECT_EQ(rig.touch_len(), 0u);
        EXPECT_EQ(log.messages(Level::Warn),
                  std::vector<std::string>{"Touch data length incorrect: 4"});
    }
    {
        SCOPED_TRACE("capacitive, five items, then a failing touch read");
        Rig rig;
        CollectorState& c = rig.make(TST::Capacitive);
        EXPECT_TRUE(read_capacitive(c).ok());
        // Five items push one entry into each finger's queue.
        EXPECT_EQ(rig.buffers.touch->lens(), (std::array<size_t, 5>{1, 1, 1, 1, 1}));
        rig.touch = [] { return Result<std::vector<touch::TouchFingerItem>>(Error("t")); };
        EXPECT_FALSE(read_capacitive(c).ok());
        EXPECT_EQ(rig.motor_len(), 2u);  // the motor sample stays pushed
        EXPECT_EQ(rig.touch_len(), 1u);
    }
    {
        SCOPED_TRACE("array pressure");
        Rig rig;
        EXPECT_TRUE(read_array_pressure(rig.make(TST::ArrayPressure)).ok());
        EXPECT_EQ(rig.buffers.array->len(0), 1u);
    }
    {
        SCOPED_TRACE("hybrid: 92 detailed values, 7 summary values");
        LogCapture log;
        Rig rig;
        // Seven summary values are accepted while 92 detailed values only warn, so the hybrid
        // returns ok, pushes the summary and leaves the detailed parts out.
        rig.summary = [] { return counting(7); };
        rig.detailed = [] { return counting(92); };
        // Motor at 100, touch at 20 and detailed at 5 give a pressure collector with both tactile
        // rates set and a summary buffer: the hybrid configuration.
        EXPECT_TRUE(read_hybrid(rig.make(TST::Pressure, 100, 20, 5)).ok());
        EXPECT_EQ(rig.summary_len(), 1u);
        EXPECT_EQ(rig.detailed_len(), 0u);
        EXPECT_EQ(
            log.messages(Level::Warn),
            std::vector<std::string>{"Modulus Detailed data length incorrect: 92, expected 91"});
    }
    {
        SCOPED_TRACE("hybrid: the summary fails, the detailed read still happens");
        Rig rig;
        rig.summary = [] { return Result<std::vector<uint16_t>>(Error("s")); };
        // The hybrid returns the summary's error, yet it still makes the detailed read; its valid
        // 91 values are not pushed, and neither are summary parts, while the motor sample is.
        auto r = read_hybrid(rig.make(TST::Pressure, 100, 20, 5));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "s");
        EXPECT_EQ(rig.detailed_reads, 1);
        EXPECT_EQ(rig.motor_len(), 1u);
        EXPECT_EQ(rig.summary_len() + rig.detailed_len(), 0u);
    }
}

// Runs `n` cycles of a loop and gives the lines logged at `level`.
std::vector<std::string> lines_of_cycles(CollectorLoop& loop, int n, Level level) {
    // The capture is made before the cycles and ends on return, so only lines from these n cycles
    // are returned.
    LogCapture log;
    for (int i = 0; i < n; ++i) loop.run_cycle();
    return log.messages(level);
}

// Every failing cycle is counted in the statistics, but only some are logged: 150 motor failures
// give two Warn lines and 25 combined failures give three Error lines.
TEST(CollectorLoopAccounting, ErrorLinesAreThrottled) {
    {
        Rig rig;
        rig.motor = [] { return Result<hand::MotorStatusData>(Error("no reply")); };
        CollectorLoop loop(rig.make(TST::None));
        auto warns = lines_of_cycles(loop, 150, Level::Warn);
        EXPECT_EQ(warns, std::vector<std::string>(2, "Motor data collection error: no reply"));
        EXPECT_EQ(loop.stats().motor.errors, 150u);
    }
    {
        Rig rig;
        rig.touch = [] { return Result<std::vector<touch::TouchFingerItem>>(Error("t")); };
        CollectorLoop loop(rig.make(TST::Capacitive, 100, 100));  // every cycle combined
        auto errors = lines_of_cycles(loop, 25, Level::Error);
        EXPECT_EQ(errors,
                  std::vector<std::string>(3, "Combined motor+touch data collection error: t"));
        EXPECT_EQ(loop.stats().touch.errors, 25u);
        // The combined failure counts as an error in the motor stream too, though only the touch
        // read failed.
        EXPECT_EQ(loop.stats().motor.errors, 25u);
    }
}

TEST(CollectorLoopAccounting, EachWorkCountsInItsStreams) {
    {
        SCOPED_TRACE("hybrid 100/20/30 over 30 cycles");
        Rig rig;
        // With motor at 100 and touch at 20, the summary falls on every fifth cycle, and the
        // detailed read at 30 on every third, as the counts beside the checks list; summary_reads
        // equal to touch.success shows the summary is counted in the touch stream.
        CollectorLoop loop(rig.make(TST::Pressure, 100, 20, 30));
        lines_of_cycles(loop, 30, Level::Info);
        EXPECT_EQ(loop.stats().motor.success, 30u);
        EXPECT_EQ(loop.stats().touch.success, 6u);      // 0, 5, …, 25
        EXPECT_EQ(loop.stats().detailed.success, 10u);  // 0, 3, …, 27
        EXPECT_EQ(rig.summary_reads, 6);
        EXPECT_EQ(rig.detailed_reads, 10);
    }
    {
        SCOPED_TRACE("detailed-only kind: detailed reads count as touch");
        Rig rig;
        // Pressure with touch 50, detailed 0 and no summary buffer: over four cycles at 100 Hz,
        // every second cycle reads the detailed values, counts them as touch and pushes them to
        // the detailed queues.
        CollectorLoop loop(rig.make(TST::Pressure, 100, 50, 0, false));
        lines_of_cycles(loop, 4, Level::Info);
        EXPECT_EQ(loop.stats().touch.success, 2u);
        EXPECT_EQ(loop.stats().detailed.success, 0u);
        EXPECT_EQ(rig.detailed_len(), 2u);
    }
    {
        SCOPED_TRACE("hybrid detailed failures: detailed and touch errors, the combined line");
        Rig rig;
        rig.detailed = [] { return Result<std::vector<uint16_t>>(Error("d")); };
        // All rates at 100, so the single cycle runs motor, summary and detailed together; the
        // detailed read's error gives the combined Error line and counts in both the detailed and
        // the touch stream.
        CollectorLoop loop(rig.make(TST::Pressure, 100, 100, 100));
        auto errors = lines_of_cycles(loop, 1, Level::Error);
        EXPECT_EQ(errors, std::vector<std::string>{
                              "Combined motor+pressure summary+detailed collection error: d"});
        EXPECT_EQ(loop.stats().detailed.errors, 1u);
        EXPECT_EQ(loop.stats().touch.errors, 1u);
    }
}

TEST(CollectorLoopAccounting, AStoppedMotorStepIsNotCountedAndTheLoopClosesWithStatistics) {
    LogCapture log;
    Rig rig;
    CollectorState& c = rig.make(TST::None, 2'000'000);  // period 0: no waits
    rig.motor = [&] {
        // motor_reads is bumped before this runs, so the third read stops the collector while it
        // is reading.
        if (rig.motor_reads == 3) c.stop();
        return Result<hand::MotorStatusData>(motor_sample());
    };
    CollectorLoop loop(c);
    // run loops until the stop; the third cycle is counted, but its step ends as stopped, which
    // counts neither as a success nor as an error and is logged at Debug.
    loop.run();
    EXPECT_EQ(loop.cycles(), 3u);
    EXPECT_EQ(loop.stats().motor.success, 2u);
    EXPECT_EQ(loop.stats().motor.errors, 0u);
    EXPECT_TRUE(log.contains(Level::Debug, "Motor collection stopped: Collector stopped"));
    const auto infos = log.messages(Level::Info);
    // The last four Info lines close the run in a fixed order: stop signal, stopped, the
    // statistics line, thread exit.
    ASSERT_GE(infos.size(), 5u);
    EXPECT_EQ(infos[infos.size() - 4], "Data collector stop signal sent");
    EXPECT_EQ(infos[infos.size() - 3], "Data collector stopped");
    // The average read time depends on the machine; the counts do not.
    const std::string& stats = infos[infos.size() - 2];
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(stats.rfind("Collection Stats [Loop: 3] - Motor: success=2, errors=0, avg=", 0), 0u)
        << stats;
    // Touch shows zeros because a None-kind collector never reads touch.
    EXPECT_NE(stats.find("ms | Touch: success=0, errors=0, avg=0ms"), std::string::npos) << stats;
    EXPECT_EQ(infos.back(), "Data collector thread exiting");
}

TEST(CollectorLoopAccounting, StatisticsEveryTenThousandCyclesWhenAskedFor) {
    // Ten thousand cycles give exactly one statistics line when enabled and none otherwise, so a
    // successful cycle logs nothing else at Info.
    for (bool enabled : {false, true}) {
        Rig rig;
        rig.enable_stats = enabled;
        CollectorLoop loop(rig.make(TST::None));
        auto infos = lines_of_cycles(loop, 10000, Level::Info);
        EXPECT_EQ(infos.size(), enabled ? 1u : 0u);
        if (enabled) {
            EXPECT_EQ(infos[0].rfind("Collection Stats [Loop: 10000] - Motor: success=10000", 0),
                      0u);
        }
    }
}

}  // namespace
}  // namespace velmo::collector
