// The adapters' bounded frame queue: order per key and over all keys, frames
// dropped by their stamp, the bounds under a flood, and one warn line per
// overflow episode.
#include "transport/can/can_frame_queue.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace velmo {
namespace {

using testing::LogCapture;

CanFrame frame(uint32_t id, uint8_t n) {
    return CanFrame{id, {n}};
}

TEST(CanFrameQueue, TakesByKeyInArrivalOrderAndAnyKeyOldestFirst) {
    CanFrameQueue q("t");
    q.push({0, 0x10}, frame(0x10, 1));
    q.push({1, 0x20}, frame(0x20, 2));
    q.push({0, 0x10}, frame(0x10, 3));
    q.push({0, 0x30}, frame(0x30, 4));
    EXPECT_EQ(q.take({0, 0x10}), frame(0x10, 1));
    EXPECT_EQ(q.take({0, 0x20}), std::nullopt);  // another channel
    auto channel0 = [](const CanQueueKey& k) { return k.channel == 0; };
    EXPECT_EQ(q.take_first(channel0), frame(0x10, 3));
    EXPECT_EQ(q.take_first(channel0), frame(0x30, 4));
    EXPECT_EQ(q.take_first(channel0), std::nullopt);
    EXPECT_EQ(q.size(), 1u);
    q.purge_channel(1);
    EXPECT_EQ(q.size(), 0u);
}

// Frames dropped one by one by their stamp: the others keep their order, a
// key left empty is gone, and the count follows.
TEST(CanFrameQueue, DropsSingleFramesByKeyAndStamp) {
    CanFrameQueue q("t");
    q.push({0, 0x10}, frame(0x10, 1), 100);
    q.push({0, 0x10}, frame(0x10, 2), 300);
    q.push({0, 0x10}, frame(0x10, 3), 150);
    q.push({0, 0x20}, frame(0x20, 4), 120);
    q.push({1, 0x10}, frame(0x10, 5), 50);
    EXPECT_EQ(q.drop_frames([](const CanQueueKey& k, uint32_t stamp) {
        return k.channel == 0 && stamp < 200;
    }),
              3u);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.size({0, 0x20}), 0u);
    auto any = [](const CanQueueKey&) { return true; };
    EXPECT_EQ(q.take_first(any), frame(0x10, 2));
    EXPECT_EQ(q.take_first(any), frame(0x10, 5));
}

TEST(CanFrameQueue, FloodOfOneIdentifierKeepsTheNewestAndSparesTheOthers) {
    LogCapture logs;
    CanFrameQueue q("qz_velmo_sdk::can::zqwl", {4, 100});
    q.push({0, 0x99}, frame(0x99, 0));
    for (uint8_t i = 0; i < 200; ++i) q.push({0, 0x10}, frame(0x10, i));
    EXPECT_EQ(q.size({0, 0x10}), 4u);
    EXPECT_EQ(q.size({0, 0x99}), 1u);
    EXPECT_EQ(q.dropped_total(), 196u);
    EXPECT_EQ(q.take({0, 0x10}), frame(0x10, 196));
    // The episode ends with the next take: one line, with the count.
    EXPECT_EQ(logs.messages(log::Level::Warn),
              std::vector<std::string>{"CAN frame queue full: dropped 196 oldest frames (at most "
                                       "4 per identifier, 100 in all)"});
    q.take({0, 0x10});
    EXPECT_EQ(logs.messages(log::Level::Warn).size(), 1u);
}

TEST(CanFrameQueue, FloodOfManyIdentifiersDropsTheOldestOverall) {
    LogCapture logs;
    CanFrameQueue q("t", {8, 16});
    for (uint32_t id = 0; id < 1000; ++id) q.push({0, id}, frame(id, 0));
    EXPECT_EQ(q.size(), 16u);
    EXPECT_EQ(q.take({0, 983}), std::nullopt);
    EXPECT_EQ(q.take_first([](const CanQueueKey&) { return true; }), frame(984, 0));
    EXPECT_EQ(q.dropped_total(), 984u);
    q.purge();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(logs.messages(log::Level::Warn).size(), 1u);
    // A new flood is a new episode.
    for (uint32_t id = 0; id < 17; ++id) q.push({0, id}, frame(id, 0));
    q.purge();
    EXPECT_EQ(logs.messages(log::Level::Warn).size(), 2u);
}

}  // namespace
}  // namespace velmo
