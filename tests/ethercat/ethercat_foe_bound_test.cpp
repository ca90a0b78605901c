// How long a FoE write may take: four of the master's cycles for each
// mailbox-sized packet beyond the base, the mailbox read from the slave's
// record (its boot mailbox in BOOT).
#include <gtest/gtest.h>

#include "ethercat/ec_device_port.h"
#include "ethercat/ec_request_runner.h"
#include "sim/ec_sim_device.h"
#include "sim/ec_sim_master.h"

namespace velmo::ec {
namespace {

using std::chrono::milliseconds;

TEST(FoeWriteBound, FollowsTheCycleAndTheMailbox) {
    constexpr size_t kMiB = size_t{1} << 20;
    struct Case {
        const char* what;
        size_t size;
        uint16_t mailbox;
        uint32_t cycle_ns;
        milliseconds want;
    } cases[] = {
        // 1 MiB in 116-byte packets is 9040 packets: the master needs 54.2 s at 2 ms.
        {"1 MiB, 128-byte mailbox, 2 ms", kMiB, 128, 2'000'000, milliseconds(30'000 + 72'320)},
        {"1 MiB, 128-byte mailbox, 1 ms", kMiB, 128, 1'000'000, milliseconds(30'000 + 36'160)},
        {"no mailbox in the record counts as 128", kMiB, 0, 1'000'000,
         milliseconds(30'000 + 36'160)},
        {"a mailbox too small to carry data counts as 128", kMiB, 12, 1'000'000,
         milliseconds(30'000 + 36'160)},
        {"a 1024-byte mailbox", kMiB, 1024, 1'000'000, milliseconds(30'000 + 4'148)},
        {"no loop: the master's own thread at 4 ms", 116 * 9, 128, 0, milliseconds(30'000 + 160)},
        {"an empty file is one packet", 0, 128, 250'000, milliseconds(30'000 + 1)},
        {"a file ending on a packet's end takes one more, empty", 116, 128, 1'000'000,
         milliseconds(30'000 + 8)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(foe_write_timeout(c.size, c.mailbox, c.cycle_ns), c.want) << c.what;
}

TEST(FoeWriteBound, TheMailboxComesFromTheSlavesRecordForItsState) {
    struct Case {
        uint8_t al_state;
        uint16_t want;
    } cases[] = {{kAlPreop, 256}, {kAlOp, 256}, {3 /* BOOT */, 512}, {3 | 0x10, 512}};
    for (const Case& c : cases) {
        auto bus = std::make_shared<sim::EcSimMaster>();
        sim::EcSimSlave slave;
        slave.rx_mailbox_size = 256;
        slave.boot_rx_mailbox_size = 512;
        slave.al_state = c.al_state;
        bus->add_slave(std::move(slave));
        auto requests = DeviceRequests::over(sim::make_sim_device(bus));
        ASSERT_TRUE(requests.ok());
        auto info = (*requests)->slave_info(0);
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->rx_mailbox_size, c.want) << int(c.al_state);
    }
}

}  // namespace
}  // namespace velmo::ec
