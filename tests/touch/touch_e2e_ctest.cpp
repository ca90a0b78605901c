// The touch exports against the simulated hand of each touch kind, through the
// shared library's C interface only: Modbus RTU on a pty and CAN FD for the capacitive,
// pressure, force-3D and array-pressure hands, and the CAN 2.0 command protocol
// for the first-generation advanced touch hand.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "sim/serial_sim.h"

namespace {

using velmo::sim::RegisterKind;

// Drives the library's C exports end to end against simulated hands of each touch kind, and checks
// the records they return against the simulator's input registers, recorded writes or frames. Each
// returned pointer goes straight into an Owned alias, so the matching export frees it even when an
// assertion fails. PtyHand and CanHand build the simulator first, add hand 1 with the profile of a
// hardware type, and then open the handle and set that type; the CAN FD test does the same inline.
// The CAN 2.0 tests also count the frames sent and the parameter writes.
template <typename T, void (*Free)(T*)>
struct Freer {
    // std::unique_ptr calls this only for a non-null pointer, so null results from failed calls
    // need no special case.
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using FingerData = Owned<CTouchFingerData, free_touch_finger_data>;
using FingerItem = Owned<CTouchFingerItem, free_touch_finger_item>;
using RawData = Owned<CTouchRawData, free_touch_raw_data>;
using Force3dSummary = Owned<CForce3dTouchSummary, free_force3d_touch_summary>;
using Force3dArray = Owned<CForce3dFingerArray, free_force3d_finger_array>;
using ArrayData = Owned<CArrayPressureTouchData, free_array_pressure_touch_data>;

// One hand of the kind on a pty, opened and told its hardware type.
struct PtyHand {
    // hand is bound to a hand inside sim while the members initialise, so sim must stay declared
    // first. h stays null if the pty cannot be opened, and each test asserts on that before using
    // it.
    explicit PtyHand(uint8_t type)
        : hand(sim.add_hand(1, velmo::sim::HandProfile::for_hardware_type(type))) {
        h = modbus_open(sim.slave_path().c_str(), 115200);
        if (h != nullptr) velmo_set_hardware_type(h, 1, type);
    }
    // The body runs before the members are destroyed, so the port is closed while the pty behind
    // it still exists.
    ~PtyHand() {
        if (h != nullptr) modbus_close(h);
    }
    uint16_t input(uint16_t address) { return hand.bank().get(RegisterKind::Input, address); }
    // The holding writes the hand received at this address, in order.
    std::vector<std::vector<uint16_t>> writes_at(uint16_t address) {
        std::vector<std::vector<uint16_t>> out;
        for (const auto& r : hand.requests())
            if (r.function == 0x10 && r.address == address) out.push_back(r.values);
        return out;
    }

    velmo::sim::SerialSim sim;
    velmo::sim::SimHand& hand;
    DeviceHandler* h = nullptr;
};

using Words = std::vector<std::vector<uint16_t>>;

TEST(TouchEndToEnd, CommandsByKindOverModbus) {
    struct Case {
        uint8_t type;
        uint16_t enable, calibrate, reset;
        Words enabled, calibrated, reset_words;
    };
    // Each row holds a type, its enable, calibrate and reset addresses, and the words expected at
    // each. Mask bit k becomes word k, so 0x05 gives 1, 0, 1, 0, 0. The reset mask 0x10 has only
    // bit 4 set, which falls outside type 13's four words and leaves them all zero.
    const Case cases[] = {
        {2, 4110, 4105, 4100, {{1, 0, 1, 0, 0}}, {{1, 1, 1, 1, 1}}, {{0, 0, 0, 0, 1}}},
        {11, 4000, 4010, 4005, {{1, 0, 1, 0, 0}}, {{1, 1, 1, 1, 1}}, {{0, 0, 0, 0, 1}}},
        {12, 6200, 6310, 4005, {{1, 0, 1, 0, 0, 0}}, {{1, 1, 1, 1, 1, 0}}, {{0, 0, 0, 0, 1, 0}}},
        {13, 7001, 7006, 7006, {{1, 0, 1, 0}}, {{1, 1, 1, 1}}, {{0, 0, 0, 0}}},
        {14, 8000, 8010, 8011, {{1}}, {{1}}, {{0, 0, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        PtyHand hand(c.type);
        ASSERT_NE(hand.h, nullptr);
        EXPECT_EQ(velmo_enable_touch_sensor_with_status(hand.h, 1, 0x05), 0);
        EXPECT_EQ(velmo_calibrate_touch_sensor_with_status(hand.h, 1, 0x1F), 0);
        velmo_reset_touch_sensor(hand.h, 1, 0x10);
        velmo_set_array_pressure_sleep(hand.h, 1, true);
        // A blocking call on the handle runs after the queued ones.
        EXPECT_EQ(velmo_enable_touch_sensor_with_status(hand.h, 2, 0x01), -1);  // no such hand
        EXPECT_EQ(hand.writes_at(c.enable).front(), c.enabled.front());
        // Type 13 calibrates and resets at one address, so the two writes there can be told apart
        // only by their order.
        if (c.calibrate == c.reset) {
            EXPECT_EQ(hand.writes_at(c.calibrate), (Words{c.calibrated[0], c.reset_words[0]}));
        } else {
            EXPECT_EQ(hand.writes_at(c.calibrate), c.calibrated);
            EXPECT_EQ(hand.writes_at(c.reset), c.reset_words);
        }
        EXPECT_EQ(hand.writes_at(8016), (Words{{1}}));
    }
}

TEST(TouchEndToEnd, KindsWithoutSensorsAreRefused) {
    PtyHand hand(10);
    ASSERT_NE(hand.h, nullptr);
    // The requests from opening and setting the type are dropped, so the final check sees only
    // what the touch calls sent, which must be nothing for type 10.
    hand.hand.clear_requests();
    EXPECT_EQ(velmo_enable_touch_sensor_with_status(hand.h, 1, 0x1F), -1);
    EXPECT_EQ(velmo_calibrate_touch_sensor_with_status(hand.h, 1, 0x1F), -1);
    EXPECT_EQ(FingerData(velmo_get_touch_status(hand.h, 1)), nullptr);
    EXPECT_EQ(Force3dSummary(velmo_get_force3d_touch_summary(hand.h, 1)), nullptr);
    EXPECT_EQ(ArrayData(velmo_get_array_pressure_touch_data(hand.h, 1)), nullptr);
    EXPECT_TRUE(hand.hand.requests().empty());
}

TEST(TouchEndToEnd, CapacitiveReadsShowFreshSamples) {
    for (uint8_t type : {2, 4, 11}) {
        SCOPED_TRACE(int(type));
        PtyHand hand(type);
        ASSERT_NE(hand.h, nullptr);
        // Types 2 and 4 decode the first-generation block from 4000 with the low proximity word
        // first. Type 11 decodes the second-generation block from 4200 with the high word first.
        const bool first = type != 11;
        const uint16_t base = first ? 4000 : 4200;

        FingerData a(velmo_get_touch_status(hand.h, 1));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->items[0].normal_force[0], hand.input(base));
        FingerData b(velmo_get_touch_status(hand.h, 1));
        ASSERT_NE(b, nullptr);
        // The simulator changes its sample between reads, so equal values would mean the second
        // call returned stale data.
        EXPECT_NE(a->items[0].normal_force[0], b->items[0].normal_force[0]);
        EXPECT_EQ(b->items[4].status, hand.input(first ? 4067 : 4229));
        if (first) {
            // The index finger's third proximity uses 4022 as its low word and 4023 as its high
            // word.
            EXPECT_EQ(b->items[1].proximity[2],
                      uint32_t{hand.input(4023)} << 16 | hand.input(4022));
        } else {
            // Here 4217 is the high word and 4218 the low word. Each finger has one sensor, so
            // normal_force[1] stays zero.
            EXPECT_EQ(b->items[1].proximity[0],
                      uint32_t{hand.input(4217)} << 16 | hand.input(4218));
            EXPECT_EQ(b->items[1].normal_force[1], 0);
        }

        FingerItem pinky(velmo_get_single_touch_status(hand.h, 1, 4));
        ASSERT_NE(pinky, nullptr);
        EXPECT_EQ(pinky->normal_force[0], hand.input(first ? 4057 : 4212));
        EXPECT_EQ(pinky->proximity[0], first ? uint32_t{hand.input(4064)} << 16 | hand.input(4063)
                                             : uint32_t{hand.input(4223)} << 16 | hand.input(4224));
        const size_t before = hand.hand.requests().size();
        // Finger 5 is refused before any request goes out, as the unchanged request count shows.
        EXPECT_EQ(FingerItem(velmo_get_single_touch_status(hand.h, 1, 5)), nullptr);
        EXPECT_EQ(hand.hand.requests().size(), before);

        RawData raw(velmo_get_touch_raw_data(hand.h, 1));
        ASSERT_NE(raw, nullptr);
        // The value is 24 bits: 4300 supplies the low 16 bits and only the low byte of 4301
        // supplies the rest, hence the uint8_t cast.
        EXPECT_EQ(raw->thumb[0],
                  uint32_t{static_cast<uint8_t>(hand.input(4301))} << 16 | hand.input(4300));
        // First-generation lists are 7, 11, 11, 11 and 7 long, so their last slots are filled.
        // Second-generation lists hold six values, which leaves slot 6 at zero.
        if (first) {
            EXPECT_NE(raw->pinky[6], 0u);
            EXPECT_NE(raw->index[10], 0u);
        } else {
            EXPECT_EQ(raw->thumb[6], 0u);
            EXPECT_NE(raw->index[5], 0u);
            EXPECT_EQ(raw->index[6], 0u);
        }
    }
}

TEST(TouchEndToEnd, RawDataFollowsTheVendor) {
    PtyHand hand(12);
    ASSERT_NE(hand.h, nullptr);
    EXPECT_EQ(RawData(velmo_get_touch_raw_data(hand.h, 1)), nullptr);
    FingerData status(velmo_get_touch_status(hand.h, 1));  // second-generation block
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->items[0].normal_force[0], hand.input(4200));
}

TEST(TouchEndToEnd, Force3dOverModbus) {
    PtyHand hand(13);
    ASSERT_NE(hand.h, nullptr);
    // One sample throughout, so the registers compared are the ones the reads saw, even when
    // a busy machine makes a read go out twice.
    hand.hand.touch().fill(hand.hand.bank(), 7);
    hand.hand.touch().pin(true);
    Force3dSummary summary(velmo_get_force3d_touch_summary(hand.h, 1));
    ASSERT_NE(summary, nullptr);
    // A summary point is one register split into high and low bytes, followed by a value register;
    // finger 1's pair is 7102 and 7103.
    EXPECT_EQ(summary->fingers[1].high, hand.input(7102) >> 8);
    EXPECT_EQ(summary->fingers[1].low, hand.input(7102) & 0xFF);
    EXPECT_EQ(summary->fingers[1].value, hand.input(7103));

    Force3dArray array(velmo_get_force3d_finger_array(hand.h, 1, 3));
    ASSERT_NE(array, nullptr);
    // The array holds 31 points from 62 registers, and the last value, point 30, sits at 7561.
    // Finger 4 is refused.
    EXPECT_EQ(array->count, 31);
    EXPECT_EQ(array->points[30].value, hand.input(7561));
    EXPECT_EQ(Force3dArray(velmo_get_force3d_finger_array(hand.h, 1, 4)), nullptr);
}

TEST(TouchEndToEnd, ArrayPressureOverModbus) {
    PtyHand hand(14);
    ASSERT_NE(hand.h, nullptr);
    ArrayData a(velmo_get_array_pressure_touch_data(hand.h, 1));
    ArrayData b(velmo_get_array_pressure_touch_data(hand.h, 1));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // There are twenty-five values from 8100 to 8124, with the status at 8020. The flag is set
    // only when 8021 holds exactly 1.
    EXPECT_EQ(b->count, 25);
    EXPECT_EQ(b->values[24], hand.input(8124));
    EXPECT_EQ(b->status, hand.input(8020));
    EXPECT_EQ(b->flag, hand.input(8021) == 1 ? 1 : 0);
    EXPECT_NE(a->values[0], b->values[0]);
}

// --- CAN FD ---

TEST(TouchEndToEnd, EveryKindOverCanFd) {
    for (uint8_t type : {2, 4, 11, 12, 13, 14}) {
        SCOPED_TRACE(int(type));
        velmo::sim::CanFdSim bus;
        velmo::sim::SimHand& hand =
            bus.add_hand(1, velmo::sim::HandProfile::for_hardware_type(type));
        bus.install_host_callbacks();
        DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
        ASSERT_NE(h, nullptr);
        velmo_set_hardware_type(h, 1, type);
        auto input = [&](uint16_t a) { return hand.bank().get(RegisterKind::Input, a); };

        EXPECT_EQ(velmo_enable_touch_sensor_with_status(h, 1, 0x1F), 0);
        EXPECT_EQ(velmo_calibrate_touch_sensor_with_status(h, 1, 0x01), 0);
        FingerData status(velmo_get_touch_status(h, 1));
        ASSERT_NE(status, nullptr);
        // Over CAN FD, only types 2 and 4 use the first-generation addresses. The other types read
        // status at 4228 and the ring's force at 4209.
        const bool first = type == 2 || type == 4;
        EXPECT_EQ(status->items[3].status, input(first ? 4056 : 4228));
        FingerItem ring(velmo_get_single_touch_status(h, 1, 3));
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->normal_force[0], input(first ? 4041 : 4209));
        RawData raw(velmo_get_touch_raw_data(h, 1));
        // Raw data comes back only for types 2, 4 and 11. A null result for the other types is
        // expected here.
        EXPECT_EQ(raw != nullptr, type == 2 || type == 4 || type == 11);
        if (type == 13) {
            Force3dArray array(velmo_get_force3d_finger_array(h, 1, 2));
            ASSERT_NE(array, nullptr);
            EXPECT_EQ(array->points[0].value, input(7401));
        }
        if (type == 14) {
            ArrayData data(velmo_get_array_pressure_touch_data(h, 1));
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(data->values[0], input(8100));
        }
        // The handle is closed inside the loop while this iteration's bus still exists.
        close_device_handler(h, VELMO_PROTOCOL_CANFD);
    }
}

// --- CAN 2.0 ---

struct CanHand {
    CanHand() : hand(bus.add_hand(1, velmo::sim::HandProfile::for_hardware_type(4))) {
        bus.install_host_callbacks();
        h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
        if (h != nullptr) velmo_set_hardware_type(h, 1, 4);
    }
    ~CanHand() {
        if (h != nullptr) close_device_handler(h, VELMO_PROTOCOL_CAN);
    }
    uint16_t input(uint16_t address) { return hand.bank().get(RegisterKind::Input, address); }

    velmo::sim::Can20Sim bus;
    velmo::sim::Can20Hand& hand;
    DeviceHandler* h = nullptr;
};

TEST(TouchEndToEndCan, StatusFromTouchFrames) {
    CanHand can;
    ASSERT_NE(can.h, nullptr);
    FingerData a(velmo_get_touch_status(can.h, 1));
    ASSERT_NE(a, nullptr);
    // One full status read sends 15 frames, and the count is pinned so that a missing or extra
    // exchange shows up.
    EXPECT_EQ(can.bus.sent().size(), 15u);
    EXPECT_EQ(a->items[0].normal_force[0], can.input(4000));
    // Proximity is read low word first, from 4006 as the low word and 4007 as the high word.
    EXPECT_EQ(a->items[0].proximity[0], uint32_t{can.input(4007)} << 16 | can.input(4006));
    EXPECT_EQ(a->items[2].tangential_direction[2], can.input(4033));
    EXPECT_EQ(a->items[3].proximity[2], uint32_t{can.input(4055)} << 16 | can.input(4054));
    EXPECT_EQ(a->items[4].status, can.input(4067));
    FingerData b(velmo_get_touch_status(can.h, 1));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->items[0].normal_force[0], b->items[0].normal_force[0]);

    can.hand.set_touch_knobs(
        {.foreign_total = true, .reply_id = std::nullopt});  // dropped, not an error
    EXPECT_NE(FingerData(velmo_get_touch_status(can.h, 1)), nullptr);
}

TEST(TouchEndToEndCan, MisbehavingRepliesGiveNull) {
    // Each way the replies can go wrong must make the whole read fail rather than return a partly
    // filled record.
    const std::pair<const char*, velmo::sim::TouchFrameKnobs> cases[] = {
        {"frames reordered", {.reorder = true, .reply_id = std::nullopt}},
        {"one frame missing", {.drop_one = true, .reply_id = std::nullopt}},
        {"another identifier", {.reply_id = 0xEA}},
    };
    for (const auto& [name, knobs] : cases) {
        SCOPED_TRACE(name);
        CanHand can;
        ASSERT_NE(can.h, nullptr);
        can.hand.set_touch_knobs(knobs);
        EXPECT_EQ(FingerData(velmo_get_touch_status(can.h, 1)), nullptr);
        EXPECT_LE(can.bus.sent().size(), 3u);  // the thumb's first exchanges end it
    }
}

TEST(TouchEndToEndCan, ParameterCommands) {
    using W = velmo::sim::TouchParamWrite;
    CanHand can;
    ASSERT_NE(can.h, nullptr);
    EXPECT_EQ(velmo_enable_touch_sensor_with_status(can.h, 1, 0x05), 0);
    EXPECT_EQ(velmo_calibrate_touch_sensor_with_status(can.h, 1, 0x1F), 0);
    velmo_reset_touch_sensor(can.h, 1, 0x02);
    EXPECT_EQ(velmo_calibrate_touch_sensor_with_status(can.h, 1, 0x00), 0);  // nothing sent
    // The first field follows the finger channels 0, 2, 3, 4 and 5. Enable sends 33 with each
    // finger's mask bit, so 0x05 gives 1, 0, 1, 0, 0. Calibrating with 0x1F sends a single write
    // of 32 on 6, and reset sends 34 only for set bits, here bit 1 on channel 2.
    EXPECT_EQ(
        can.hand.touch_writes(),
        (std::vector<W>{
            {0, 33, 1}, {2, 33, 0}, {3, 33, 1}, {4, 33, 0}, {5, 33, 0}, {6, 32, 1}, {2, 34, 1}}));

    can.bus.clear_sent();
    // The thumb's exchange succeeds, and the failure on the next one stops the command before the
    // middle, ring and pinky.
    can.bus.leave_unanswered(2);
    EXPECT_EQ(velmo_enable_touch_sensor_with_status(can.h, 1, 0x05), -1);
    EXPECT_EQ(can.bus.sent().size(), 2u);  // the index went unanswered: no more frames
}

}  // namespace
