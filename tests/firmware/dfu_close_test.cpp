// Closing a CAN handle while an upgrade runs on it over the host's CAN
// callbacks: the close neither waits for the upgrade nor ends it. The upgrade is
// held inside one of its transfer commands until the close has returned, then
// goes on to the hand's confirmation on the handle's remaining reference.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

#include "firmware/dfu_protocol.h"
#include "firmware/dfu_test_support.h"
#include "qz_velmo_sdk.h"
#include "sim/dfu_can_bus.h"
#include "support/pool_test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::g_heard;

TEST(DfuClose, ClosingACanHandleReturnsWhileItsUpgradeRunsAndTheUpgradeCompletes) {
    struct Case {
        const char* name;
        bool fd;
    };
    const Case cases[] = {{"CAN 2.0", false}, {"CAN FD", true}};
    const std::string path = ::testing::TempDir() + "velmo_close_fw.bin";
    std::vector<uint8_t> image(240);
    std::iota(image.begin(), image.end(), uint8_t{3});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    set_dfu_state_callback(testing::on_state);
    set_dfu_progress_callback(testing::on_progress);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint8_t kSlave = 2;
        g_heard.clear();
        sim::DfuCanBus bus(c.fd, kSlave, dfu::guard_code());
        bus.install_host_callbacks();
        const uint8_t protocol = c.fd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        DeviceHandler* h = init_device_handler(protocol, c.fd ? 1 : 0);
        ASSERT_NE(h, nullptr);

        // The third transfer command waits inside the bus until the close has
        // returned (bounded: a close that waits for the upgrade fails the test).
        std::promise<void> close_returned;
        std::shared_future<void> returned = close_returned.get_future().share();
        std::atomic<bool> held{false};
        std::atomic<bool> closed_while_held{false};
        int chunks = 0;
        bus.bootloader().on_each_command([&](std::span<const uint8_t> p) {
            if (p.empty() || p[0] != 0xF2 || ++chunks != 3) return;
            held = true;
            closed_while_held = returned.wait_for(10s) == std::future_status::ready;
        });

        std::thread upgrade([&] { start_dfu(h, kSlave, path.c_str(), 0); });
        ASSERT_TRUE(testing::eventually([&] { return held.load(); }, 30s));
        close_device_handler(h, protocol);
        close_returned.set_value();
        upgrade.join();
        bus.bootloader().on_each_command(nullptr);

        EXPECT_TRUE(closed_while_held.load());
        EXPECT_EQ(g_heard.states_of(kSlave), (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(bus.bootloader().image(), image);
    }
    set_dfu_state_callback(nullptr);
    set_dfu_progress_callback(nullptr);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace velmo
