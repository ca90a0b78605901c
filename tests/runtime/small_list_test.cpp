// The motor status lists: up to eight values inside the record, more on the
// heap, and the same values whichever way the list was filled, copied or moved.
#include "runtime/small_list.h"

#include <gtest/gtest.h>

#include <numeric>
#include <span>
#include <vector>

namespace velmo {
namespace {

using List = SmallList<int16_t, 8>;

std::vector<int16_t> counting(size_t n) {
    std::vector<int16_t> v(n);
    std::iota(v.begin(), v.end(), int16_t{-3});
    return v;
}

std::vector<int16_t> contents(const List& l) {
    return std::vector<int16_t>(l.begin(), l.end());
}

// Every way of filling a list, at sizes around the inline room (8).
TEST(SmallList, EveryFillKeepsTheValuesAtEverySizeAroundTheInlineRoom) {
    for (size_t n : {0u, 1u, 6u, 7u, 8u, 9u, 20u}) {
        const std::vector<int16_t> want = counting(n);
        List pushed;
        for (int16_t v : want) pushed.push_back(v);
        List assigned;
        assigned.assign(want.begin(), want.end());
        List resized;
        resized.resize(n, 5);
        std::copy(want.begin(), want.end(), resized.begin());
        for (const List* l : {&pushed, &assigned, &resized}) {
            EXPECT_EQ(contents(*l), want) << n;
            EXPECT_EQ(l->size(), n);
            EXPECT_EQ(std::span<const int16_t>(*l).size(), n);
        }
        EXPECT_EQ(pushed, assigned);
    }
}

// A list that moved to the heap and one that did not, copied and moved, then
// refilled: no copy may share or lose the other's values.
TEST(SmallList, CopiesAndMovesOfInlineAndHeapListsAreIndependent) {
    for (size_t n : {6u, 12u}) {
        const std::vector<int16_t> want = counting(n);
        List original(want.begin(), want.end());
        List copy = original;
        copy[0] = 99;
        EXPECT_EQ(contents(original), want) << n;
        List moved = std::move(copy);
        EXPECT_EQ(moved[0], 99);
        EXPECT_EQ(moved.size(), n);

        original.clear();
        EXPECT_TRUE(original.empty());
        original.push_back(7);  // back inline after a clear
        EXPECT_EQ(contents(original), std::vector<int16_t>{7});
        original.assign(3, 4);
        EXPECT_EQ(contents(original), (std::vector<int16_t>{4, 4, 4}));
    }
}

TEST(SmallList, GrowingPastTheInlineRoomKeepsTheEarlierValues) {
    List l{1, 2, 3, 4, 5, 6, 7, 8};
    l.resize(10, -1);
    EXPECT_EQ(contents(l), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8, -1, -1}));
    l.resize(2);
    EXPECT_EQ(contents(l), (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(l.back(), 2);
}

}  // namespace
}  // namespace velmo
