// The tactile register layouts and their decoders: where each field comes from,
// the three 32-bit word orders, the raw 24-bit values, and that no decoder reads
// past a short block.
#include "touch/touch_layouts.h"

#include <gtest/gtest.h>

#include <numeric>

namespace velmo::touch {
namespace {

// n registers holding 1, 2, 3, ...: register base + i holds i + 1.
std::vector<uint16_t> counting_block(size_t n) {
    // Feeds register blocks to the tactile decoders and checks where each field comes from and how
    // the three 32-bit word orders and the 24-bit raw values are built. It also checks that every
    // decoder fails with a fixed message on a block shorter than its layout. Decoders return a
    // result that offers ok(), error() and dereference. The later tests cover the per-type write
    // rows, the expansion of a mask into words and the CAN channel tables.
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), uint16_t{1});
    return v;
}

TEST(TouchWordOrders, ThreeCodecsAndRaw24) {
    // Low word first puts the first argument in the lower half, and high word first puts it in the
    // upper half.
    EXPECT_EQ(u32_low_word_first(1, 2), 0x00020001u);
    EXPECT_EQ(u32_high_word_first(1, 2), 0x00010002u);
    // A = a1 a0, B = b1 b0 (high byte first): bytes b0, b1, a0, a1, most significant first.
    EXPECT_EQ(u32_byte_reversed(0xA1A0, 0xB1B0), 0xB0B1A0A1u);
    EXPECT_EQ(raw24(5, 0x0102), 0x020005u);  // the high byte of the second register is dropped
    // With all 24 bits set this is the largest result, and nothing reaches the top byte.
    EXPECT_EQ(raw24(0xFFFF, 0xFFFF), 0xFFFFFFu);
}

TEST(TouchWordOrders, ReadU32AtStaysInsideTheBlock) {
    const std::vector<uint16_t> block{1, 2, 3};
    // 4001 is offset 1 from the block start 4000, so registers 2 and 3 combine low word first.
    EXPECT_EQ(*read_u32_at(block, 4001, 4000), 0x00030002u);
    EXPECT_FALSE(read_u32_at(block, 4002, 4000).ok());  // second register missing
    // An address below the block start fails rather than wrapping around.
    EXPECT_FALSE(read_u32_at(block, 3999, 4000).ok());
    EXPECT_FALSE(read_u32_at({}, 4000, 4000).ok());
}

TEST(FirstGenerationStatus, FieldsOfEachFinger) {
    // The 68 registers cover 4000 to 4067, and true selects the first-generation layout.
    auto items = decode_touch_status(counting_block(68), true);
    ASSERT_TRUE(items.ok()) << items.error().message();
    ASSERT_EQ(items->size(), 5u);
    // Register r holds r - 3999.
    const TouchFingerItem& thumb = (*items)[0];
    EXPECT_EQ(thumb.normal1, 1);
    EXPECT_EQ(thumb.tangential1, 2);
    EXPECT_EQ(thumb.dir1, 3);
    EXPECT_EQ(thumb.normal2, 4);
    EXPECT_EQ(thumb.dir2, 6);
    EXPECT_EQ(thumb.normal3, 0);  // the thumb has two sensors
    // 4006 and 4007 hold 7 and 8, combined low word first.
    EXPECT_EQ(thumb.self_proximity1, u32_low_word_first(7, 8));
    EXPECT_EQ(thumb.self_proximity2, 0u);
    EXPECT_EQ(thumb.status, 9);

    const TouchFingerItem& index = (*items)[1];  // 4009..4024
    EXPECT_EQ(index.normal1, 10);
    // The index has three sensors: normal3 sits at 4015 and dir3 at 4017, followed by three
    // proximity pairs from 4018.
    EXPECT_EQ(index.normal3, 16);
    EXPECT_EQ(index.dir3, 18);
    EXPECT_EQ(index.self_proximity1, u32_low_word_first(19, 20));
    EXPECT_EQ(index.self_proximity3, u32_low_word_first(23, 24));
    EXPECT_EQ(index.status, 25);

    EXPECT_EQ((*items)[2].normal1, 26);  // middle from 4025
    EXPECT_EQ((*items)[3].status, 57);   // ring status at 4056

    const TouchFingerItem& pinky = (*items)[4];  // 4057..4067, 4065 and 4066 unused
    EXPECT_EQ(pinky.normal1, 58);
    EXPECT_EQ(pinky.self_proximity1, u32_low_word_first(64, 65));
    EXPECT_EQ(pinky.status, 68);
    EXPECT_EQ(pinky.tangential3, 0);
}

TEST(FirstGenerationStatus, ProximityLowWordFirst) {
    std::vector<uint16_t> block(68, 0);
    block[6] = 1;  // 4006
    block[7] = 2;  // 4007
    EXPECT_EQ((*decode_touch_status(block, true))[0].self_proximity1, 0x00020001u);
}

TEST(SecondGenerationStatus, FormulasAndHighWordFirstProximity) {
    // In the second generation, finger i takes three registers from 4200 + 3i, a proximity pair
    // from 4215 + 2i and its status at 4225 + i, with one sensor each.
    auto items = decode_touch_status(counting_block(30), false);
    ASSERT_TRUE(items.ok());
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const TouchFingerItem& it = (*items)[i];
        EXPECT_EQ(it.normal1, 3 * i + 1);
        EXPECT_EQ(it.tangential1, 3 * i + 2);
        EXPECT_EQ(it.dir1, 3 * i + 3);
        // 4215 + 2i is the high half.
        EXPECT_EQ(it.self_proximity1, u32_high_word_first(16 + 2 * i, 17 + 2 * i));
        EXPECT_EQ(it.status, 26 + i);
        EXPECT_EQ(it.normal2, 0);
        EXPECT_EQ(it.self_proximity2, 0u);
    }
}

TEST(TouchStatusBlocks, ShortBlocksFailLongOnesUseTheirStart) {
    struct Case {
        size_t n;
        bool first;
        bool ok;
    };
    // A block one register short fails, the exact length passes, and a longer block still decodes
    // from its first register.
    for (const Case& c : {Case{67, true, false}, Case{68, true, true}, Case{70, true, true},
                          Case{29, false, false}, Case{30, false, true}, Case{0, false, false}}) {
        SCOPED_TRACE(c.n);
        auto items = decode_touch_status(counting_block(c.n), c.first);
        ASSERT_EQ(items.ok(), c.ok);
        if (!c.ok)
            EXPECT_EQ(items.error().message(), "get_touch_sensor_status: invalid values length");
        else
            EXPECT_EQ((*items)[0].normal1, 1);
    }
}

TEST(SingleFingerBlock, ByteReversedProximity) {
    // For proximity, 0x0102 and 0x0304 give the bytes 04, 03, 02 and 01 from most significant
    // down.
    auto item = decode_single_finger_block(std::vector<uint16_t>{10, 20, 30, 0x0102, 0x0304, 7});
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->normal1, 10);
    EXPECT_EQ(item->tangential1, 20);
    EXPECT_EQ(item->dir1, 30);
    EXPECT_EQ(item->self_proximity1, 0x04030201u);
    EXPECT_EQ(item->status, 7);

    auto short_block = decode_single_finger_block(std::vector<uint16_t>{1, 2, 3, 4, 5});
    ASSERT_FALSE(short_block.ok());
    EXPECT_EQ(short_block.error().message(),
              "get_single_touch_sensor_status: invalid values length, 5");
}

TEST(FirstGenerationSingleFinger, BlockMustCoverTheFinger) {
    // The pinky's own block (11 from 4057) decodes alone.
    std::vector<uint16_t> pinky(11, 0);
    pinky[0] = 42;
    pinky[10] = 3;
    // The arguments are the block, its start address and the finger. Ten registers miss the
    // status, the ring lies before 4057, and finger 5 does not exist.
    auto item = decode_first_gen_finger(pinky, 4057, 4);
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->normal1, 42);
    EXPECT_EQ(item->status, 3);
    EXPECT_FALSE(decode_first_gen_finger(std::vector<uint16_t>(10, 0), 4057, 4).ok());
    EXPECT_FALSE(decode_first_gen_finger(pinky, 4057, 3).ok());  // the ring is not in it
    EXPECT_FALSE(decode_first_gen_finger(pinky, 4057, 5).ok());
}

TEST(RawData, TwoShapesAndTheirRegisters) {
    // 94 registers hold 47 two-register values (7 + 11 + 11 + 11 + 7), and 60 registers hold 30
    // values, six per finger.
    EXPECT_EQ(raw_registers(true), 94);
    EXPECT_EQ(raw_registers(false), 60);

    std::vector<uint16_t> regs(94, 0);
    regs[0] = 5;        // 4300
    regs[1] = 0x0102;   // 4301
    regs[14] = 0x1111;  // 4314: first index value of the first generation
    regs[92] = 0xBEEF;  // 4392: last pinky value
    regs[93] = 0x00AB;
    auto first = decode_raw_data(regs, true);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->thumb.size(), 7u);
    EXPECT_EQ(first->index.size(), 11u);
    EXPECT_EQ(first->middle.size(), 11u);
    EXPECT_EQ(first->ring.size(), 11u);
    EXPECT_EQ(first->pinky.size(), 7u);
    EXPECT_EQ(first->thumb[0], 0x020005u);
    EXPECT_EQ(first->index[0], 0x1111u);
    // 4392 gives the low 16 bits and the low byte of 4393 gives the top 8.
    EXPECT_EQ(first->pinky[6], 0xABBEEFu);

    auto second = decode_raw_data(std::span(regs).first(60), false);
    ASSERT_TRUE(second.ok());
    for (auto* list :
         {&second->thumb, &second->index, &second->middle, &second->ring, &second->pinky})
        EXPECT_EQ(list->size(), 6u);
    // Offset 14 is value 7, and with six thumb values first it becomes the index finger's second
    // value.
    EXPECT_EQ(second->index[1], 0x1111u);  // 4314 is the index's second value here

    auto short_block = decode_raw_data(std::span(regs).first(93), true);
    ASSERT_FALSE(short_block.ok());
    EXPECT_EQ(short_block.error().message(), "invalid values length");
    EXPECT_FALSE(decode_raw_data(std::span(regs).first(59), false).ok());
}

TEST(Force3d, SummaryPoints) {
    // The block holds four points, each a byte-split register followed by a value register, so
    // 0x0A0B gives high 0x0A and low 0x0B.
    auto s = decode_force3d_summary(std::vector<uint16_t>{0x0A0B, 5, 0x0C0D, 6, 0, 0, 0xFFFF, 1});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->points[0], (Force3dPoint{0x0A, 0x0B, 5}));
    EXPECT_EQ(s->points[1], (Force3dPoint{0x0C, 0x0D, 6}));
    EXPECT_EQ(s->points[2], (Force3dPoint{0, 0, 0}));
    EXPECT_EQ(s->points[3], (Force3dPoint{0xFF, 0xFF, 1}));

    auto seven = decode_force3d_summary(std::vector<uint16_t>(7, 1));
    ASSERT_FALSE(seven.ok());
    EXPECT_EQ(seven.error().message(), "Force3D summary: invalid values length 7");
    std::vector<uint16_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The ninth register is ignored, and point 3 comes from 7 and 8.
    EXPECT_EQ(decode_force3d_summary(nine)->points[3], force3d_point(7, 8));
}

TEST(Force3d, FingerArrayAndItsPackedForm) {
    std::vector<uint16_t> regs(64, 0);
    regs[1] = 0x1234;
    regs[2] = 0x0001;
    regs[4] = 0x0102;
    regs[5] = 0x0304;
    regs[62] = 0xFFFF;  // past the 62 used
    auto points = decode_force3d_finger_array(regs);
    ASSERT_TRUE(points.ok());
    ASSERT_EQ(points->size(), 31u);
    EXPECT_EQ((*points)[0].packed(), 0x00001234u);
    EXPECT_EQ((*points)[1].packed(), 0x01000000u);  // upper half 0x0100, lower half 0
    EXPECT_EQ((*points)[2], (Force3dPoint{0x01, 0x02, 0x0304}));
    // packed puts low in the top byte, then high, then the 16-bit value: 0x02 << 24 | 0x01 << 16 |
    // 0x0304.
    EXPECT_EQ((*points)[2].packed(), 0x02010304u);
    // The range counts pairs, so 0 up to 3 gives points 0, 1 and 2.
    EXPECT_EQ(force3d_u32_values(regs, 0, 3),
              (std::vector<uint32_t>{0x1234, 0x01000000, 0x02010304}));
    EXPECT_EQ(force3d_u32_values(regs, 31, 40).size(), 1u);  // pair 31 is there, 32 is not

    // The array needs 62 registers for its 31 points.
    auto short_array = decode_force3d_finger_array(std::vector<uint16_t>(61, 0));
    ASSERT_FALSE(short_array.ok());
    EXPECT_EQ(short_array.error().message(), "Force3D array: invalid values length 61");
}

TEST(ArrayPressure, StatusWords) {
    struct Case {
        std::vector<uint16_t> words;
        uint16_t status;
        bool flag;
    };
    // The status is the first word, and the flag is set only when the second word is exactly 1.
    // Any further words are ignored.
    for (const Case& c : {Case{{0, 1}, 0, true}, Case{{1, 0}, 1, false}, Case{{7, 2}, 7, false},
                          Case{{5, 1, 9}, 5, true}}) {
        auto s = decode_array_pressure_status(c.words);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->status, c.status);
        EXPECT_EQ(s->flag, c.flag);
    }
    auto one = decode_array_pressure_status(std::vector<uint16_t>{1});
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(), "ArrayPressure status: invalid values length 1");
}

TEST(TouchWrites, RowsAndMaskWords) {
    struct Case {
        uint8_t hw;
        uint16_t setup, calibrate, reset, words;
    };
    for (const Case& c :
         {Case{2, 4110, 4105, 4100, 5}, Case{4, 4110, 4105, 4100, 5}, Case{11, 4000, 4010, 4005, 5},
          Case{12, 6200, 6310, 4005, 6}, Case{13, 7001, 7006, 7006, 4}}) {
        SCOPED_TRACE(int(c.hw));
        // A row gives each action's address and how many mask words are written there.
        auto row = touch_write_row(c.hw);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->address(TouchAction::Setup), c.setup);
        EXPECT_EQ(row->address(TouchAction::Calibrate), c.calibrate);
        EXPECT_EQ(row->address(TouchAction::Reset), c.reset);
        EXPECT_EQ(row->words, c.words);
    }
    // Types outside the table get no row, type 14 among them.
    for (uint8_t hw : {0, 3, 10, 14, 15}) EXPECT_FALSE(touch_write_row(hw).has_value());

    // Bit k of the mask becomes word k. Bits past the word count are dropped, and words past bit 7
    // are zero because the mask is a single byte.
    EXPECT_EQ(mask_words(0x05, 5), (std::vector<uint16_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(mask_words(0x3F, 6), (std::vector<uint16_t>(6, 1)));
    EXPECT_EQ(mask_words(0x1F, 6), (std::vector<uint16_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(mask_words(0x10, 4), (std::vector<uint16_t>(4, 0)));
    EXPECT_EQ(mask_words(0xFF, 10), (std::vector<uint16_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

TEST(CanTouchTables, FingersChannelsAndLayouts) {
    const uint8_t channels[] = {0, 2, 3, 4, 5};
    // The five fingers use channels 0, 2, 3, 4 and 5 in table order.
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(kCanTouchFingers[k].channel, channels[k]);
    EXPECT_EQ(channel_name(1), "ThumbAux");
    EXPECT_EQ(channel_name(7), "Reserved");
    EXPECT_EQ(channel_name(8), "");
    // The force and proximity byte counts differ per channel. Channels 1, 6, 7 and 200 have no
    // layout.
    EXPECT_EQ(can_channel_layout(0)->force_bytes, 12u);
    EXPECT_EQ(can_channel_layout(5)->proximity_bytes, 4u);
    EXPECT_EQ(can_channel_layout(3)->force_bytes, 18u);
    EXPECT_EQ(can_channel_layout(4)->proximity_bytes, 12u);
    for (uint8_t ch : {1, 6, 7, 200}) EXPECT_FALSE(can_channel_layout(ch).has_value());
}

}  // namespace
}  // namespace velmo::touch
