// The tactile values as the C records carry them.
#include "exports/touch_c_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmo::cexp {
namespace {

// Checks the functions that copy decoded tactile values into the flat C records: where each of a
// finger item's thirteen values lands, which raw-data list lengths are accepted and how shorter
// lists leave a zero tail, and how a force-3D point is laid out in bytes.
TEST(TouchCRecords, FingerItemFieldOrder) {
    // Each value equals its position in the initializer, so every expectation below names the item
    // field the record slot was filled from.
    touch::TouchFingerItem item{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    CTouchFingerItem out{};
    fill_touch_finger_item(out, item);
    EXPECT_EQ(out.normal_force[0], 1);
    EXPECT_EQ(out.normal_force[2], 3);
    EXPECT_EQ(out.tangential_force[0], 4);
    EXPECT_EQ(out.tangential_direction[2], 9);
    EXPECT_EQ(out.proximity[0], 10u);
    EXPECT_EQ(out.proximity[2], 12u);
    EXPECT_EQ(out.status, 13);
}

TEST(TouchCRecords, RawDataShapes) {
    auto lists = [](size_t t, size_t i, size_t m, size_t r, size_t p) {
        return touch::TouchRawData{std::vector<uint32_t>(t, 1), std::vector<uint32_t>(i, 2),
                                   std::vector<uint32_t>(m, 3), std::vector<uint32_t>(r, 4),
                                   std::vector<uint32_t>(p, 5)};
    };
    CTouchRawData first{};
    // The first-generation shape of 7, 11, 11, 11 and 7 values fills every array up to its last
    // slot.
    ASSERT_TRUE(fill_touch_raw_data(first, lists(7, 11, 11, 11, 7)));
    EXPECT_EQ(first.thumb[6], 1u);
    EXPECT_EQ(first.ring[10], 4u);
    EXPECT_EQ(first.pinky[6], 5u);

    CTouchRawData second{};
    // Six values per finger fill only the first six slots, and the rest keep the zero from
    // value-initialisation.
    ASSERT_TRUE(fill_touch_raw_data(second, lists(6, 6, 6, 6, 6)));
    EXPECT_EQ(second.thumb[5], 1u);
    EXPECT_EQ(second.thumb[6], 0u);
    EXPECT_EQ(second.index[5], 2u);
    EXPECT_EQ(second.index[6], 0u);
    EXPECT_EQ(second.pinky[6], 0u);

    // Mixed shapes, empty lists and an overlong thumb are all refused, and the record is left
    // unwritten.
    for (auto bad : {lists(6, 6, 6, 6, 7), lists(7, 11, 11, 11, 6), lists(0, 0, 0, 0, 0),
                     lists(8, 11, 11, 11, 7)}) {
        CTouchRawData out{};
        EXPECT_FALSE(fill_touch_raw_data(out, bad));
        EXPECT_EQ(out.thumb[0], 0u);
    }
}

TEST(TouchCRecords, Force3dPointBytes) {
    const CForce3dPoint p = c_force3d_point(touch::Force3dPoint{0x12, 0x34, 0xBEEF});
    EXPECT_EQ(p.high, 0x12);
    EXPECT_EQ(p.low, 0x34);
    EXPECT_EQ(p.value, 0xBEEF);
    // The first four bytes read as one little-endian u32: value << 16 | low << 8 | high.
    uint32_t as_u32 = 0;
    std::memcpy(&as_u32, &p, 4);
    EXPECT_EQ(as_u32, 0xBEEF3412u);
}

}  // namespace
}  // namespace velmo::cexp
