// The bounds the master's pace sets. How long a FoE write may take: the base, plus twice the time
// the master's pace needs for the file's packets. The master cuts the file into packets of the
// slave's transmit mailbox (its boot mailbox in BOOT) less 12 header bytes and moves each in three
// steps, a step taking the longer of the loop's cycle and one kernel tick, taken as 10 ms.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ethercat/ec_device_port.h"
#include "ethercat/ec_request_runner.h"
#include "sim/ec_sim_device.h"
#include "sim/ec_sim_master.h"
#include "support/log_capture.h"

namespace velmo::ec {
namespace {

using std::chrono::milliseconds;

TEST(FoeWriteBound, FollowsTheTransmitMailboxAndTheSlowerOfCycleAndTick) {
    constexpr size_t kMiB = size_t{1} << 20;
    constexpr size_t k132KiB = 132 * 1024;
    struct Case {
        const char* what;
        size_t size;
        uint16_t tx_mailbox;
        uint32_t cycle_ns;
        milliseconds tick;
        milliseconds want;
    } cases[] = {
        // 9040 packets of 116 bytes: at a 1 ms cycle a 250 Hz master needs
        // 9040 × 3 × 4 ms = 108 s, a 100 Hz one 271 s; the bound allows 542 s.
        {"1 MiB, 128-byte mailbox, 1 ms loop", kMiB, 128, 1'000'000, milliseconds(10),
         milliseconds(30'000 + 542'400)},
        {"the same with a 4 ms tick (as a test may shorten it)", kMiB, 128, 1'000'000,
         milliseconds(4), milliseconds(30'000 + 216'960)},
        // 1166 packets: 35 s at a 10 ms tick, whatever the receive mailbox.
        {"132 KiB, 128-byte mailbox, 1 ms loop", k132KiB, 128, 1'000'000, milliseconds(10),
         milliseconds(30'000 + 69'960)},
        {"a loop slower than the tick paces the master", kMiB, 128, 20'000'000, milliseconds(10),
         milliseconds(30'000 + 1'084'800)},
        {"no loop: the master's own thread at its tick", 116 * 9, 128, 0, milliseconds(10),
         milliseconds(30'000 + 600)},
        {"a 1024-byte mailbox", kMiB, 1024, 1'000'000, milliseconds(10),
         milliseconds(30'000 + 62'220)},
        {"no mailbox in the record counts as 128", kMiB, 0, 1'000'000, milliseconds(10),
         milliseconds(30'000 + 542'400)},
        {"a mailbox too small to carry data counts as 128", kMiB, 12, 1'000'000, milliseconds(10),
         milliseconds(30'000 + 542'400)},
        {"an empty file is one packet", 0, 128, 250'000, milliseconds(10),
         milliseconds(30'000 + 60)},
        {"a file ending on a packet's end takes one more, empty", 116, 128, 1'000'000,
         milliseconds(10), milliseconds(30'000 + 120)},
        // 2^26 + 1 packets of 1 byte, six steps of 4.29 s each: no overflow.
        {"the largest file in 1-byte packets at the longest cycle", size_t{64} << 20, 13,
         UINT32_MAX, milliseconds(10), milliseconds(30'000 + 1'729'382'282'278LL)},
    };
    for (const Case& c : cases) {
        RequestTimings t;
        t.kernel_tick = c.tick;
        set_request_timings_for_tests(t);
        EXPECT_EQ(foe_write_timeout(c.size, c.tx_mailbox, c.cycle_ns), c.want) << c.what;
    }
    set_request_timings_for_tests(std::nullopt);
}

// The tick is the longest of the usual kernels' (100 Hz): a shorter one set in
// the environment would only shrink the margin, and none is read.
TEST(FoeWriteBound, TheStepIsAtLeastTenMillisecondsWhateverTheEnvironmentSays) {
    ::setenv("VELMO_EC_FOE_TICK_MS", "1", 1);
    testing::LogCapture logs;
    EXPECT_EQ(request_timings().kernel_tick, milliseconds(10));
    // 9 packets of 116 bytes, 6 steps of 10 ms each, with no loop or a 1 ms one.
    EXPECT_EQ(foe_write_timeout(116 * 9 - 1, 128, 0), milliseconds(30'000 + 540));
    EXPECT_EQ(foe_write_timeout(116 * 9 - 1, 128, 1'000'000), milliseconds(30'000 + 540));
    EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
    ::unsetenv("VELMO_EC_FOE_TICK_MS");
}

// The dictionary scan's quiet time per exchange the master may still make:
// twice its 1 s answer wait plus three steps of the longer of cycle and tick.
// One subindex left out at the end (two exchanges) at a cycle up to 10 ms: 4.12 s.
TEST(DictionaryQuiet, AnExchangeIsTheAnswerWaitAndThreeStepsTwiceOver) {
    struct Case {
        const char* what;
        uint32_t cycle_ns;
        milliseconds want;
    } cases[] = {
        {"no loop: the master's own thread at its tick", 0, milliseconds(2'060)},
        {"a 1 ms loop, faster than the tick", 1'000'000, milliseconds(2'060)},
        {"a 50 ms loop paces the master", 50'000'000, milliseconds(2'300)},
        {"the longest cycle", UINT32_MAX, milliseconds(2'000 + 25'770)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dictionary_quiet_per_exchange(c.cycle_ns), c.want) << c.what;
}

TEST(FoeWriteBound, TheMailboxesComeFromTheSlavesRecordForItsState) {
    struct Case {
        uint8_t al_state;
        uint16_t want_rx;
        uint16_t want_tx;
    } cases[] = {
        {kAlPreop, 256, 192}, {kAlOp, 256, 192}, {3 /* BOOT */, 512, 320}, {3 | 0x10, 512, 320}};
    for (const Case& c : cases) {
        auto bus = std::make_shared<sim::EcSimMaster>();
        sim::EcSimSlave slave;
        slave.rx_mailbox_size = 256;
        slave.tx_mailbox_size = 192;
        slave.boot_rx_mailbox_size = 512;
        slave.boot_tx_mailbox_size = 320;
        slave.al_state = c.al_state;
        bus->add_slave(std::move(slave));
        auto requests = DeviceRequests::over(sim::make_sim_device(bus));
        ASSERT_TRUE(requests.ok());
        auto info = (*requests)->slave_info(0);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->rx_mailbox_size, c.want_rx) << int(c.al_state);
        EXPECT_EQ(info->tx_mailbox_size, c.want_tx) << int(c.al_state);
    }
}

}  // namespace
}  // namespace velmo::ec
