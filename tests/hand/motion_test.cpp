// Motion commands: for each (command, hardware type, unit mode, wire) the exact
// register writes or CAN frames that reach the hand, and the log lines.
#include "hand/motion.h"

#include <gtest/gtest.h>

#include <functional>

#include "hand/hand_test_support.h"
#include "sim/canfd_sim.h"
#include "support/log_capture.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;

// Same text the wire picker produces; rows that expect it must also show nothing sent.
constexpr const char* kNoWire = "Operation requires Modbus or CAN FD protocol";

using Op = std::function<Status(DeviceContext&)>;
using U16s = std::vector<uint16_t>;
using I16s = std::vector<int16_t>;

// What reached the hand.
struct Reached {
    Status status;
    std::vector<RegisterWrite> writes;
    std::vector<SentFrame> frames;
};

// Hardware types without a simulator profile fall back to type 10's profile, so any hw can run
// over CAN FD.
sim::HandProfile profile_for(uint8_t hw) {
    const auto& known = sim::HandProfile::hardware_types();
    return sim::HandProfile::for_hardware_type(
        std::find(known.begin(), known.end(), hw) != known.end() ? hw : 10);
}

// Over CAN FD two simulated hands answer on slaves 1 and 2, and their received requests become the
// writes; every other link runs on the rig's recording client and a CAN recorder, both of which
// stay empty when the command fails first.
Reached run_on(Link link, uint8_t hw, FingerUnitMode mode, const Op& op) {
    testing::Rig rig = make_rig(link, hw, mode);
    Reached out;
    if (link == Link::CanFd) {
        sim::CanFdSim bus;
        for (uint8_t slave : {1, 2}) bus.add_hand(slave, profile_for(hw));
        // Registered before op runs, so the command's CAN FD traffic reaches the two simulated
        // hands read out below.
        bus.register_backend(std::string(kCanOwnerMorvane));
        out.status = op(rig.ctx);
        // Requests are copied out while the simulator is still alive; it is destroyed when the
        // branch returns.
        for (uint8_t slave : {1, 2})
            for (const auto& r : bus.hand(slave)->requests())
                out.writes.push_back({r.function, r.slave_id, r.address, r.values});
        return out;
    }
    // The recorder exists before the command runs, so every frame it sends is captured; CAN FD
    // rows take the earlier branch and never create one.
    CanRecorder can;
    out.status = op(rig.ctx);
    out.frames = can.sent();
    // Both sinks are read on every non-CAN-FD link, so a command that used the wrong one shows up
    // as an unexpected entry.
    out.writes = rig.client->snapshot();
    return out;
}

// --- the operations, with their arguments bound ---

Op positions(U16s v, uint8_t slave = 1) {
    // Each helper copies its arguments into the lambda, so a row's Op can run later, and more than
    // once, with the same values; slave defaults to 1.
    return [=](DeviceContext& c) { return set_finger_positions(c, slave, v); };
}
Op speeds(I16s v, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_speeds(c, slave, v); };
}
Op currents(I16s v, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_currents(c, slave, v); };
}
Op pwms(I16s v, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_pwms(c, slave, v); };
}
Op positions_and_speeds(U16s p, U16s s, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_positions_and_speeds(c, slave, p, s); };
}
Op positions_and_durations(U16s p, U16s d, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_positions_and_durations(c, slave, p, d); };
}
Op position(uint8_t finger, uint16_t p, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_position(c, slave, finger, p); };
}
Op with_millis(uint8_t finger, uint16_t p, uint16_t ms, uint8_t slave = 1) {
    return
        [=](DeviceContext& c) { return set_finger_position_with_millis(c, slave, finger, p, ms); };
}
Op with_speed(uint8_t finger, uint16_t p, uint16_t s, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_position_with_speed(c, slave, finger, p, s); };
}
Op speed(uint8_t finger, int16_t v, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_speed(c, slave, finger, v); };
}
Op current(uint8_t finger, int16_t v, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_current(c, slave, finger, v); };
}
Op pwm(uint8_t finger, int16_t v, uint8_t slave = 1) {
    return [=](DeviceContext& c) { return set_finger_pwm(c, slave, finger, v); };
}

// Reinterprets a signed value as its 16-bit register word: -5 becomes 65531 and -1500 becomes
// 64036.
uint16_t u(int16_t v) {
    return static_cast<uint16_t>(v);
}

// One expected outcome for a command on a link, hardware type and unit mode: the exact writes, the
// exact frames, or the error text.
struct Row {
    const char* name;
    Link link;
    uint8_t hw;
    FingerUnitMode mode;
    Op op;
    std::vector<RegisterWrite> writes;
    std::vector<SentFrame> frames;
    std::string error;  // empty: the command succeeds
};

// writes and sends expect success and leave the other kind of traffic empty, so a stray frame or
// write fails the row.
Row writes(const char* name, Link link, uint8_t hw, FingerUnitMode mode, Op op,
           std::vector<RegisterWrite> w) {
    return Row{name, link, hw, mode, std::move(op), std::move(w), {}, ""};
}
Row sends(const char* name, Link link, uint8_t hw, FingerUnitMode mode, Op op,
          std::vector<SentFrame> f) {
    return Row{name, link, hw, mode, std::move(op), {}, std::move(f), ""};
}
// Fails with `error` before anything reaches the hand.
Row fails(const char* name, Link link, uint8_t hw, FingerUnitMode mode, Op op, std::string error) {
    return Row{name, link, hw, mode, std::move(op), {}, {}, std::move(error)};
}

// A row passes only if the status matches and the writes and frames equal the expected lists
// exactly, so fails rows also prove that nothing reached the hand.
void check(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.name << " on " << testing::link_name(r.link)
                                          << ", hardware type " << int(r.hw));
        Reached got = run_on(r.link, r.hw, r.mode, r.op);
        // The error message is read only after the status is known to have failed; an unexpected
        // success is reported as its own failure.
        if (r.error.empty())
            EXPECT_TRUE(got.status.ok()) << got.status.error().message();
        else if (got.status.ok())
            ADD_FAILURE() << "succeeded, expected " << r.error;
        else
            EXPECT_EQ(got.status.error().message(), r.error);
        EXPECT_EQ(got.writes, r.writes);
        EXPECT_EQ(got.frames, r.frames);
    }
}

// All values are at most 1000, so kP shows plain division: 100..1000 become 10..100.
const U16s kP{100, 200, 300, 400, 500, 1000};
// kOdd hits the limits: 1500 and 65535 exceed the 1000 ceiling, while 5 and 999 lose their last
// digit when divided by ten.
const U16s kOdd{0, 1500, 999, 5, 10, 65535};

// Packing puts two fingers in one word, first finger in the low byte: 100 and 200 become 10 (0x0A)
// and 20 (0x14), giving 0x140A, and 500 and 1000 give 0x6432; for kOdd, 1500 and 65535 limit to
// 100, and 999 and 5 truncate to 99 and 0, giving 0x6400, 0x0063 and 0x6401.
TEST(SixFingerMotion, Positions) {
    // Types 0, 1 and 2 write six words at 1010, divided only over RTU and only limited over CAN FD
    // or in rows named physical; the types 3 and up tested here pack into 1070 on either wire. CAN
    // ids carry the slave above bit 7 (0x08E for slave 1, 0x10E for slave 2), physical CAN bytes
    // saturate at 255, and slave 17 is refused because only 0..15 fit.
    check({
        writes("packed in pairs", Link::Rtu, 10, N, positions(kP),
               {w16(1070, {0x140A, 0x281E, 0x6432})}),
        writes("packed, limited", Link::Rtu, 10, N, positions(kOdd),
               {w16(1070, {0x6400, 0x0063, 0x6401})}),
        writes("packed in either mode", Link::Rtu, 10, Ph, positions(kP),
               {w16(1070, {0x140A, 0x281E, 0x6432})}),
        writes("advanced first generation packs", Link::Rtu, 3, N, positions(kP),
               {w16(1070, {0x140A, 0x281E, 0x6432})}),
        writes("packed over CAN FD", Link::CanFd, 14, N, positions(kP),
               {w16(1070, {0x140A, 0x281E, 0x6432})}),
        writes("first generation, divided", Link::Rtu, 1, N, positions(kP),
               {w16(1010, {10, 20, 30, 40, 50, 100})}),
        writes("first generation, limited and divided", Link::Rtu, 2, N, positions(kOdd),
               {w16(1010, {0, 100, 99, 0, 1, 100})}),
        writes("first generation, physical", Link::Rtu, 1, Ph, positions(kP), {w16(1010, kP)}),
        writes("first generation, physical limited", Link::Rtu, 0, Ph, positions(kOdd),
               {w16(1010, {0, 1000, 999, 5, 10, 1000})}),
        writes("first generation over CAN FD is not divided", Link::CanFd, 1, N, positions(kP),
               {w16(1010, kP)}),
        sends("CAN, divided", Link::Can, 10, N, positions(kP),
              {frame(0x08E, {10, 20, 30, 40, 50, 100, 0, 0})}),
        sends("CAN, physical saturates each byte", Link::Can, 10, Ph, positions(kP),
              {frame(0x08E, {100, 200, 255, 255, 255, 255, 0, 0})}),
        sends("CAN, slave 2", Link::Can, 1, N, positions(kP, 2),
              {frame(0x10E, {10, 20, 30, 40, 50, 100, 0, 0}, 2)}),
        fails("CAN refuses a slave id that would address slave 1", Link::Can, 10, N,
              positions(kP, 17), "CAN 2.0 slave id 17 is out of range (0..=15)"),
        fails("five values", Link::Rtu, 10, N, positions({1, 2, 3, 4, 5}),
              "positions must contain exactly 6 values, got 5"),
        fails("no EtherCAT wire", Link::EtherCat, 10, N, positions(kP), kNoWire),
        fails("no wire at all", Link::Auto, 10, N, positions(kP), kNoWire),
        fails("slave without entry", Link::Rtu, 10, N, positions(kP, 248),
              "Slave id 248 is out of range (0..=247)"),
    });
}

// Register rows send the signed values unchanged through u, at the address the hardware type
// selects: 1016 or 1034 for speeds, 1023 or 1040 for currents, and 1046 for pwms on every type,
// which is why a pwm write to slave 250 needs no entry.
TEST(SixFingerMotion, SpeedsCurrentsAndPwm) {
    const I16s s{-1500, -5, 5, 100, 999, 1000};
    const U16s s_raw{u(-1500), u(-5), 5, 100, 999, 1000};
    const I16s c{-1000, -15, 15, 1200, 0, 7};
    const U16s c_raw{u(-1000), u(-15), 15, 1200, 0, 7};
    const I16s p{100, 200, -300, 0, 50, -1000};
    const U16s p_raw{100, 200, u(-300), 0, 50, u(-1000)};
    // CAN bytes are signed tenths, limited first and truncated toward zero: -1500 limits to -1000,
    // giving -100 (0x9C); -5 and 5 give 0; 999 gives 99 (0x63); for currents -15 gives 0xFF and
    // 1200 gives 0x64. Rows named physical skip the division and saturate to a signed byte, so
    // -1500 is 0x80 and 999 is 0x7F; CAN speeds still need a slave entry.
    check({
        writes("speeds, first generation as given", Link::Rtu, 1, N, speeds(s), {w16(1016, s_raw)}),
        writes("speeds, first generation physical", Link::Rtu, 1, Ph, speeds(s),
               {w16(1016, s_raw)}),
        writes("speeds, second generation", Link::Rtu, 10, N, speeds(s), {w16(1034, s_raw)}),
        writes("speeds over CAN FD", Link::CanFd, 1, N, speeds(s), {w16(1016, s_raw)}),
        sends("speeds, CAN", Link::Can, 10, N, speeds(s),
              {frame(0x096, {0x9C, 0x00, 0x00, 0x0A, 0x63, 0x64, 0, 0})}),
        sends("speeds, CAN physical saturates", Link::Can, 10, Ph, speeds(s),
              {frame(0x096, {0x80, 0xFB, 0x05, 0x64, 0x7F, 0x7F, 0, 0})}),
        fails("speeds, CAN slave without entry", Link::Can, 10, N, speeds(s, 250),
              "Slave id 250 is out of range (0..=247)"),
        fails("speeds, seven values", Link::Can, 10, N, speeds({1, 2, 3, 4, 5, 6, 7}),
              "speeds must contain exactly 6 values, got 7"),
        writes("currents, first generation", Link::Rtu, 2, N, currents(c), {w16(1023, c_raw)}),
        writes("currents, second generation", Link::Rtu, 11, N, currents(c), {w16(1040, c_raw)}),
        sends("currents, CAN", Link::Can, 10, N, currents(c),
              {frame(0x09E, {0x9C, 0xFF, 0x01, 0x64, 0x00, 0x00, 0, 0})}),
        writes("pwms, first generation", Link::Rtu, 1, N, pwms(p), {w16(1046, p_raw)}),
        writes("pwms, second generation", Link::Rtu, 10, N, pwms(p), {w16(1046, p_raw)}),
        writes("pwms read no entry", Link::Rtu, 10, N, pwms(p, 250), {w16(1046, p_raw, 250)}),
        sends("pwms, CAN", Link::Can, 10, N, pwms(p),
              {frame(0x0A6, {10, 20, 0xE2, 0, 5, 0x9C, 0, 0})}),
        fails("pwms, no protobuf wire", Link::Protobuf, 10, N, pwms(p), kNoWire),
        fails("currents, no wire", Link::Auto, 10, N, currents(c), kNoWire),
    });
}

// Positions with speeds interleave each position with its speed at 1022 on type 10, while
// first-generation types drop the speeds and send the divided positions alone, on RTU or CAN; type
// 10 on CAN has no handler for the pair and gets the no-wire error.
TEST(SixFingerMotion, PositionsWithSpeedsOrDurations) {
    const U16s sp{1, 2, 3, 4, 5, 6};
    const U16s d{2500, 5, 1000, 10, 999, 0};
    // The positions list is checked before the speeds, so {1},{1} reports positions. Over CAN the
    // durations go out as two frames on one id, divided positions in the first and durations in
    // tenths in the second: 2500 ms and 1000 ms both land at 100, 5 ms at 0, and kOdd positions
    // scale the same way even in rows named physical; first-generation types write only the
    // positions.
    check({
        writes("speeds interleaved", Link::Rtu, 10, N, positions_and_speeds(kP, sp),
               {w16(1022, {100, 1, 200, 2, 300, 3, 400, 4, 500, 5, 1000, 6})}),
        writes("first generation takes the positions", Link::Rtu, 2, N,
               positions_and_speeds(kP, sp), {w16(1010, {10, 20, 30, 40, 50, 100})}),
        sends("first generation on CAN takes the positions", Link::Can, 1, N,
              positions_and_speeds(kP, sp), {frame(0x08E, {10, 20, 30, 40, 50, 100, 0, 0})}),
        fails("speeds, no CAN wire", Link::Can, 10, N, positions_and_speeds(kP, sp), kNoWire),
        fails("speeds, seven", Link::Rtu, 10, N, positions_and_speeds(kP, {1, 2, 3, 4, 5, 6, 7}),
              "speeds must contain exactly 6 values, got 7"),
        fails("positions tested first", Link::Rtu, 10, N, positions_and_speeds({1}, {1}),
              "positions must contain exactly 6 values, got 1"),
        fails("speeds, slave without entry", Link::Rtu, 10, N, positions_and_speeds(kP, sp, 248),
              "Slave id 248 is out of range (0..=247)"),
        writes("durations interleaved", Link::Rtu, 10, N, positions_and_durations(kP, d),
               {w16(1010, {100, 2500, 200, 5, 300, 1000, 400, 10, 500, 999, 1000, 0})}),
        writes("durations over CAN FD", Link::CanFd, 12, N, positions_and_durations(kP, d),
               {w16(1010, {100, 2500, 200, 5, 300, 1000, 400, 10, 500, 999, 1000, 0})}),
        sends("durations, CAN: two frames", Link::Can, 10, N, positions_and_durations(kP, d),
              {frame(0x0E6, {0x12, 0, 10, 20, 30, 40, 50, 100}),
               frame(0x0E6, {0x22, 0, 100, 0, 100, 1, 99, 0})}),
        sends("durations, CAN: scaled in either mode", Link::Can, 10, Ph,
              positions_and_durations(kOdd, d),
              {frame(0x0E6, {0x12, 0, 0, 100, 99, 0, 1, 100}),
               frame(0x0E6, {0x22, 0, 100, 0, 100, 1, 99, 0})}),
        writes("durations, first generation", Link::Rtu, 1, Ph, positions_and_durations(kP, d),
               {w16(1010, kP)}),
        fails("durations, seven", Link::Can, 10, N,
              positions_and_durations(kP, {1, 2, 3, 4, 5, 6, 7}),
              "durations must contain exactly 6 values, got 7"),
        fails("durations, no protobuf wire", Link::Protobuf, 10, N, positions_and_durations(kP, d),
              kNoWire),
    });
}

// Types 0 to 2 write one register at 1010 plus the finger index (pinky, finger 6, is 1015),
// divided over RTU and only limited over CAN FD or in rows named physical, so 1234 becomes 100 or
// 1000; types 3 and up write index, the unchanged position and a 1000 ms duration at 1052.
TEST(SingleFingerMotion, Position) {
    // CAN single-finger ids sit just below the six-finger one: 0x088 plus the finger index, with
    // the slave above, so finger 6 of slave 1 is 0x08D next to 0x08E, and finger 1 of slave 2 is
    // 0x108. With millis, position and duration are tenths: 500 gives 0x32, 2500 ms caps at 0x64
    // and 5 ms gives 0; with speed uses 1055 on every type and has no CAN handler.
    check({
        writes("first generation, divided", Link::Rtu, 1, N, position(1, 1234), {w06(1010, 100)}),
        writes("first generation, pinky", Link::Rtu, 2, N, position(6, 555), {w06(1015, 55)}),
        writes("first generation over CAN FD", Link::CanFd, 1, N, position(1, 1234),
               {w06(1010, 1000)}),
        writes("first generation, physical", Link::Rtu, 1, Ph, position(1, 1234),
               {w06(1010, 1000)}),
        writes("second generation: with 1000 ms", Link::Rtu, 10, N, position(3, 1234),
               {w16(1052, {2, 1234, 1000})}),
        writes("advanced first generation: with 1000 ms", Link::Rtu, 4, N, position(1, 10),
               {w16(1052, {0, 10, 1000})}),
        sends("CAN, one finger", Link::Can, 10, N, position(1, 500, 2),
              {frame(0x108, {0, 0, 0x32, 0, 0, 0, 0, 0}, 2)}),
        sends("CAN, physical saturates", Link::Can, 10, Ph, position(6, 1000),
              {frame(0x08D, {0, 0, 0xFF, 0, 0, 0, 0, 0})}),
        fails("no EtherCAT wire", Link::EtherCat, 10, N, position(1, 1), kNoWire),
        fails("finger 0 refused", Link::Rtu, 1, N, position(0, 1), "Invalid finger id: 0"),
        fails("finger 7 refused", Link::Can, 1, N, position(7, 1), "Invalid finger id: 7"),
        fails("slave without entry", Link::Rtu, 10, N, position(1, 1, 248),
              "Slave id 248 is out of range (0..=247)"),
        sends("millis, CAN", Link::Can, 10, N, with_millis(1, 500, 2500),
              {frame(0x0E0, {0x11, 0x32, 0x64, 0, 0, 0, 0, 0})}),
        sends("millis, CAN below 10 ms", Link::Can, 10, N, with_millis(2, 500, 5),
              {frame(0x0E1, {0x11, 0x32, 0x00, 0, 0, 0, 0, 0})}),
        sends("millis, CAN physical: the duration still in 10 ms", Link::Can, 10, Ph,
              with_millis(1, 200, 2500), {frame(0x0E0, {0x11, 200, 0x64, 0, 0, 0, 0, 0})}),
        writes("millis, registers as given", Link::Rtu, 1, N, with_millis(1, 1500, 2500),
               {w16(1052, {0, 1500, 2500})}),
        writes("millis, registers read no entry", Link::Rtu, 10, N, with_millis(2, 1, 2, 250),
               {w16(1052, {1, 1, 2}, 250)}),
        fails("millis, no protobuf wire", Link::Protobuf, 10, N, with_millis(1, 1, 1), kNoWire),
        writes("speed, registers", Link::Rtu, 10, N, with_speed(4, 700, 300),
               {w16(1055, {3, 700, 300})}),
        writes("speed, first generation alike", Link::Rtu, 1, N, with_speed(4, 700, 300),
               {w16(1055, {3, 700, 300})}),
        fails("speed, no CAN wire", Link::Can, 10, N, with_speed(4, 700, 300), kNoWire),
    });
}

// First-generation types write one register at base plus finger index (speed 1016 + 5 = 1021,
// current 1023 + 2 = 1025), converted to tenths over RTU (-1500 limits to -1000, giving -100) and
// left whole over CAN FD; later types write index and unchanged value at 1058 or 1060, and pwm
// uses 1062 on every type without an entry.
TEST(SingleFingerMotion, SpeedCurrentPwm) {
    // CAN single-finger frames carry the one value in byte 2 as a signed tenth: -5 truncates to 0,
    // -1500 limits to 0x9C, 555 gives 55 and -70 gives 0xF9; rows named physical saturate, so 300
    // becomes 0x7F.
    check({
        writes("speed, first generation, converted", Link::Rtu, 1, N, speed(6, -1500),
               {w06(1021, u(-100))}),
        writes("speed, first generation, physical", Link::Rtu, 1, Ph, speed(6, -1500),
               {w06(1021, u(-1000))}),
        writes("speed, second generation, as given", Link::Rtu, 10, N, speed(6, -1500),
               {w16(1058, {5, u(-1500)})}),
        sends("speed, CAN toward zero", Link::Can, 10, N, speed(5, -5),
              {frame(0x094, {0, 0, 0, 0, 0, 0, 0, 0})}),
        sends("speed, CAN limited", Link::Can, 10, N, speed(5, -1500),
              {frame(0x094, {0, 0, 0x9C, 0, 0, 0, 0, 0})}),
        sends("speed, CAN physical saturates", Link::Can, 10, Ph, speed(5, 300),
              {frame(0x094, {0, 0, 0x7F, 0, 0, 0, 0, 0})}),
        fails("speed, CAN slave without entry", Link::Can, 10, N, speed(1, 1, 250),
              "Slave id 250 is out of range (0..=247)"),
        writes("current, first generation", Link::Rtu, 2, N, current(3, 555), {w06(1025, 55)}),
        writes("current, first generation over CAN FD", Link::CanFd, 2, N, current(3, 555),
               {w06(1025, 555)}),
        writes("current, second generation", Link::Rtu, 13, N, current(3, 555),
               {w16(1060, {2, 555})}),
        sends("current, CAN", Link::Can, 10, N, current(3, 555),
              {frame(0x09A, {0, 0, 55, 0, 0, 0, 0, 0})}),
        writes("pwm, every generation", Link::Rtu, 1, N, pwm(1, -7), {w16(1062, {0, u(-7)})}),
        writes("pwm reads no entry", Link::Rtu, 10, N, pwm(2, 9, 250), {w16(1062, {1, 9}, 250)}),
        sends("pwm, CAN", Link::Can, 10, N, pwm(1, -70),
              {frame(0x0A0, {0, 0, 0xF9, 0, 0, 0, 0, 0})}),
        fails("pwm, no protobuf wire", Link::Protobuf, 10, N, pwm(1, 1), kNoWire),
        fails("current, finger 0 refused", Link::Rtu, 1, N, current(0, 1), "Invalid finger id: 0"),
        fails("speed, no wire", Link::Auto, 10, N, speed(1, 1), kNoWire),
    });
}

TEST(MotionCommands, FailedWritesAreTheResultAndNotRepeated) {
    testing::Rig rig = make_rig(Link::Rtu, 10);
    // The client fails every write but still records the attempt, so exactly one snapshot entry
    // means the failure is returned without a retry.
    rig.client->fail_writes = true;
    auto s = set_finger_positions(rig.ctx, 1, kP);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(rig.client->snapshot().size(), 1u);  // one attempt, no retry
}

TEST(MotionCommands, SecondDurationFrameIsNotSentAfterAFailedFirst) {
    testing::Rig rig = make_rig(Link::Can, 10);
    CanRecorder can;
    // Failed sends are still recorded, so a single frame shows that the first duration frame
    // failed and its error was returned without any second send.
    can.fail_sends("bus off");
    auto s = set_finger_positions_and_durations(rig.ctx, 1, kP, kP);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "bus off");
    EXPECT_EQ(can.sent().size(), 1u);
}

// Only debug lines under the motor-control target count; other levels and targets are ignored.
std::vector<std::string> motor_control_debug(const LogCapture& logs) {
    return logs.messages(log::Level::Debug, "qz_velmo_sdk::velmo::api::motor_control");
}

// set_finger_speeds logs once on every link and again on registers, so RTU shows it twice;
// currents log only on registers; pwms log even on protobuf; single-finger speed logs with no
// wire. Packed positions add the packed words in decimal: 5130, 10270 and 25650 are 0x140A, 0x281E
// and 0x6432.
TEST(MotionCommands, LogLines) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        Link link;
        uint8_t hw;
        Op op;
        Lines lines;
    };
    const Case cases[] = {
        {"speeds twice on registers",
         Link::Rtu,
         10,
         speeds({1, -2, 3, 4, 5, 6}),
         {"set_finger_speeds: [1, -2, 3, 4, 5, 6]", "set_finger_speeds: [1, -2, 3, 4, 5, 6]"}},
        {"speeds once on CAN",
         Link::Can,
         10,
         speeds({1, -2, 3, 4, 5, 6}),
         {"set_finger_speeds: [1, -2, 3, 4, 5, 6]"}},
        {"speeds once without a wire",
         Link::Auto,
         10,
         speeds({1, -2, 3, 4, 5, 6}),
         {"set_finger_speeds: [1, -2, 3, 4, 5, 6]"}},
        {"currents on registers only", Link::Can, 10, currents({1, 2, 3, 4, 5, 6}), {}},
        {"currents on registers",
         Link::Rtu,
         10,
         currents({1, 2, 3, 4, 5, 6}),
         {"set_finger_currents: [1, 2, 3, 4, 5, 6]"}},
        {"pwms before any wire test",
         Link::Protobuf,
         10,
         pwms({1, 2, 3, 4, 5, 6}),
         {"set_finger_pwms: [1, 2, 3, 4, 5, 6]"}},
        {"packed positions",
         Link::Rtu,
         10,
         positions(kP),
         {"set_finger_positions: [100, 200, 300, 400, 500, 1000]",
          "set_finger_positions, positions: [100, 200, 300, 400, 500, 1000], reg_values: [5130, "
          "10270, 25650]"}},
        {"first-generation positions",
         Link::Rtu,
         1,
         positions(kP),
         {"set_finger_positions: [100, 200, 300, 400, 500, 1000]"}},
        {"positions with speeds",
         Link::Rtu,
         10,
         positions_and_speeds(kP, kP),
         {"set_finger_positions: [100, 200, 300, 400, 500, 1000], speeds: [100, 200, 300, 400, "
          "500, 1000]"}},
        {"positions with durations",
         Link::Rtu,
         10,
         positions_and_durations(kP, kP),
         {"set_finger_positions: [100, 200, 300, 400, 500, 1000], durations: [100, 200, 300, "
          "400, 500, 1000]"}},
        {"one position, second generation",
         Link::Rtu,
         10,
         position(3, 1234),
         {"set_finger_position, finger: Index, position: 1234",
          "set_finger_position, finger: Index, position: 1234, milliseconds: 1000ms"}},
        {"one position on CAN logs nothing", Link::Can, 10, position(3, 1234), {}},
        {"with speed",
         Link::Rtu,
         10,
         with_speed(2, 5, 6),
         {"set_finger_position, finger: ThumbAux, position: 5, speed: 6"}},
        {"speed first",
         Link::Auto,
         10,
         speed(5, 300),
         {"set_finger_speed, finger: Ring, speed: 300"}},
        {"current first",
         Link::Can,
         10,
         current(4, -3),
         {"set_finger_current: Middle, current: -3"}},
        {"pwm first", Link::Rtu, 10, pwm(6, 9), {"set_finger_pwm: Pinky, pwm: 9"}},
    };
    // The lines name fingers by id: 2 ThumbAux, 3 Index, 4 Middle, 5 Ring, 6 Pinky; a
    // second-generation single position adds a line with the default 1000ms, while on CAN it logs
    // nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps lines from earlier cases out of the comparison.
        LogCapture logs;
        (void)run_on(c.link, c.hw, N, c.op);
        // The unit mode is fixed, and the discarded status lets failing commands, such as speeds
        // without a wire, be judged by their log lines alone.
        EXPECT_EQ(motor_control_debug(logs), c.lines);
    }
}

}  // namespace
}  // namespace velmo::hand
