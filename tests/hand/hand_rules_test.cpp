// The frame every hand operation shares: the wire choice per context kind, the
// per-slave entry, the register pair, the six-value rule, and the reboot.
#include <gtest/gtest.h>

#include "hand/hand_test_support.h"
#include "hand/operation.h"
#include "hand/reboot.h"
#include "hand/slave_rules.h"
#include "hand/wire.h"
#include "support/log_capture.h"

namespace velmo::hand {
namespace {

using testing::CanRecorder;
using testing::frame;
using testing::Link;
using testing::make_rig;
using testing::SentFrame;
using testing::w06;

// The one message every no-wire case must produce; tests compare it exactly, so it has to match
// the library's text byte for byte.
constexpr const char* kNoWire = "Operation requires Modbus or CAN FD protocol";

// Every wire the picker knows; as the subset it means the operation rules out no wire, so only the
// context decides.
const WireSet kAll{Wire::EtherCat, Wire::Protobuf, Wire::Can, Wire::Registers};

TEST(WirePicker, EachContextKindAndSubset) {
    struct Case {
        Link link;
        WireSet subset;
        std::optional<Wire> picked;
    };
    // Rtu and CanFd contexts both map to the register wire, while an Auto context yields no wire
    // even with every wire allowed.
    const Case cases[] = {
        {Link::Auto, kAll, std::nullopt},
        {Link::Rtu, kAll, Wire::Registers},
        {Link::CanFd, kAll, Wire::Registers},
        {Link::Can, kAll, Wire::Can},
        {Link::EtherCat, kAll, Wire::EtherCat},
        {Link::Protobuf, kAll, Wire::Protobuf},
        // A context whose wire the operation lacks falls through to the error.
        {Link::Protobuf, {Wire::EtherCat, Wire::Can, Wire::Registers}, std::nullopt},
        {Link::EtherCat, {Wire::Protobuf, Wire::Can, Wire::Registers}, std::nullopt},
        {Link::Can, {Wire::EtherCat, Wire::Registers}, std::nullopt},
        {Link::Rtu, {Wire::EtherCat, Wire::Protobuf, Wire::Can}, std::nullopt},
        {Link::CanFd, {Wire::Can}, std::nullopt},
        {Link::Auto, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::link_name(c.link));
        testing::Rig rig = make_rig(c.link);
        auto w = pick_wire(rig.ctx, c.subset);
        if (c.picked) {
            ASSERT_TRUE(w.ok()) << w.error().message();
            EXPECT_EQ(*w, *c.picked) << wire_name(*w);
        } else {
            // The streamed message is evaluated only when the assertion fails, that is when w
            // holds a wire, so *w is read only when a value is present.
            ASSERT_FALSE(w.ok()) << wire_name(*w);
            EXPECT_EQ(w.error().message(), kNoWire);
        }
    }
}

TEST(WirePicker, TheOrderIsFixed) {
    // A context offering several wires: EtherCAT, then protobuf, then CAN 2.0, then registers.
    testing::Rig rig = make_rig(Link::Rtu);
    // Switching the protocol to CAN on an RTU rig keeps its Modbus client, so with the protobuf
    // context and EtherCAT master added the context offers all four wires at once.
    rig.ctx.protocol_type = static_cast<uint8_t>(ProtocolType::Can);
    rig.ctx.protobuf_ctx = std::make_shared<ProtobufSerialContext>();
    rig.ctx.ec_master = std::make_shared<EcMaster>();
    EXPECT_EQ(*pick_wire(rig.ctx, kAll), Wire::EtherCat);
    // Each narrower subset drops the wires ahead of the expected one, showing the picker walks the
    // fixed order and takes the first wire both sides offer.
    EXPECT_EQ(*pick_wire(rig.ctx, {Wire::Registers, Wire::Protobuf}), Wire::Protobuf);
    EXPECT_EQ(*pick_wire(rig.ctx, {Wire::Registers, Wire::Can}), Wire::Can);
    EXPECT_EQ(*pick_wire(rig.ctx, {Wire::Registers}), Wire::Registers);
}

// A table of handlers runs the first one that applies, with the arguments given.
Result<std::string> on_can(DeviceContext&, uint8_t slave, int x) {
    return fmt::format("can {} {}", slave, x);
}
Result<std::string> on_registers(DeviceContext&, uint8_t slave, int x) {
    return fmt::format("registers {} {}", slave, x);
}

TEST(WireHandlers, RunTheHandlerOfThePickedWire) {
    // Only the can and registers slots are filled; wires() derives the set from the filled slots,
    // and the static_assert checks it at compile time.
    constexpr WireHandlers<Result<std::string>, int> op{.can = on_can, .registers = on_registers};
    static_assert(op.wires() == WireSet{Wire::Can, Wire::Registers});
    testing::Rig can = make_rig(Link::Can);
    testing::Rig rtu = make_rig(Link::Rtu);
    testing::Rig ec = make_rig(Link::EtherCat);
    // run_on_wire passes the slave and the trailing argument through unchanged, as the formatted
    // strings show; an EtherCAT context matches neither slot and gets the no-wire error.
    EXPECT_EQ(*run_on_wire(op, can.ctx, 3, 7), "can 3 7");
    EXPECT_EQ(*run_on_wire(op, rtu.ctx, 4, 8), "registers 4 8");
    EXPECT_EQ(run_on_wire(op, ec.ctx, 4, 8).error().message(), kNoWire);
}

TEST(SlaveRules, RegisterPairAndEntry) {
    // Hardware types 0 to 2 take the first address, and every other type tried here (3 up to 255)
    // takes the second.
    constexpr RegisterPair pair{1016, 1034};
    for (uint8_t hw : {0, 1, 2}) EXPECT_EQ(pair.for_type(hw), 1016) << int(hw);
    for (uint8_t hw : {3, 4, 10, 11, 14, 15, 255}) EXPECT_EQ(pair.for_type(hw), 1034) << int(hw);

    // The rig gives every slave entry hardware type 2, so slave 1 resolves to 1016 and the last
    // valid id, 247, still has an entry.
    testing::Rig rig = make_rig(Link::Rtu, 2);
    EXPECT_EQ(*register_for(rig.ctx, 1, pair), 1016);
    EXPECT_EQ(*hardware_type_of(rig.ctx, 247), 2);
    // 248 is one past the range 0..=247, so the lookup fails before any address is chosen.
    auto none = register_for(rig.ctx, 248, pair);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Slave id 248 is out of range (0..=247)");
    // One address for every hand needs no entry.
    EXPECT_EQ(*register_for(rig.ctx, 255, RegisterPair::same(1046)), 1046);
}

TEST(SlaveRules, SixValuesAndFingers) {
    EXPECT_TRUE(check_six_values("speeds", 6).ok());
    // Too few and too many values both fail, and the message carries the caller's label, so each
    // operation names its own argument.
    for (size_t n : {0, 5, 7}) {
        auto s = check_six_values("pwms", n);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(),
                  fmt::format("pwms must contain exactly 6 values, got {}", n));
    }
    // Finger ids are 1-based: 1..6 map to indexes 0..5, and 0, 7 and 255 are refused.
    for (uint8_t f = 1; f <= 6; ++f) EXPECT_EQ(*finger_index(f), size_t{f} - 1u);
    for (uint8_t f : {0, 7, 255}) {
        auto i = finger_index(f);
        ASSERT_FALSE(i.ok());
        EXPECT_EQ(i.error().message(), fmt::format("Invalid finger id: {}", f));
    }
}

TEST(Reboot, PerWire) {
    testing::LogCapture logs;
    {
        testing::Rig rig = make_rig(Link::Can);
        CanRecorder bus;
        // Over CAN the reboot is a single frame and nothing is read back: the recorder must see no
        // receive.
        ASSERT_TRUE(reboot(rig.ctx, 1).ok());
        EXPECT_EQ(bus.sent(), std::vector<SentFrame>{frame(0x0CE, {7, 1})});
        EXPECT_TRUE(bus.receives().empty());
    }
    {
        testing::Rig rig = make_rig(Link::Rtu, 1);
        ASSERT_TRUE(reboot(rig.ctx, 250).ok());  // no entry needed
        // Slave 250 has no entry, yet the write goes out, so the reboot register does not depend
        // on the hardware type.
        EXPECT_EQ(rig.client->snapshot(), std::vector<testing::RegisterWrite>{w06(1009, 1, 250)});
        rig.client->fail_writes = true;
        EXPECT_FALSE(reboot(rig.ctx, 1).ok());
        // The snapshot keeps failed attempts too: one write for slave 250 plus one for this call
        // makes two, so a failed reboot is not retried.
        EXPECT_EQ(rig.client->snapshot().size(), 2u);  // one attempt
    }
    for (Link link : {Link::Auto, Link::EtherCat, Link::Protobuf}) {
        testing::Rig rig = make_rig(link);
        EXPECT_EQ(reboot(rig.ctx, 1).error().message(), kNoWire);
    }
    // The warning appears once per call, including the three calls that fail for lack of a wire: 1
    // CAN + 2 RTU + 3 no-wire = 6, so it is logged before the wire is picked.
    size_t warnings = 0;
    for (const auto& r : logs.records())
        if (r.level == log::Level::Warn && r.message == "send reboot command" &&
            r.target == "qz_velmo_sdk::velmo::api::system_config")
            ++warnings;
    EXPECT_EQ(warnings, 6u);
}

}  // namespace
}  // namespace velmo::hand
