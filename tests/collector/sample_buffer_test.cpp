// The sample buffers through their exports, filled by the capped push the
// collectors use: order, caps, take-all pops, per-queue maximums, conversions
// and every argument the pops refuse.
#include "collector/sample_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "qz_velmo_sdk.h"

namespace velmo::collector {
namespace {

// The cap every push here passes, as the collectors do: once a queue holds this many entries, a
// push drops the oldest.
constexpr size_t kCap = 1000;

// A motor sample whose first position marks it.
hand::MotorStatusData motor_sample(uint16_t mark) {
    return {{mark, 2, 3, 4, 5, 6},
            {-1, -2, -3, -4, -5, -6},
            {7, 8, 9, 10, 11, 12},
            {0, 1, 2, 3, 255, 0}};
}

// Every field gets its own value, so a field copied into the wrong C member shows; the proximities
// need more than 16 bits.
touch::TouchFingerItem touch_item(uint16_t mark) {
    touch::TouchFingerItem t;
    t.normal1 = mark;
    t.normal2 = 2;
    t.normal3 = 3;
    t.tangential1 = 4;
    t.tangential2 = 5;
    t.tangential3 = 6;
    t.dir1 = 7;
    t.dir2 = 8;
    t.dir3 = 9;
    t.self_proximity1 = 100000;
    t.self_proximity2 = 200000;
    t.self_proximity3 = 300000;
    t.status = 0xBEEF;
    return t;
}

// Finger i gets mark + i: with marks 0, 10 and 20, finger 1 of the third sample has normal force
// 21.
std::array<touch::TouchFingerItem, kTouchFingers> touch_sample(uint16_t mark) {
    std::array<touch::TouchFingerItem, kTouchFingers> out;
    for (size_t i = 0; i < kTouchFingers; ++i) out[i] = touch_item(static_cast<uint16_t>(mark + i));
    return out;
}

struct MotorFixture {
    // A 16-entry buffer released through motor_buffer_free; push goes straight to queue 0 with a
    // cap, as a collector does, and the exports are used only to read back.
    std::unique_ptr<MotorBuffer, void (*)(MotorBuffer*)> buf{motor_buffer_new(16),
                                                             motor_buffer_free};
    void push(uint16_t mark, size_t cap = kCap) { buf->queues->push(0, motor_sample(mark), cap); }
    std::vector<uint16_t> pop(size_t max) {
        std::vector<CMotorStatusData> out(max);
        // Preset to 99, so a pop that never writes the count is caught.
        size_t n = 99;
        EXPECT_EQ(motor_buffer_pop_all(buf.get(), out.data(), max, &n), 0);
        std::vector<uint16_t> marks;
        for (size_t i = 0; i < n; ++i) marks.push_back(out[i].positions[0]);
        return marks;
    }
};

// A pop with a maximum of 3 out of 5 gives the oldest three and discards the other two, so every
// pop takes the whole queue. On an empty queue it returns 0 with a count of 0.
TEST(SampleBuffer, PopBelowQueueLengthGivesTheOldestAndEmpties) {
    MotorFixture f;
    for (uint16_t i = 1; i <= 5; ++i) f.push(i);
    EXPECT_EQ(motor_buffer_len(f.buf.get()), 5u);
    EXPECT_EQ(f.pop(3), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(motor_buffer_len(f.buf.get()), 0u);
    EXPECT_EQ(motor_buffer_is_empty(f.buf.get()), 1);
    EXPECT_EQ(f.pop(3), std::vector<uint16_t>{});  // empty: 0 and count 0
}

// 1001 pushes with a cap of 1000: the first sample is dropped, 2..1001 remain in order, and the
// initial capacity of 16 did not limit them.
TEST(SampleBuffer, CappedPushDropsTheOldest) {
    MotorFixture f;
    for (uint16_t i = 1; i <= 1001; ++i) f.push(i);
    EXPECT_EQ(motor_buffer_len(f.buf.get()), 1000u);
    auto marks = f.pop(2000);
    ASSERT_EQ(marks.size(), 1000u);
    EXPECT_EQ(marks.front(), 2);
    EXPECT_EQ(marks.back(), 1001);
}

// A buffer made with capacity 0 still takes 20 pushes; a capacity of SIZE_MAX cannot be reserved,
// and every constructor returns null for it.
TEST(SampleBuffer, CapacityZeroAcceptsPushesAndUnreservableCapacityGivesNull) {
    MotorBuffer* zero = motor_buffer_new(0);
    ASSERT_NE(zero, nullptr);
    for (uint16_t i = 0; i < 20; ++i) zero->queues->push(0, motor_sample(i), kCap);  // grows
    EXPECT_EQ(motor_buffer_len(zero), 20u);
    motor_buffer_free(zero);

    const size_t huge = std::numeric_limits<size_t>::max();
    EXPECT_EQ(motor_buffer_new(huge), nullptr);
    EXPECT_EQ(touch_buffer_new(huge), nullptr);
    EXPECT_EQ(pressure_summary_buffer_new(huge), nullptr);
    EXPECT_EQ(pressure_detailed_buffer_new(huge), nullptr);
    EXPECT_EQ(array_pressure_touch_buffer_new(huge), nullptr);
}

// Each refusal returns -1, leaves the count at its preset 7 and leaves the queue at its one entry.
// len (0), is_empty (-1), clear and free also take null.
TEST(SampleBuffer, MotorPopRefusalsLeaveTheQueue) {
    MotorFixture f;
    f.push(1);
    CMotorStatusData out[2];
    size_t n = 7;
    struct Case {
        const char* what;
        MotorBuffer* buf;
        CMotorStatusData* out;
        size_t max;
        size_t* count;
    } cases[] = {
        {"maximum 0", f.buf.get(), out, 0, &n},
        {"null buffer", nullptr, out, 2, &n},
        {"null destination", f.buf.get(), nullptr, 2, &n},
        {"null count", f.buf.get(), out, 2, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(motor_buffer_pop_all(c.buf, c.out, c.max, c.count), -1) << c.what;
        EXPECT_EQ(n, 7u) << c.what;
        EXPECT_EQ(motor_buffer_len(f.buf.get()), 1u) << c.what;
    }
    EXPECT_EQ(motor_buffer_len(nullptr), 0u);
    EXPECT_EQ(motor_buffer_is_empty(nullptr), -1);
    EXPECT_EQ(motor_buffer_is_empty(f.buf.get()), 0);
    motor_buffer_clear(nullptr);
    motor_buffer_free(nullptr);
    motor_buffer_clear(f.buf.get());
    EXPECT_EQ(motor_buffer_len(f.buf.get()), 0u);
}

// Lists shorter than six are padded with zeros and longer ones are cut after the sixth; the 0xAA
// fill shows the zeros are written, not left over. The first sample's empty currents list becomes
// six zeros; the second keeps 6, -6, 1 and 255 in its last kept slots.
TEST(SampleBuffer, MotorListsArePaddedOrCutToSix) {
    MotorFixture f;
    f.buf->queues->push(0, hand::MotorStatusData{{1, 2}, {-3}, {}, {3}}, kCap);
    f.buf->queues->push(0,
                        hand::MotorStatusData{{1, 2, 3, 4, 5, 6, 7, 8},
                                              {-1, -2, -3, -4, -5, -6, -7, -8},
                                              {1, 1, 1, 1, 1, 1, 9},
                                              {0, 1, 2, 3, 255, 0, 1}},
                        kCap);
    CMotorStatusData out[2];
    std::memset(out, 0xAA, sizeof out);
    size_t n = 0;
    ASSERT_EQ(motor_buffer_pop_all(f.buf.get(), out, 2, &n), 0);
    ASSERT_EQ(n, 2u);
    const CMotorStatusData& s = out[0];
    EXPECT_EQ(s.positions[0], 1);
    EXPECT_EQ(s.positions[1], 2);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(s.positions[i], 0);
    EXPECT_EQ(s.speeds[0], -3);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(s.speeds[i], 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.currents[i], 0);
    EXPECT_EQ(s.states[0], 3);
    const CMotorStatusData& l = out[1];
    EXPECT_EQ(l.positions[5], 6);
    EXPECT_EQ(l.speeds[5], -6);
    EXPECT_EQ(l.currents[5], 1);
    EXPECT_EQ(l.states[4], 255);
}

// Each finger is popped up to its own maximum and the rest is discarded: finger 4 with maximum 2
// gets the first two samples, the refused finger 2 gets a count of 0 while the call still returns
// 0, and all five queues end empty.
TEST(SampleBuffer, TouchPopAllDeliversEachFingerByItsOwnMaximum) {
    // Finger 2 refused by a maximum of 0, then by a null destination.
    for (bool null_destination : {false, true}) {
        SCOPED_TRACE(null_destination ? "null destination" : "maximum 0");
        TouchBuffer* buf = touch_buffer_new(4);
        ASSERT_NE(buf, nullptr);
        for (uint16_t k = 0; k < 3; ++k) buf->queues->push_each(touch_sample(k * 10), kCap);
        size_t lens[5] = {};
        ASSERT_EQ(touch_buffer_len_all(buf, lens), 0);
        for (size_t len : lens) EXPECT_EQ(len, 3u);

        std::array<std::array<CTouchFingerItem, 3>, 5> store{};
        CTouchFingerItem* out[5];
        size_t max[5] = {3, 3, 3, 3, 2};
        size_t counts[5];
        std::fill(counts, counts + 5, 99);
        for (size_t i = 0; i < 5; ++i) out[i] = store[i].data();
        if (null_destination)
            out[2] = nullptr;
        else
            max[2] = 0;
        ASSERT_EQ(touch_buffer_pop_all(buf, out, max, counts), 0);
        EXPECT_EQ(counts[0], 3u);
        EXPECT_EQ(counts[2], 0u);
        EXPECT_EQ(counts[4], 2u);
        EXPECT_EQ(store[1][2].normal_force[0], 21);  // finger 1 of the third sample
        // Finger 4 of the second sample: mark 10 plus 4.
        EXPECT_EQ(store[4][1].normal_force[0], 14);
        ASSERT_EQ(touch_buffer_len_all(buf, lens), 0);
        for (size_t len : lens) EXPECT_EQ(len, 0u);  // finger 2's entries discarded too
        touch_buffer_free(buf);
    }
}

// The normal, tangential, dir and self_proximity fields map to normal_force, tangential_force,
// tangential_direction and proximity; finger 4 of a sample marked 1 has normal force 5. Bytes 18
// and 34 keep the 0xAA fill, so the padding between members is not written.
TEST(SampleBuffer, TouchItemIsCopiedFieldForFieldAndPaddingIsLeft) {
    TouchBuffer* buf = touch_buffer_new(1);
    buf->queues->push_each(touch_sample(1), kCap);
    CTouchFingerItem out;
    std::memset(&out, 0xAA, sizeof out);
    size_t n = 0;
    ASSERT_EQ(touch_buffer_pop_finger(buf, 4, &out, 1, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out.normal_force[0], 5);
    EXPECT_EQ(out.tangential_force[2], 6);
    EXPECT_EQ(out.tangential_direction[0], 7);
    EXPECT_EQ(out.tangential_direction[2], 9);
    EXPECT_EQ(out.proximity[0], 100000u);
    EXPECT_EQ(out.proximity[2], 300000u);
    EXPECT_EQ(out.status, 0xBEEF);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    EXPECT_EQ(bytes[18], 0xAA);
    EXPECT_EQ(bytes[34], 0xAA);
    // Index 5 is past the five fingers; len_all refuses a null buffer or a null output.
    EXPECT_EQ(touch_buffer_pop_finger(buf, 5, &out, 1, &n), -1);
    EXPECT_EQ(touch_buffer_len_all(buf, nullptr), -1);
    EXPECT_EQ(touch_buffer_len_all(nullptr, &n), -1);
    touch_buffer_free(buf);
}

// Part 5 is the palm and index 6 is refused. Popping one part takes only that part's queue, so
// afterwards part 0 still holds 10 while part 5 is empty. Either pop_all refuses a null output
// array.
TEST(SampleBuffer, PressurePartFiveIsThePalmAndSixIsRefused) {
    PressureSummaryBuffer* sum = pressure_summary_buffer_new(8);
    PressureDetailedBuffer* det = pressure_detailed_buffer_new(8);
    sum->queues->push_each({10, 11, 12, 13, 14, 15}, kCap);
    std::array<PressureDetailedItem, kPressureParts> items{};
    for (size_t p = 0; p < kPressureParts; ++p) {
        items[p].count = p == 5 ? 46 : 9;
        items[p].values[0] = static_cast<uint16_t>(100 + p);
    }
    det->queues->push_each(items, kCap);

    uint16_t v = 0;
    PressureDetailedItem item{};
    size_t n = 0;
    EXPECT_EQ(pressure_summary_buffer_pop_finger(sum, 6, &v, 1, &n), -1);
    EXPECT_EQ(pressure_detailed_buffer_pop_finger(det, 6, &item, 1, &n), -1);
    ASSERT_EQ(pressure_summary_buffer_pop_finger(sum, 5, &v, 1, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(v, 15);
    ASSERT_EQ(pressure_detailed_buffer_pop_finger(det, 5, &item, 1, &n), 0);
    EXPECT_EQ(item.count, 46);
    EXPECT_EQ(item.values[0], 105);

    // The other parts are still there; a pop of all six takes them.
    uint16_t s[6][2];
    uint16_t* outs[6];
    size_t max[6], counts[6];
    for (size_t i = 0; i < 6; ++i) outs[i] = s[i], max[i] = 2;
    ASSERT_EQ(pressure_summary_buffer_pop_all(sum, outs, max, counts), 0);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(s[0][0], 10);
    EXPECT_EQ(counts[5], 0u);
    EXPECT_EQ(pressure_summary_buffer_pop_all(sum, nullptr, max, counts), -1);
    EXPECT_EQ(pressure_detailed_buffer_pop_all(det, nullptr, max, counts), -1);
    pressure_summary_buffer_free(sum);
    pressure_detailed_buffer_free(det);
}

// Array samples hold up to 25 values: 30 are cut to 25 and three are padded with zeros; the bool
// flag becomes 1 or 0, and pop_all returns the number popped.
TEST(SampleBuffer, ArrayPressureSamplesOfThirtyAndThreeValues) {
    ArrayPressureTouchBuffer* buf = array_pressure_touch_buffer_new(2);
    std::vector<uint16_t> thirty(30);
    for (uint16_t i = 0; i < 30; ++i) thirty[i] = static_cast<uint16_t>(i + 1);
    buf->queues->push(0, touch::ArrayPressureTouchData{thirty, 7, true}, kCap);
    buf->queues->push(0, touch::ArrayPressureTouchData{{9, 8, 7}, 2, false}, kCap);
    EXPECT_EQ(array_pressure_touch_buffer_len(buf), 2u);

    CArrayPressureTouchData out[3];
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(array_pressure_touch_buffer_pop_all(buf, out, 3), 2);
    EXPECT_EQ(out[0].status, 7);
    EXPECT_EQ(out[0].flag, 1);
    EXPECT_EQ(out[0].count, 25);
    EXPECT_EQ(out[0].values[24], 25);
    EXPECT_EQ(out[1].count, 3);
    EXPECT_EQ(out[1].flag, 0);
    EXPECT_EQ(out[1].values[2], 7);
    for (int i = 3; i < 25; ++i) EXPECT_EQ(out[1].values[i], 0);

    buf->queues->push(0, touch::ArrayPressureTouchData{{1}, 0, false}, kCap);
    // A maximum of 0 copies nothing out, yet it still empties the queue and returns 0.
    EXPECT_EQ(array_pressure_touch_buffer_pop_all(buf, out, 0), 0);  // empties
    EXPECT_EQ(array_pressure_touch_buffer_len(buf), 0u);
    EXPECT_EQ(array_pressure_touch_buffer_pop_all(buf, nullptr, 3), -1);
    EXPECT_EQ(array_pressure_touch_buffer_pop_all(nullptr, out, 3), -1);
    EXPECT_EQ(array_pressure_touch_buffer_len(nullptr), 0u);
    array_pressure_touch_buffer_free(buf);
}

// Capacity 4: 1..3 fill slots 0 to 2, dropping 1 leaves 2 in slot 1, 4 goes to slot 3 and 5 wraps
// to slot 0. With four entries the ring is full, so 6 grows it to 8, and take_all still returns
// 2..6 oldest first.
TEST(SampleRing, GrowingWhileWrappedKeepsTheOrderAndReleasesEveryEntry) {
    // Entries own heap memory, so a lost or doubly released one shows under the sanitizers.
    SampleRing<std::vector<int>> ring(4);
    for (int i = 1; i <= 3; ++i) ring.push_back({i});
    ring.drop_front();                                 // the oldest now sits in the second slot
    for (int i = 4; i <= 6; ++i) ring.push_back({i});  // 5 wraps to the first slot, 6 grows
    EXPECT_EQ(ring.capacity(), 8u);
    auto taken = ring.take_all();
    std::vector<int> order;
    for (const auto& e : taken) order.push_back(e.at(0));
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), 8u);  // storage is kept
    ring.push_back({7});             // and entries left in the ring are released with it
}

// The handle and a collector each hold the queues by shared pointer; freeing the handle first
// leaves them alive for the collector, which can still push.
TEST(SampleBuffer, HandleFreedFirstLeavesTheBlockToItsOtherOwner) {
    MotorBuffer* host = motor_buffer_new(4);
    std::shared_ptr<MotorQueues> collector_ref = host->queues;
    motor_buffer_free(host);
    collector_ref->push(0, motor_sample(1), kCap);  // still pushable
    EXPECT_EQ(collector_ref->len(0), 1u);
}

}  // namespace
}  // namespace velmo::collector
