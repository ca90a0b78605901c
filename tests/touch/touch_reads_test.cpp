// The tactile reads as operations: which registers each reads for each kind,
// the CAN 2.0 status read of the first-generation advanced hand, and where each
// refuses before anything is sent.
#include "touch/touch_reads.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>

#include "device/register_test_support.h"
#include "hand/hand_test_support.h"
#include "support/log_capture.h"
#include "touch/array_pressure.h"
#include "touch/capacitive_reads.h"
#include "touch/force3d_reads.h"
#include "touch/touch_layouts.h"

namespace velmo::touch {
namespace {

using namespace velmo::testing;

using Reads = std::vector<std::pair<uint16_t, uint16_t>>;

// Fills n registers with from, from+1, and so on, so a decoded field shows which register it came
// from. For example, counting(4) is {1, 2, 3, 4}, and counting(95) ends in the 92..95 that the
// truncation log lists.
std::vector<uint16_t> counting(size_t n, uint16_t from = 1) {
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Every read refuses a hand without tactile sensors, and the capacitive and
// pressure reads their other kinds, before anything is read.
TEST(TouchReads, KindChecksComeFirst) {
    using Check = std::function<Status(DeviceContext&)>;
    // Keeps only the error of a read's result, so reads with different value types fit one table
    // of Status-returning checks. The sleep entry already returns a Status.
    auto st = [](auto r) { return r.ok() ? Status{} : Status(r.error()); };
    const std::pair<const char*, Check> reads[] = {
        {"status", [&](DeviceContext& c) { return st(get_touch_sensor_status(c, 1)); }},
        {"single", [&](DeviceContext& c) { return st(get_single_touch_sensor_status(c, 1, 0)); }},
        {"raw", [&](DeviceContext& c) { return st(velmo_get_touch_sensor_raw_data(c, 1)); }},
        {"summary", [&](DeviceContext& c) { return st(get_modulus_touch_summary(c, 1)); }},
        {"detail", [&](DeviceContext& c) { return st(get_modulus_touch_data(c, 1)); }},
        {"force summary", [&](DeviceContext& c) { return st(get_force3d_touch_summary(c, 1)); }},
        {"force array", [&](DeviceContext& c) { return st(get_force3d_finger_array(c, 1, 0)); }},
        {"array", [&](DeviceContext& c) { return st(get_array_pressure_touch_data(c, 1)); }},
        {"sleep", [&](DeviceContext& c) { return set_array_pressure_sleep(c, 1, true); }},
    };
    // Only these three reads refuse with their own wording. Every other read is expected to give
    // the generic tactile-sensor message.
    const std::map<std::string, const char*> special = {
        {"raw", "Operation requires capacitive tactile sensors"},
        {"summary", "Operation requires Pressure Tactile sensor device"},
        {"detail", "Operation requires Pressure Tactile sensor device"}};
    // These hardware types are refused by every read in the table.
    for (uint8_t hw : {0, 3, 10, 15}) {
        for (const auto& [name, read] : reads) {
            SCOPED_TRACE(std::string(name) + " on type " + std::to_string(hw));
            // A fresh rig per read and type, so reads or writes recorded by an earlier case cannot
            // satisfy the emptiness checks below.
            Rig rig = make_rig(Link::Rtu, hw);
            Status s = read(rig.ctx);
            ASSERT_FALSE(s.ok());
            auto it = special.find(name);
            EXPECT_EQ(s.error().message(), it != special.end()
                                               ? it->second
                                               : "Operation requires Tactile sensor device");
            // Neither a register read nor a write was recorded, which shows that the kind check
            // runs before any traffic.
            EXPECT_TRUE(rig.client->input_reads.empty());
            EXPECT_TRUE(rig.client->snapshot().empty());
        }
    }
}

// The rig's hand is type 12, so these refusals come from the slave ids (248, 250, 255) and not
// from the sensor kind. Nothing may reach the client for any of them.
TEST(TouchReads, SlaveIdsWithoutAnEntry) {
    Rig rig = make_rig(Link::Rtu, 12);
    EXPECT_FALSE(get_touch_sensor_status(rig.ctx, 248).ok());
    EXPECT_FALSE(get_single_touch_sensor_status(rig.ctx, 250, 0).ok());
    EXPECT_FALSE(velmo_get_touch_sensor_raw_data(rig.ctx, 255).ok());
    EXPECT_FALSE(get_modulus_touch_summary(rig.ctx, 250).ok());
    EXPECT_FALSE(get_modulus_touch_data(rig.ctx, 250).ok());
    EXPECT_FALSE(get_force3d_touch_summary(rig.ctx, 248).ok());
    EXPECT_FALSE(get_array_pressure_touch_data(rig.ctx, 248).ok());
    EXPECT_FALSE(set_array_pressure_sleep(rig.ctx, 248, false).ok());
    EXPECT_TRUE(rig.client->input_reads.empty());
    EXPECT_TRUE(rig.client->snapshot().empty());
}

// --- Capacitive status ---
//
// The register layer hands on exactly the registers asked for (a short or long
// reply is its error), so the reads' own length tests are exercised on the
// decoders (touch_layouts_test) and here only the layer's error passes through.

TEST(TouchStatus, RegisterBlockByGeneration) {
    // The hardware type, the single read expected, how many registers the queued reply carries,
    // and whether the read should succeed.
    struct Case {
        uint8_t hw;
        Reads reads;
        size_t given;
        bool ok;
    };
    // Types 2 and 4 read 68 registers at 4000, and types 11 to 14 read 30 at 4200. A reply one
    // register short (67 or 29) must surface as the register layer's length error.
    const Case cases[] = {
        {2, {{4000, 68}}, 68, true},  {4, {{4000, 68}}, 68, true},  {4, {{4000, 68}}, 67, false},
        {11, {{4200, 30}}, 30, true}, {12, {{4200, 30}}, 30, true}, {13, {{4200, 30}}, 29, false},
        {14, {{4200, 30}}, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.hw));
        Rig rig = make_rig(Link::Rtu, c.hw);
        rig.client->input_replies.push_back(counting(c.given));
        auto items = get_touch_sensor_status(rig.ctx, 1);
        // Compared before the outcome, so the failing cases also prove the request went out with
        // the expected address and count.
        EXPECT_EQ(rig.client->input_reads, c.reads);
        ASSERT_EQ(items.ok(), c.ok);
        // Five finger items in every successful case, whether the block was 68 or 30 registers.
        if (c.ok)
            EXPECT_EQ(items->size(), 5u);
        else
            EXPECT_EQ(items.error().message(),
                      fmt::format("slave[1] reply to a read of {} registers at address {} carries "
                                  "{} registers",
                                  c.reads[0].second, c.reads[0].first, c.given));
    }
}

// The first call has no queued reply and is recorded as exactly one read, so a failed status read
// is not retried. The second call succeeds and must log all 30 values.
TEST(TouchStatus, OneAttemptAndTheDebugLine) {
    LogCapture log;
    Rig rig = make_rig(Link::Rtu, 11);
    EXPECT_FALSE(get_touch_sensor_status(rig.ctx, 1).ok());  // nothing queued: a timeout
    EXPECT_EQ(rig.client->input_reads.size(), 1u);
    rig.client->input_replies.push_back(std::vector<uint16_t>(30, 7));
    ASSERT_TRUE(get_touch_sensor_status(rig.ctx, 1).ok());
    // Builds "[7, 7, ..., 7" with thirty entries to match the debug line's list format.
    std::string values = "[7";
    for (int i = 1; i < 30; ++i) values += ", 7";
    EXPECT_TRUE(log.contains(log::Level::Debug,
                             "get_touch_sensor_status: values length: 30, "
                             "values: " +
                                 values + "]"));
}

// A scope with no callbacks on an Auto link leaves no register back end, and the register layer's
// own error is passed on unchanged.
TEST(TouchStatus, NoRegisterBackEnd) {
    HostCallbackScope scope;
    Rig rig = make_rig(Link::Auto, 11);
    auto items = get_touch_sensor_status(rig.ctx, 1);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().message(), "Modbus RTU context is not initialized");
}

// Replies for one finger: force, proximity and status data in single runs.
void reply_finger(CanRecorder& bus, uint8_t slave, uint8_t channel, uint8_t value) {
    // Packs the slave into the bits from 7 up, 13 into bits 3 to 6, and the channel into bits 0 to
    // 2. Slave 1, channel 2 gives 0x80 | 0x68 | 2 = 0xEA, the identifier of the index reply used
    // below.
    const uint32_t id = uint32_t{slave} << 7 | 13 << 3 | channel;
    // Channels 2 to 4 carry longer runs: 18 force bytes and 12 proximity bytes, against 12 and 4
    // on the other channels.
    const bool three = channel >= 2 && channel <= 4;
    auto run = [&](size_t data_bytes) {
        // Six data bytes fit in each frame, so the count rounds up: 18 bytes take 3 frames, 12
        // take 2, and 4 or 2 take 1.
        const size_t frames = (data_bytes + 5) / 6;
        std::vector<uint8_t> out;
        for (size_t i = 0; i < frames; ++i) {
            // The first byte holds the run's frame count in the high nibble and the 1-based
            // sequence number in the low nibble, so the second of three frames starts 0x32. The
            // data bytes alternate value and 0, so each little-endian word reads as value.
            out.push_back(static_cast<uint8_t>(frames << 4 | (i + 1)));
            out.push_back(0);
            for (int b = 0; b < 6; ++b) out.push_back(b % 2 == 0 ? value : 0);
        }
        return CanFrame{id, out};
    };
    // One run each for force, proximity and status, in the same order as the request kinds 1, 2
    // and 3.
    bus.reply(run(three ? 18 : 12));
    bus.reply(run(three ? 12 : 4));
    bus.reply(run(2));
}

// Hardware type 4 on a CAN link reads five channels with three requests each, giving fifteen
// request frames and fifteen replies.
TEST(TouchStatusCan, FifteenExchangesForTheAdvancedHand) {
    Rig rig = make_rig(Link::Can, 4);
    CanRecorder bus;
    const uint8_t channels[] = {0, 2, 3, 4, 5};
    // Finger k is filled with k + 1, so each item shows which channel's replies it was built from.
    for (uint8_t k = 0; k < 5; ++k) reply_finger(bus, 1, channels[k], static_cast<uint8_t>(k + 1));
    auto items = get_touch_sensor_status(rig.ctx, 1);
    ASSERT_TRUE(items.ok()) << items.error().message();
    ASSERT_EQ(items->size(), 5u);
    std::vector<SentFrame> expected;
    for (uint8_t ch : channels)
        for (uint8_t kind : {1, 2, 3})
            expected.push_back(frame(0xE8u | ch, {kind, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bus.sent(), expected);
    // The status read receives with flag 0, while the command exchanges in touch_commands_test
    // receive with flag 1.
    for (const ReceiveCall& r : bus.receives()) EXPECT_EQ(r.flag, 0);
    // Thumb items come from value 1. Its 12-byte force run leaves normal3 at 0, and two words of 1
    // make the 32-bit 0x00010001.
    EXPECT_EQ((*items)[0], (TouchFingerItem{1, 1, 0, 1, 1, 0, 1, 1, 0, 0x00010001, 0, 0, 1}));
    EXPECT_EQ((*items)[1].normal3, 2);
    EXPECT_EQ((*items)[1].self_proximity3, 0x00020002u);
    EXPECT_EQ((*items)[4].status, 5);
    // Channel 5 has the short runs like the thumb, so normal3 stays 0 while its status takes the
    // value 5.
    EXPECT_EQ((*items)[4].normal3, 0);
}

// The thumb's three exchanges succeed. The index's force reply announces two frames but only one
// arrives, so the read stops after its fourth request and sends nothing for the remaining fingers.
TEST(TouchStatusCan, FirstFailureEndsTheRead) {
    Rig rig = make_rig(Link::Can, 4);
    CanRecorder bus;
    reply_finger(bus, 1, 0, 1);
    bus.reply(CanFrame{0xEA, {0x21, 0, 1, 2, 3, 4, 5, 6}});  // index force: one of two frames
    auto items = get_touch_sensor_status(rig.ctx, 1);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().message(), "Incomplete frames: expected 2, got 1");
    EXPECT_EQ(bus.sent().size(), 4u);
}

// Type 11 on a CAN link reads its status block through the host read callback, 30 registers at
// 4200, with no CAN frames sent.
TEST(TouchStatusCan, OtherTouchTypesReadRegistersOnCan) {
    HostCallbackScope scope({.read = true});
    Rig rig = make_rig(Link::Can, 11);
    CanRecorder bus;
    auto items = get_touch_sensor_status(rig.ctx, 1);
    ASSERT_TRUE(items.ok()) << items.error().message();
    EXPECT_TRUE(bus.sent().empty());
    auto calls = scope.host().snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, 4200);
    EXPECT_EQ(calls[0].count, 30);
}

// --- Single finger ---

TEST(SingleTouchStatus, BlockOfEachFinger) {
    // The hardware type, the finger index, and the single read expected for that finger.
    struct Case {
        uint8_t hw;
        uint8_t index;
        std::pair<uint16_t, uint16_t> read;
    };
    // Types 2 and 4 split the 68-register block into 9 registers for the thumb, 16 for each of
    // fingers 1 to 3, and 11 for the pinky. Types 11 to 14 use 6 per finger from 4250, so index 4
    // starts at 4250 + 24 = 4274.
    const Case cases[] = {{2, 0, {4000, 9}},  {4, 1, {4009, 16}}, {2, 2, {4025, 16}},
                          {4, 3, {4041, 16}}, {2, 4, {4057, 11}}, {11, 0, {4250, 6}},
                          {12, 4, {4274, 6}}, {14, 2, {4262, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.hw) * 10 + c.index);
        Rig rig = make_rig(Link::Rtu, c.hw);
        rig.client->input_replies.push_back(counting(c.read.second));
        auto item = get_single_touch_sensor_status(rig.ctx, 1, c.index);
        ASSERT_TRUE(item.ok()) << item.error().message();
        EXPECT_EQ(rig.client->input_reads, Reads{c.read});
        EXPECT_EQ(item->normal1, 1);
        // With counting, the last register equals the count, so this shows that status is taken
        // from the block's last register.
        EXPECT_EQ(item->status, c.read.second);
    }
}

TEST(SingleTouchStatus, RefusalsAndShortBlocks) {
    // Index 5 is refused by every kind before any read is made.
    for (uint8_t hw : {2, 4, 11, 12, 13, 14}) {
        SCOPED_TRACE(int(hw));
        Rig rig = make_rig(Link::Rtu, hw);
        auto item = get_single_touch_sensor_status(rig.ctx, 1, 5);
        ASSERT_FALSE(item.ok());
        EXPECT_EQ(item.error().message(), "get_single_touch_sensor_status: invalid index");
        EXPECT_TRUE(rig.client->input_reads.empty());
    }
}

// --- Raw data ---

TEST(TouchRawData, CapacitiveHandsOnly) {
    // Only types 2 and 4, and type 11 with vendor 0, reach the raw read. Vendors 2 and 3 on type
    // 11, and types 12 to 14, are refused.
    struct Case {
        uint8_t hw;
        uint8_t vendor;
        bool read;
    };
    for (const Case& c :
         {Case{2, 0, true}, Case{4, 1, true}, Case{11, 0, true}, Case{11, 2, false},
          Case{11, 3, false}, Case{12, 0, false}, Case{13, 4, false}, Case{14, 0, false}}) {
        SCOPED_TRACE(int(c.hw) * 10 + c.vendor);
        Rig rig = make_rig(Link::Rtu, c.hw);
        rig.ctx.slave(1).value()->touch_vendor = c.vendor;
        // The reply length matches the read each kind makes: 60 registers for type 11 and 94
        // otherwise.
        rig.client->input_replies.push_back(std::vector<uint16_t>(c.hw == 11 ? 60 : 94, 0));
        auto raw = velmo_get_touch_sensor_raw_data(rig.ctx, 1);
        ASSERT_EQ(raw.ok(), c.read);
        if (!c.read) {
            EXPECT_EQ(raw.error().message(), "Operation requires capacitive tactile sensors");
            EXPECT_TRUE(rig.client->input_reads.empty());
        } else {
            const uint16_t count = c.hw == 11 ? 60 : 94;
            EXPECT_EQ(rig.client->input_reads, (Reads{{4300, count}}));
            // The thumb takes 6 entries in the 60-register layout and 7 in the 94-register one.
            EXPECT_EQ(raw->thumb.size(), c.hw == 11 ? 6u : 7u);
        }
    }
}

// The same vendor that blocks the raw read leaves both status reads working. Two replies are
// queued, 30 for the block and 6 for finger 0.
TEST(TouchRawData, VendorPlaysNoPartInTheStatusReads) {
    Rig rig = make_rig(Link::Rtu, 11);
    rig.ctx.slave(1).value()->touch_vendor = 2;  // Pressure
    rig.client->input_replies.push_back(counting(30));
    rig.client->input_replies.push_back(counting(6));
    EXPECT_TRUE(get_touch_sensor_status(rig.ctx, 1).ok());
    EXPECT_TRUE(get_single_touch_sensor_status(rig.ctx, 1, 0).ok());
    EXPECT_EQ(velmo_get_touch_sensor_raw_data(rig.ctx, 1).error().message(),
              "Operation requires capacitive tactile sensors");
}

// --- Pressure ---

TEST(PressureReads, DetailRead) {
    // The detail read is one block of 91 registers at 6010, passed on in register order.
    Rig rig = make_rig(Link::Rtu, 12);
    rig.client->input_replies.push_back(counting(91));
    auto values = get_modulus_touch_data(rig.ctx, 1);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(*values, counting(91));
    EXPECT_EQ(rig.client->input_reads, (Reads{{6010, 91}}));
}

// Exercises the decoder directly. Fewer than 91 values is an error with a warning, 91 passes, and
// more than 91 is cut to 91 with the dropped values logged at debug level.
TEST(PressureReads, DetailLengths) {
    struct Case {
        size_t given;
        bool ok;
    };
    for (const Case& c : {Case{90, false}, Case{91, true}, Case{95, true}}) {
        SCOPED_TRACE(c.given);
        LogCapture log;
        auto values = modulus_data_values(counting(c.given));
        ASSERT_EQ(values.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(values.error().message(), "insufficient values length");
            EXPECT_TRUE(log.contains(log::Level::Warn,
                                     "get_modulus_touch_data: insufficient values, expected 91, "
                                     "got: 90"));
        } else {
            EXPECT_EQ(*values, counting(91));
        }
        // With 95 values, the four beyond the 91st (92 to 95) are the ones reported as extra.
        if (c.given == 95) {
            EXPECT_TRUE(log.contains(
                log::Level::Debug,
                "get_modulus_touch_data: truncating 95 -> 91, extra data: [92, 93, 94, 95]"));
        }
    }
}

// The summary is six registers at 6001, returned exactly as read, with a debug line listing them.
TEST(PressureReads, SummaryPassedOnAsRead) {
    LogCapture log;
    Rig rig = make_rig(Link::Rtu, 12);
    rig.client->input_replies.push_back({1, 2, 3, 4, 5, 6});
    auto values = get_modulus_touch_summary(rig.ctx, 1);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(*values, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.client->input_reads, (Reads{{6001, 6}}));
    EXPECT_TRUE(
        log.contains(log::Level::Debug, "get_modulus_touch_summary, values: [1, 2, 3, 4, 5, 6]"));
}

// A host read callback is installed, yet on Auto, Can and Protobuf links both pressure reads
// refuse. The empty host snapshot shows that the guard runs before the callback.
TEST(PressureReads, GuardedRegisterWire) {
    HostCallbackScope scope({.read = true});
    for (Link link : {Link::Auto, Link::Can, Link::Protobuf}) {
        SCOPED_TRACE(link_name(link));
        Rig rig = make_rig(link, 12);
        auto values = get_modulus_touch_summary(rig.ctx, 1);
        ASSERT_FALSE(values.ok());
        EXPECT_EQ(values.error().message(), "Operation requires Modbus or CAN FD protocol");
        EXPECT_FALSE(get_modulus_touch_data(rig.ctx, 1).ok());
    }
    EXPECT_TRUE(scope.host().snapshot().empty());
    // On the RTU link the wire is accepted, so for types 11, 13 and 14 the refusal comes from the
    // kind check.
    for (uint8_t hw : {11, 13, 14}) {
        Rig rig = make_rig(Link::Rtu, hw);
        EXPECT_EQ(get_modulus_touch_data(rig.ctx, 1).error().message(),
                  "Operation requires Pressure Tactile sensor device");
    }
}

// --- Force-3D ---

TEST(Force3dReads, RegistersOfEachRead) {
    Rig rig = make_rig(Link::Rtu, 12);  // any touch type is read as it is
    // Eight summary registers, two per point. Point 3 comes from 0xFFFF and 1: the first register
    // gives two byte fields and the second gives the third field.
    rig.client->input_replies.push_back({0x0A0B, 5, 0x0C0D, 6, 0, 0, 0xFFFF, 1});
    auto summary = get_force3d_touch_summary(rig.ctx, 1);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->points[3], (Force3dPoint{0xFF, 0xFF, 1}));

    // Finger 3's array is 62 registers at 7500, decoded as 31 two-register points.
    rig.client->input_replies.push_back(counting(62));
    auto points = get_force3d_finger_array(rig.ctx, 1, 3);
    ASSERT_TRUE(points.ok());
    EXPECT_EQ(points->size(), 31u);
    EXPECT_EQ(rig.client->input_reads, (Reads{{7100, 8}, {7500, 62}}));

    // Finger index 4 is refused before reading, so the two earlier reads are still the only ones
    // recorded.
    auto finger4 = get_force3d_finger_array(rig.ctx, 1, 4);
    ASSERT_FALSE(finger4.ok());
    EXPECT_EQ(finger4.error().message(), "Force3D: invalid finger index 4");
    EXPECT_EQ(rig.client->input_reads.size(), 2u);
}

// --- Array pressure ---

TEST(ArrayPressureReads, StatusThenData) {
    // The name, the status registers queued, the data registers queued, and whether the read
    // succeeds.
    struct Case {
        const char* name;
        std::vector<uint16_t> status;
        size_t data;
        bool ok;
    };
    // The status is read first (2 at 8020) and the data always follows (25 at 8100). Flag is set
    // only when the second status word is 1. A one-word status reply fails in the register layer
    // before any data read.
    const Case cases[] = {
        {"flag set", {0, 1}, 25, true},
        {"data read whatever the status", {1, 0}, 25, true},
        {"flag only for 1", {7, 2}, 25, true},
        {"one status word: no data read", {1}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig = make_rig(Link::Rtu, 13);
        rig.client->input_replies.push_back(c.status);
        rig.client->input_replies.push_back(counting(c.data));
        auto sample = get_array_pressure_touch_data(rig.ctx, 1);
        ASSERT_EQ(sample.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(
                sample.error().message(),
                "slave[1] reply to a read of 2 registers at address 8020 carries 1 registers");
            EXPECT_EQ(rig.client->input_reads, (Reads{{8020, 2}}));
            continue;
        }
        EXPECT_EQ(rig.client->input_reads, (Reads{{8020, 2}, {8100, 25}}));
        EXPECT_EQ(sample->status, c.status[0]);
        EXPECT_EQ(sample->flag, c.status[1] == 1);
        EXPECT_EQ(sample->values, counting(c.data));
    }
}

// Sleep writes 1 or 0 to register 8016 and logs an info line under the array-pressure target for
// each successful write.
TEST(ArrayPressureReads, SleepWritesAndLogs) {
    LogCapture log;
    Rig rig = make_rig(Link::Rtu, 11);
    ASSERT_TRUE(set_array_pressure_sleep(rig.ctx, 1, true).ok());
    ASSERT_TRUE(set_array_pressure_sleep(rig.ctx, 1, false).ok());
    EXPECT_EQ(rig.client->snapshot(), (std::vector<RegisterWrite>{w16(8016, {1}), w16(8016, {0})}));
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        if (r.target == "qz_velmo_sdk::velmo::api::array_pressure_touch")
            lines.push_back(r.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"ArrayPressure sleep: on", "ArrayPressure sleep: off"}));

    log.clear();
    // Once writes fail, the call fails and the "on" line is not logged, so the log line follows
    // only a successful write.
    rig.client->fail_writes = true;
    EXPECT_FALSE(set_array_pressure_sleep(rig.ctx, 1, true).ok());
    EXPECT_FALSE(log.contains(log::Level::Info, "ArrayPressure sleep: on"));
}

}  // namespace
}  // namespace velmo::touch
