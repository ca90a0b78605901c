// scan_can_devices through the public header: the sweep over the CAN 2.0 link
// already active, here the host's CAN callbacks with a simulated hand behind
// them. The first id that answers, or 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"

namespace {

// The slave ids the sweep addressed, in order (parameter reads only).
std::vector<uint8_t> probed(const velmo::sim::Can20Sim& bus) {
    std::vector<uint8_t> out;
    for (const auto& f : bus.sent()) out.push_back(static_cast<uint8_t>(f.can_id >> 7));
    return out;
}

TEST(ScanCanDevices, FindsTheHandBehindTheHostCallbacks) {
    velmo::sim::Can20Sim bus;
    bus.add_hand(2);
    bus.install_host_callbacks();

    struct Case {
        const char* name;
        std::vector<uint8_t> ids;
        bool null_ids;
        size_t count;
        uint8_t found;
        std::vector<uint8_t> probed;
    };
    const Case cases[] = {
        {"no list: 1, then 2", {}, true, 0, 2, {1, 2}},
        {"a count of 0 is no list", {9}, false, 0, 2, {1, 2}},
        {"the host's ids in order", {3, 2, 1}, false, 3, 2, {3, 2}},
        {"nobody answers", {4, 5}, false, 2, 0, {4, 5}},
        {"17 is refused, never taken for 1", {17}, false, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.clear_sent();
        const uint8_t* ids = c.null_ids ? nullptr : c.ids.data();
        EXPECT_EQ(scan_can_devices(ids, c.count, 200), c.found);
        EXPECT_EQ(probed(bus), c.probed);
    }
    // A timeout of 0 still lets the read run to its end.
    EXPECT_EQ(scan_can_devices(nullptr, 0, 0), 2);
}

TEST(ScanCanDevices, NoLinkAtAllIsZero) {
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    EXPECT_EQ(scan_can_devices(nullptr, 0, 50), 0);
}

}  // namespace
