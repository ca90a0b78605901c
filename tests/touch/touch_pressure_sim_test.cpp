// The pressure reads (no C export: the collectors call them) against the
// simulated pressure hand, over Modbus RTU on a pty and over CAN FD.
#include <gtest/gtest.h>

#include "device/register_test_support.h"
#include "hand/hand_test_support.h"
#include "sim/canfd_sim.h"
#include "sim/serial_sim.h"
#include "touch/touch_reads.h"

namespace velmo::touch {
namespace {

using namespace velmo::testing;
using sim::RegisterKind;

// Both reads, checked against what the hand holds after each (a read refills it).
void read_both(DeviceContext& ctx, sim::SimHand& hand) {
    ctx.slave(1).value()->hardware_type = 12;
    auto summary = get_modulus_touch_summary(ctx, 1);
    ASSERT_TRUE(summary.ok()) << summary.error().message();
    EXPECT_EQ(*summary, hand.bank().read(RegisterKind::Input, 6001, 6).value());
    auto detail = get_modulus_touch_data(ctx, 1);
    ASSERT_TRUE(detail.ok()) << detail.error().message();
    EXPECT_EQ(*detail, hand.bank().read(RegisterKind::Input, 6010, 91).value());
    auto again = get_modulus_touch_data(ctx, 1);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->front(), detail->front());  // a fresh sample

    hand.touch().pin(true);
    hand.bank().set(RegisterKind::Input, 6006, 0xBEEF);
    EXPECT_EQ(get_modulus_touch_summary(ctx, 1)->back(), 0xBEEF);
    hand.touch().pin(false);

    ctx.slave(1).value()->hardware_type = 11;
    EXPECT_FALSE(get_modulus_touch_summary(ctx, 1).ok());
}

TEST(PressureReadsOnTheSimulatedHand, ModbusRtu) {
    sim::SerialSim sim;
    sim::SimHand& hand = sim.add_hand(1, sim::HandProfile::for_hardware_type(12));
    auto ctx = rtu_context(sim);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    read_both(*ctx, hand);
}

TEST(PressureReadsOnTheSimulatedHand, CanFd) {
    sim::CanFdSim bus;
    sim::SimHand& hand = bus.add_hand(1, sim::HandProfile::for_hardware_type(12));
    bus.register_backend(std::string(kCanOwnerMorvane));
    Rig rig = make_rig(Link::CanFd, 12);
    read_both(rig.ctx, hand);
}

}  // namespace
}  // namespace velmo::touch
