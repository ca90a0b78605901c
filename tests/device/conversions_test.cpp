/*
 * Checks the conversions between host values and device units for one slave, each test building a
 * context from a link, hardware type and unit mode and comparing the results with traced numbers.
 * Whether a slave is coarse depends on its link and hardware type. In the cases shown, values sent
 * to the device are first limited to 1000 in magnitude, and only coarse slaves in normalized mode
 * then divide by 10 toward zero. Byte forms then saturate to the byte's range. Reading back
 * multiplies a coarse slave's words by 10 whatever the mode, and every conversion fails for a
 * slave with no entry.
 */
#include "device/conversions.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/enums.h"
#include "hand/hand_test_support.h"

namespace velmo {
namespace {

using testing::Link;

// The slave id each test converts for unless it names another; the rig gives it an entry.
constexpr uint8_t kSlave = 1;

// Only the link, and the hardware type and unit mode of the slave's entry,
// matter to the conversions.
DeviceContext make_context(Link link, HardwareType hw, FingerUnitMode mode) {
    // The hardware type is cast because an entry holds it as a byte, as DecisionIsPerSlave writes
    // it.
    return testing::make_rig(link, static_cast<uint8_t>(hw), mode).ctx;
}

using HT = HardwareType;
using UM = FingerUnitMode;

// Expects coarse scale on RTU only for Tavo1Protobuf, Tavo1Basic and Tavo1Touch, on CAN for both
// hardware types tried, and not on CAN FD, EtherCAT or the protobuf link in these cases.
TEST(CoarseScale, DecidedByHardwareTypeAndLink) {
    struct Case {
        Link link;
        HT hw;
        bool coarse;
    };
    const Case cases[] = {
        {Link::Rtu, HT::Tavo1Protobuf, true},       {Link::Rtu, HT::Tavo1Basic, true},
        {Link::Rtu, HT::Tavo1Touch, true},          {Link::Rtu, HT::Tavo1Advanced, false},
        {Link::Rtu, HT::Tavo1AdvancedTouch, false}, {Link::Rtu, HT::Tavo2Basic, false},
        {Link::Can, HT::Tavo2Basic, true},          {Link::Can, HT::Tavo1Advanced, true},
        {Link::CanFd, HT::Tavo1Touch, false},       {Link::EtherCat, HT::Tavo1Basic, false},
        {Link::Protobuf, HT::Tavo1Protobuf, false},
    };
    for (const auto& c : cases) {
        // The unit mode is held fixed because only the link and hardware type are expected to
        // decide the scale.
        auto ctx = make_context(c.link, c.hw, UM::Normalized);
        EXPECT_EQ(uses_coarse_scale(ctx, *ctx.slave(kSlave).value()), c.coarse)
            << testing::link_name(c.link) << " " << name_of(c.hw);
    }
}

TEST(ToDeviceUnits, RegisterForm) {
    struct Case {
        Link link;
        HT hw;
        UM mode;
        uint16_t in;
        uint16_t out;
    };
    // Traced: on RTU with Tavo1Basic in normalized mode, 1500 is limited to 1000 and then divided
    // to 100, and 9 becomes 0 because the division truncates. Physical mode keeps 500 and limits
    // 1500 to 1000 without scaling. Tavo2Basic on RTU is not coarse, so 1200 is only limited to
    // 1000.
    const Case cases[] = {
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 1000, 100},
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 999, 99},
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 1500, 100},  // limited first
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 9, 0},
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 65535, 100},
        {Link::Rtu, HT::Tavo1Basic, UM::Physical, 1500, 1000},  // limited, not scaled
        {Link::Rtu, HT::Tavo1Basic, UM::Physical, 500, 500},
        {Link::Rtu, HT::Tavo2Basic, UM::Normalized, 1200, 1000},
        {Link::Rtu, HT::Tavo2Basic, UM::Normalized, 700, 700},
        {Link::CanFd, HT::Tavo1Touch, UM::Normalized, 700, 700},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(c.link, c.hw, c.mode);
        const uint16_t one[] = {c.in};
        auto list = to_device_registers(ctx, kSlave, one);
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(*list, std::vector<uint16_t>{c.out})
            << name_of(c.hw) << " " << name_of(c.mode) << " " << c.in;
        // The single-value form must agree with the one-element list form in every case.
        auto single = to_device_unsigned(ctx, kSlave, c.in);
        ASSERT_TRUE(single.ok());
        EXPECT_EQ(*single, c.out);
    }
}

TEST(ToDeviceUnits, SignedValues) {
    struct Case {
        Link link;
        UM mode;
        int16_t in;
        int16_t out;
    };
    // Traced on CAN, which is coarse for Tavo2Basic: -15 becomes -1 and -5 becomes 0 because the
    // division goes toward zero, and -32768 is limited to -1000 before it becomes -100. Physical
    // mode limits 32767 to 1000 unscaled. On CAN FD, -999 passes unchanged.
    const Case cases[] = {
        {Link::Can, UM::Normalized, -1000, -100},  {Link::Can, UM::Normalized, -15, -1},
        {Link::Can, UM::Normalized, -5, 0},        {Link::Can, UM::Normalized, 15, 1},
        {Link::Can, UM::Normalized, 1200, 100},    {Link::Can, UM::Normalized, -32768, -100},
        {Link::Can, UM::Physical, -2000, -1000},   {Link::Can, UM::Physical, 32767, 1000},
        {Link::CanFd, UM::Normalized, -999, -999},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(c.link, HT::Tavo2Basic, c.mode);
        auto r = to_device_signed(ctx, kSlave, c.in);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.out) << name_of(c.mode) << " " << c.in;
    }
}

TEST(ToDeviceUnits, SignedBytesForCan) {
    struct Case {
        UM mode;
        int16_t in;
        uint8_t byte;
    };
    // In physical mode the value is limited to 1000 in magnitude and then saturated to the signed
    // byte range, so 500 gives 0x7F; normalized values already fit after the division.
    const Case cases[] = {
        {UM::Normalized, -1000, 0x9C},  // -100
        {UM::Normalized, -15, 0xFF},    // -1: toward zero
        {UM::Normalized, 15, 0x01},
        {UM::Normalized, 1200, 0x64},  // limited to 1000, then 100
        {UM::Normalized, 0, 0x00},
        {UM::Physical, 100, 0x64},
        {UM::Physical, 127, 0x7F},
        {UM::Physical, -128, 0x80},
        // Saturated instead of cut to the low 8 bits.
        {UM::Physical, 500, 0x7F},    // not 0xF4
        {UM::Physical, 300, 0x7F},    // not 0x2C
        {UM::Physical, -2000, 0x80},  // limited to -1000, not 0x18 (+24)
        {UM::Physical, -1000, 0x80},
        {UM::Physical, 128, 0x7F},
        {UM::Physical, -129, 0x80},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(Link::Can, HT::Tavo2Basic, c.mode);
        auto single = to_device_signed_byte(ctx, kSlave, c.in);
        ASSERT_TRUE(single.ok());
        EXPECT_EQ(*single, c.byte) << name_of(c.mode) << " " << c.in;
    }
}

TEST(ToDeviceUnits, UnsignedBytesForCan) {
    struct Case {
        UM mode;
        uint16_t in;
        uint8_t byte;
    };
    // Unsigned bytes saturate at 255 rather than keep the low 8 bits, so 300 gives 255 where
    // truncation would give 44.
    const Case cases[] = {
        {UM::Normalized, 1000, 100}, {UM::Normalized, 999, 99}, {UM::Normalized, 5000, 100},
        {UM::Physical, 255, 255},    {UM::Physical, 200, 200},  {UM::Physical, 256, 255},
        {UM::Physical, 300, 255},   // not 44
        {UM::Physical, 1000, 255},  // not 0xE8
        {UM::Physical, 65535, 255},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(Link::Can, HT::Tavo2Basic, c.mode);
        auto single = to_device_unsigned_byte(ctx, kSlave, c.in);
        ASSERT_TRUE(single.ok());
        EXPECT_EQ(*single, c.byte) << name_of(c.mode) << " " << c.in;
    }
}

TEST(ToDeviceUnits, ListFormsKeepOrderAndLength) {
    auto can = make_context(Link::Can, HT::Tavo2Basic, UM::Normalized);
    const int16_t speeds[] = {-1000, -15, 0, 15, 1200, 500};
    // Each element converts on its own: 500 becomes 50, written 0x32, and the output keeps the
    // input's order and length.
    auto sb = to_device_signed_bytes(can, kSlave, speeds);
    ASSERT_TRUE(sb.ok());
    EXPECT_EQ(*sb, (std::vector<uint8_t>{0x9C, 0xFF, 0x00, 0x01, 0x64, 0x32}));

    const uint16_t positions[] = {0, 1000, 999, 1500, 10, 9};
    auto ub = to_device_unsigned_bytes(can, kSlave, positions);
    ASSERT_TRUE(ub.ok());
    EXPECT_EQ(*ub, (std::vector<uint8_t>{0, 100, 99, 100, 1, 0}));

    auto physical = make_context(Link::Can, HT::Tavo2Basic, UM::Physical);
    const int16_t currents[] = {500, -1000, 100, -100, 127, -128};
    auto pb = to_device_signed_bytes(physical, kSlave, currents);
    ASSERT_TRUE(pb.ok());
    EXPECT_EQ(*pb, (std::vector<uint8_t>{0x7F, 0x80, 0x64, 0x9C, 0x7F, 0x80}));

    // An empty input succeeds with an empty result rather than failing.
    auto empty = to_device_registers(can, kSlave, std::span<const uint16_t>{});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ToDeviceUnits, DecisionIsPerSlave) {
    auto ctx = make_context(Link::Rtu, HT::Tavo1Basic, UM::Normalized);
    // Only slave 2's entry changes, so slave 1 stays coarse: 800 becomes 80 for slave 1 and stays
    // 800 for slave 2.
    ctx.slave(2).value()->hardware_type = static_cast<uint8_t>(HT::Tavo2Basic);
    const uint16_t v[] = {800};
    EXPECT_EQ(*to_device_registers(ctx, 1, v), std::vector<uint16_t>{80});
    EXPECT_EQ(*to_device_registers(ctx, 2, v), std::vector<uint16_t>{800});
}

TEST(FromDeviceUnits, SingleWords) {
    struct Case {
        Link link;
        HT hw;
        UM mode;
        uint16_t word;
        uint16_t out;
    };
    // Reading back, coarse slaves multiply by 10 and keep 16 bits: 7000 gives 70000, which wraps
    // to 4464, and 0xFFFB read as -5 gives -50, which is 0xFFCE. CAN with Tavo2Basic in physical
    // mode still multiplies, so the mode is not consulted.
    const Case cases[] = {
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 100, 1000},
        {Link::Rtu, HT::Tavo1Basic, UM::Physical, 100, 1000},         // mode not consulted
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 7000, 4464},      // 70000 keeps its low 16 bits
        {Link::Rtu, HT::Tavo1Basic, UM::Normalized, 0xFFFB, 0xFFCE},  // -5 -> -50
        {Link::Rtu, HT::Tavo2Basic, UM::Normalized, 700, 700},
        {Link::CanFd, HT::Tavo1Touch, UM::Normalized, 7000, 7000},
        {Link::Can, HT::Tavo2Basic, UM::Physical, 42, 420},
        {Link::EtherCat, HT::Tavo1Basic, UM::Normalized, 42, 42},
    };
    for (const auto& c : cases) {
        auto ctx = make_context(c.link, c.hw, c.mode);
        auto r = from_device_units(ctx, kSlave, c.word);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.out) << name_of(c.hw) << " " << c.word;
    }
}

TEST(FromDeviceUnits, WindowNeverReadsPastTheEnd) {
    struct Case {
        size_t length;
        size_t skip;
        size_t take;
        size_t expected_count;
    };
    // The window is take words starting at skip, clipped to the input. Length 15 with skip 12
    // yields 3 words, and a skip at or past the end yields none. SIZE_MAX as take or skip must not
    // wrap into a wrong count.
    const Case cases[] = {
        {24, 0, 6, 6},       {24, 6, 6, 6},
        {24, 12, 6, 6},      {15, 12, 6, 3},
        {10, 12, 6, 0},      {12, 12, 6, 0},
        {0, 0, 6, 0},        {24, 0, 0, 0},
        {5, 0, SIZE_MAX, 5}, {5, SIZE_MAX, SIZE_MAX, 0},
    };
    auto ctx = make_context(Link::Rtu, HT::Tavo1Basic, UM::Normalized);
    for (const auto& c : cases) {
        std::vector<uint16_t> words(c.length);
        for (size_t i = 0; i < c.length; ++i) words[i] = static_cast<uint16_t>(i);
        auto r = from_device_units(ctx, kSlave, words, c.skip, c.take);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), c.expected_count) << c.length << " " << c.skip << " " << c.take;
        // Each input word is its own index and the slave is coarse, so each output must be its
        // source index times 10, which checks that the window starts at skip.
        for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], (c.skip + i) * 10);
    }
}

TEST(Conversions, SlaveWithoutEntryFails) {
    // Ids the rig gives no entry; the last check expects 247 to have one.
    const uint8_t ids[] = {248, 250, 255};
    auto ctx = make_context(Link::Can, HT::Tavo2Basic, UM::Normalized);
    const int16_t s[] = {1};
    const uint16_t u[] = {1};
    for (uint8_t id : ids) {
        EXPECT_FALSE(to_device_signed_bytes(ctx, id, s).ok()) << int(id);
        EXPECT_FALSE(to_device_unsigned_bytes(ctx, id, u).ok());
        EXPECT_FALSE(to_device_registers(ctx, id, u).ok());
        EXPECT_FALSE(to_device_signed(ctx, id, 1).ok());
        EXPECT_FALSE(to_device_unsigned(ctx, id, 1).ok());
        EXPECT_FALSE(to_device_signed_byte(ctx, id, 1).ok());
        EXPECT_FALSE(to_device_unsigned_byte(ctx, id, 1).ok());
        EXPECT_FALSE(from_device_units(ctx, id, uint16_t{1}).ok());
        EXPECT_FALSE(from_device_units(ctx, id, u, 0, 1).ok());
    }
    EXPECT_TRUE(to_device_registers(ctx, 247, u).ok());
}

}  // namespace
}  // namespace velmo
