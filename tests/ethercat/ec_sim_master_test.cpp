// The simulated EtherCAT master itself: the PDO layout each hand kind shows
// and the process image a cycle exchanges, which the process-data tests rely on.
#include "sim/ec_sim_master.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

namespace velmo::sim {
namespace {

size_t bytes_of(const EcSimPdo& pdo) {
    return std::accumulate(pdo.entries.begin(), pdo.entries.end(), size_t{0},
                           [](size_t n, const EcSimPdoEntry& e) { return n + e.size; });
}

TEST(EcSimMaster, PdoLayoutPerHandKind) {
    struct Case {
        uint8_t hardware_type;
        size_t tx_bytes;  // motor status, then the tactile data of the kind
    } cases[] = {{10, 48}, {11, 48 + 60}, {12, 48 + 194}, {13, 48}, {14, 48}};
    for (const Case& c : cases) {
        EcSimSlave s = hand_slave(HandProfile::for_hardware_type(c.hardware_type));
        EXPECT_EQ(bytes_of(s.tx_pdo), c.tx_bytes) << int(c.hardware_type);
        EXPECT_EQ(bytes_of(s.rx_pdo), 2u + 12 + 12 + 1 + 1 + 2 + 2) << int(c.hardware_type);
    }
}

TEST(EcSimMaster, ACycleFillsTheImageAndTakesTheCommands) {
    EcSimMaster m;
    m.add_slave(hand_slave(HandProfile::for_hardware_type(10)));
    int domain = m.create_domain();
    int config = m.slave_config(0, 0, kSimVendorId, kSimProductCode);
    ASSERT_GE(domain, 0);
    ASSERT_GE(config, 0);
    unsigned bit = 0;
    // Only entries of an assigned PDO can be registered; an empty image cannot be mapped.
    EXPECT_EQ(m.register_pdo_entry(config, 0x6000, 1, domain, bit), -ENOENT);
    EXPECT_EQ(m.activate(), -EINVAL);
    ec::PdoAssignment rx{
        2, ec::Direction::Output, ec::WatchdogMode::Default, 0x1600, {{0x7000, 1, 16}}};
    ec::PdoAssignment tx{
        3, ec::Direction::Input, ec::WatchdogMode::Default, 0x1A00, {{0x6000, 1, 96}}};
    ASSERT_EQ(m.assign_pdo(config, rx), 0);
    ASSERT_EQ(m.assign_pdo(config, tx), 0);
    EXPECT_EQ(m.register_pdo_entry(config, 0x7000, 1, domain, bit), 0);
    EXPECT_EQ(m.register_pdo_entry(config, 0x6000, 1, domain, bit), 2);
    EXPECT_EQ(m.activate(), 14);
    EXPECT_EQ(m.with_slave(0, [](EcSimSlave& s) { return s.al_state; }), ec::kAlOp);

    uint8_t* image = nullptr;
    size_t size = 0;
    ASSERT_EQ(m.domain_image(domain, image, size), 0);
    ASSERT_EQ(size, 14u);
    ASSERT_EQ(m.receive(), 0);
    EXPECT_EQ(image[2], 100);  // thumb position 100, little-endian
    EXPECT_EQ(image[4], 200);
    image[0] = 0x34;
    image[1] = 0x12;
    ASSERT_EQ(m.send(), 0);
    auto command = m.with_slave(0, [](EcSimSlave& s) { return s.pdo_values[{0x7000, 1}]; });
    EXPECT_EQ(command, (std::vector<uint8_t>{0x34, 0x12}));

    ASSERT_EQ(m.deactivate(), 0);
    EXPECT_EQ(m.send(), -EPERM);
    EXPECT_EQ(m.with_slave(0, [](EcSimSlave& s) { return s.al_state; }), ec::kAlPreop);
}

}  // namespace
}  // namespace velmo::sim
