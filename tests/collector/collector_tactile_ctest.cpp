// Each tactile collector kind through the shared library alone, against a simulated
// hand of its sensor kind on a pty: start, run briefly, stop, wait, then drain the
// buffers. The hand's tactile registers are pinned to one known sample, so every
// collected sample must carry exactly the hand's values in the buffers' layout.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/serial_sim.h"

namespace {

using namespace std::chrono_literals;
using velmo::sim::RegisterKind;

bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A hand of one sensor kind on a pty, its tactile registers pinned to sample 7.
class TactileCollector : public ::testing::Test {
  protected:
    void open(uint8_t type) {
        velmo::sim::SimHand& hand =
            sim_.add_hand(1, velmo::sim::HandProfile::for_hardware_type(type));
        hand.touch().fill(hand.bank(), 7);
        hand.touch().pin(true);
        hand_ = &hand;
        handle_ = modbus_open(sim_.slave_path().c_str(), 115200);
        ASSERT_NE(handle_, nullptr);
        velmo_set_hardware_type(handle_, 1, type);
        motor_ = motor_buffer_new(1000);
    }
    void TearDown() override {
        motor_buffer_free(motor_);
        if (handle_ != nullptr) modbus_close(handle_);
    }
    uint16_t input(uint16_t address) { return hand_->bank().get(RegisterKind::Input, address); }

    // Starts the collector, lets it run until `enough` holds, then stops and joins it.
    void run(DataCollector* c, const std::function<bool()>& enough) {
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(data_collector_start(c), 0);
        EXPECT_TRUE(eventually(enough));
        EXPECT_EQ(data_collector_stop(c), 0);
        EXPECT_EQ(data_collector_wait(c), 0);
        EXPECT_EQ(data_collector_is_running(c), 0);
        EXPECT_GT(motor_buffer_len(motor_), 0u);  // motor samples come along every kind
        data_collector_free(c);
    }

    velmo::sim::SerialSim sim_;
    velmo::sim::SimHand* hand_ = nullptr;
    DeviceHandler* handle_ = nullptr;
    MotorBuffer* motor_ = nullptr;
};

size_t touch_len(const TouchBuffer* b) {
    std::array<size_t, 5> lens{};
    touch_buffer_len_all(b, lens.data());
    return lens[4];
}

// Every queue of a multi-queue buffer popped at once, room for all a collector keeps.
template <typename Buffer, typename Item, size_t N,
          int (*Pop)(Buffer*, Item* const*, const size_t*, size_t*)>
struct Drain {
    std::array<std::vector<Item>, N> parts;
    std::array<size_t, N> counts{};
    int pop(Buffer* b) {
        std::array<Item*, N> out{};
        std::array<size_t, N> max{};
        for (size_t p = 0; p < N; ++p) {
            parts[p].resize(1000);
            out[p] = parts[p].data();
            max[p] = parts[p].size();
        }
        return Pop(b, out.data(), max.data(), counts.data());
    }
};
// Five finger queues; six pressure queues, the five fingers and the palm.
using TouchDrain = Drain<TouchBuffer, CTouchFingerItem, 5, touch_buffer_pop_all>;
using SummaryDrain = Drain<PressureSummaryBuffer, uint16_t, 6, pressure_summary_buffer_pop_all>;
using DetailedDrain =
    Drain<PressureDetailedBuffer, PressureDetailedItem, 6, pressure_detailed_buffer_pop_all>;

// Capacitive hands of both generations: first (type 2) and second (type 11).
class CapacitiveCollector : public TactileCollector,
                            public ::testing::WithParamInterface<uint8_t> {};

TEST_P(CapacitiveCollector, SamplesAreTheHandsTouchStatus) {
    const uint8_t type = GetParam();
    open(type);
    TouchBuffer* touch = touch_buffer_new(1000);
    run(data_collector_new_capacitive(handle_, motor_, touch, 1, 200, 200, 0),
        [&] { return touch_len(touch) >= 2; });

    CTouchFingerData* direct = velmo_get_touch_status(handle_, 1);
    ASSERT_NE(direct, nullptr);
    TouchDrain drain;
    ASSERT_EQ(drain.pop(touch), 0);
    const auto& fingers = drain.parts;
    const auto& counts = drain.counts;
    for (size_t f = 0; f < 5; ++f) {
        SCOPED_TRACE(f);
        ASSERT_GE(counts[f], 2u);
        EXPECT_EQ(counts[f], counts[0]);  // the five parts of a sample come together
        for (size_t i = 0; i < counts[f]; ++i) {
            const CTouchFingerItem& got = fingers[f][i];
            const CTouchFingerItem& want = direct->items[f];
            EXPECT_EQ(0, memcmp(got.normal_force, want.normal_force, sizeof got.normal_force));
            EXPECT_EQ(0, memcmp(got.tangential_force, want.tangential_force,
                                sizeof got.tangential_force));
            EXPECT_EQ(0, memcmp(got.proximity, want.proximity, sizeof got.proximity));
            EXPECT_EQ(got.status, want.status);
        }
    }
    // The hand's own registers, not only what another read made of them.
    EXPECT_EQ(fingers[0][0].normal_force[0], input(type == 2 ? 4000 : 4200));
    EXPECT_EQ(fingers[4][0].status, input(type == 2 ? 4067 : 4229));
    free_touch_finger_data(direct);
    touch_buffer_free(touch);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, CapacitiveCollector, ::testing::Values(2, 11));

void expect_summary_of_hand(const SummaryDrain& d, const std::function<uint16_t(uint16_t)>& input) {
    for (size_t p = 0; p < 6; ++p) {
        SCOPED_TRACE(p);
        ASSERT_GE(d.counts[p], 1u);
        for (size_t i = 0; i < d.counts[p]; ++i)
            EXPECT_EQ(d.parts[p][i], input(static_cast<uint16_t>(6001 + p)));
    }
}

// Registers 6010..6100 split as nine per finger and 46 for the palm.
void expect_detailed_of_hand(const DetailedDrain& d,
                             const std::function<uint16_t(uint16_t)>& input) {
    for (size_t p = 0; p < 6; ++p) {
        SCOPED_TRACE(p);
        ASSERT_GE(d.counts[p], 1u);
        const size_t n = p == 5 ? 46 : 9;
        for (size_t i = 0; i < d.counts[p]; ++i) {
            const PressureDetailedItem& item = d.parts[p][i];
            ASSERT_EQ(item.count, n);
            for (size_t v = 0; v < n; ++v)
                EXPECT_EQ(item.values[v], input(static_cast<uint16_t>(6010 + 9 * p + v)));
            for (size_t v = n; v < 46; ++v) EXPECT_EQ(item.values[v], 0);
        }
    }
}

// The three pressure kinds on one hand: summary alone, detailed alone, and the hybrid (at
// 200 Hz motor, 100 Hz summary and 50 Hz detailed: both within a few cycles).
TEST_F(TactileCollector, PressureKindsFillTheirBuffersWithTheHandsValues) {
    struct Case {
        const char* name;
        bool summary, detailed;
        std::function<DataCollector*(PressureSummaryBuffer*, PressureDetailedBuffer*)> make;
    };
    open(12);
    const Case cases[] = {
        {"summary", true, false,
         [&](auto* sum, auto*) {
             return data_collector_new_pressure_summary(handle_, motor_, sum, 1, 200, 200, 0);
         }},
        {"detailed", false, true,
         [&](auto*, auto* det) {
             return data_collector_new_pressure_detailed(handle_, motor_, det, 1, 200, 200, 0);
         }},
        {"hybrid", true, true,
         [&](auto* sum, auto* det) {
             return data_collector_new_pressure_hybrid(handle_, motor_, sum, det, 1, 200, 100, 50,
                                                       0);
         }},
    };
    auto input_of_hand = [&](uint16_t a) { return input(a); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        motor_buffer_clear(motor_);
        PressureSummaryBuffer* summary = pressure_summary_buffer_new(1000);
        PressureDetailedBuffer* detailed = pressure_detailed_buffer_new(1000);
        run(c.make(summary, detailed), [&] { return motor_buffer_len(motor_) >= 10; });
        SummaryDrain sums;
        DetailedDrain details;
        ASSERT_EQ(sums.pop(summary), 0);
        ASSERT_EQ(details.pop(detailed), 0);
        if (c.summary) expect_summary_of_hand(sums, input_of_hand);
        if (c.detailed) expect_detailed_of_hand(details, input_of_hand);
        // A kind's buffer stays empty when the collector does not read that kind.
        if (!c.summary) {
            EXPECT_EQ(sums.counts[5], 0u);
        }
        if (!c.detailed) {
            EXPECT_EQ(details.counts[5], 0u);
        }
        // The hybrid reads the summary at least as often as the detailed values.
        if (c.summary && c.detailed) {
            EXPECT_GE(sums.counts[0], details.counts[0]);
        }
        pressure_summary_buffer_free(summary);
        pressure_detailed_buffer_free(detailed);
    }
}

TEST_F(TactileCollector, ArrayPressureSamplesAreTheHandsArray) {
    open(14);
    ArrayPressureTouchBuffer* array = array_pressure_touch_buffer_new(1000);
    run(data_collector_new_array_pressure(handle_, motor_, array, 1, 200, 200, 0),
        [&] { return array_pressure_touch_buffer_len(array) >= 2; });
    std::vector<CArrayPressureTouchData> out(1000);
    const int n = array_pressure_touch_buffer_pop_all(array, out.data(), out.size());
    ASSERT_GE(n, 2);
    EXPECT_EQ(array_pressure_touch_buffer_len(array), 0u);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].count, 25);
        EXPECT_EQ(out[i].status, input(8020));
        EXPECT_EQ(out[i].flag, input(8021) == 1 ? 1 : 0);
        for (uint16_t v = 0; v < 25; ++v) EXPECT_EQ(out[i].values[v], input(8100 + v));
    }
    array_pressure_touch_buffer_free(array);
}

}  // namespace
