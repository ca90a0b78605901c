// The simulated hand's CAN 2.0 side and its motion model, driven by the
// library's own CAN 2.0 exchanges and register writes.
#include "sim/can20_sim.h"

#include <gtest/gtest.h>

#include "hand/can_protocol.h"
#include "hand/hand_test_support.h"
#include "hand/motion.h"
#include "hand/motor_status.h"
#include "sim/motion_model.h"
#include "sim/sim_hand.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {
namespace {

using hand::get_can_multi_frames;
using hand::get_can_params;
using hand::set_can_param_u8;
using hand::set_can_params;

// Holds one simulated hand, id 1, of hardware type 13, on a bus registered under the SocketCAN
// owner name, so the free CAN calls below reach it.
class Can20SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus.add_hand(1, sim::HandProfile::for_hardware_type(13));
        bus.register_backend(std::string(kCanOwnerSocketCan));
    }
    sim::Can20Sim bus;
};

TEST_F(Can20SimTest, ParametersReadAndWritten) {
    // The hardware-type-13 profile reports SKU 4 and device id 1.
    EXPECT_EQ(*get_can_params(1, CanParam::SkuType), std::vector<uint8_t>{4});
    EXPECT_EQ(*get_can_params(1, CanParam::DeviceId), std::vector<uint8_t>{1});
    // The hand's default protected current, 1000.
    EXPECT_EQ(*get_can_params(1, CanParam::ProtectedCurrentIndex), (std::vector<uint8_t>{0xE8, 3}));

    const uint8_t current[] = {0xE8, 0x03};
    ASSERT_TRUE(set_can_params(1, CanParam::LockCurrentThumbAux, current).ok());
    EXPECT_EQ(*get_can_params(1, CanParam::LockCurrentThumbAux), (std::vector<uint8_t>{0xE8, 3}));
    ASSERT_TRUE(set_can_param_u8(1, CanParam::LedSwitch, 1).ok());
    // LedSwitch lands in the hand's parameter slot 8, the address the mismatch test below expects
    // for it.
    EXPECT_EQ(bus.hand(1)->param(8), std::vector<uint8_t>{1});
    // A write leaves the flag at 1, and the multi-frame read below leaves it at 0.
    EXPECT_EQ(bus.last_receive_flag(), 1);

    // Another slave id on the bus: nobody answers.
    auto nobody = get_can_params(2, CanParam::SkuType);
    // Hand 1 is the only node, so a request to id 2 gets no reply at all.
    ASSERT_FALSE(nobody.ok());
    EXPECT_EQ(nobody.error().message(),
              "get_can_params: no response data, can_id: 0, address: SkuType");
}

TEST_F(Can20SimTest, TextsInSeveralFrames) {
    auto firmware = get_can_multi_frames(1, MultiFrameReadType::FirmwareVersion);
    ASSERT_TRUE(firmware.ok()) << firmware.error().message();
    EXPECT_EQ(std::string(firmware->begin(), firmware->end()), "V2.3.1");
    EXPECT_EQ(bus.last_receive_flag(), 0);
    auto serial = get_can_multi_frames(1, MultiFrameReadType::SerialNumber);
    ASSERT_TRUE(serial.ok()) << serial.error().message();
    EXPECT_EQ(std::string(serial->begin(), serial->end()), "QZVDL2405001301");
    // No reply frame is left over once both texts are read.
    EXPECT_EQ(bus.queued(), 0u);
}

TEST_F(Can20SimTest, RebootIsNotAnswered) {
    // The send succeeds without any reply; the hand counts the reboot and queues nothing.
    ASSERT_TRUE(hand::send_can_reboot(1).ok());
    EXPECT_EQ(bus.hand(1)->reboots(), 1u);
    EXPECT_EQ(bus.queued(), 0u);
}

TEST_F(Can20SimTest, MisbehavingBus) {
    testing::Rig rig = testing::make_rig(testing::Link::Can);
    // Echoing address 9 to a read of LedSwitch, address 8, trips the address check.
    bus.set_knobs({.silent = false, .echo_address = 9, .reply_length = std::nullopt});
    EXPECT_EQ(get_can_params(1, CanParam::LedSwitch).error().message(),
              "get_can_params: address mismatch, expected: 8, got: 9");
    bus.set_knobs({.silent = false, .echo_address = std::nullopt, .reply_length = 7});
    // The length check refuses a 7-byte PositionRead reply.
    EXPECT_EQ(hand::get_motor_status(rig.ctx, 1).error().message(),
              "get_motor_status: invalid PositionRead reply length, 7");
    EXPECT_EQ(bus.sent().size(), 5u);  // one parameter read, then all four status reads
    bus.set_knobs({.silent = true, .echo_address = std::nullopt, .reply_length = std::nullopt});
    // Only one more frame goes out, 5 to 6, so the status read gives up after its first unanswered
    // request.
    EXPECT_FALSE(hand::get_motor_status(rig.ctx, 1).ok());
    EXPECT_EQ(bus.sent().size(), 6u);
}

TEST_F(Can20SimTest, CommandsMoveTheFingers) {
    testing::Rig rig = testing::make_rig(testing::Link::Can);
    const uint16_t positions[] = {1000, 0, 250, 500, 750, 999};
    ASSERT_TRUE(hand::set_finger_positions(rig.ctx, 1, positions).ok());
    // Single-finger calls number fingers from 1: finger 2 is positions[1] and finger 6 is
    // currents[5].
    ASSERT_TRUE(hand::set_finger_position_with_millis(rig.ctx, 1, 2, 330, 100).ok());
    ASSERT_TRUE(hand::set_finger_current(rig.ctx, 1, 6, -420).ok());
    auto s = hand::get_motor_status(rig.ctx, 1);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Finger 2 shows the later 330 instead of the 0 from the block write.
    EXPECT_EQ(s->positions, (std::vector<uint16_t>{1000, 330, 250, 500, 750, 990}));
    EXPECT_EQ(s->currents[5], -420);
}

// Register writes served by a simulated hand: which registers move which finger,
// per generation; a refused write moves nothing.
TEST(MotionModel, RegisterWritesMoveTheFingers) {
    // finger is an index from 0 into the register bank, unlike the 1-based fingers of the CAN
    // calls. Finger 0 starts at 100, as the ignored writes show.
    struct Case {
        const char* name;
        uint8_t hw;
        uint16_t address;
        std::vector<uint16_t> values;
        size_t finger;
        uint16_t position;
    };
    // In the first generation each finger has one register starting at 1010, so 1012 is finger 2
    // and the block's sixth value is finger 5. The first-generation indexed write turns 500 into
    // 50, while the second generation keeps 700. Type 11 takes two registers per finger, position
    // first, so finger 5 reads values[10] = 600.
    const Case cases[] = {
        {"first generation single", 1, 1012, {33}, 2, 33},
        {"first generation block", 2, 1010, {1, 2, 3, 4, 5, 6}, 5, 6},
        {"indexed, first generation scale", 1, 1052, {4, 500, 100}, 4, 50},
        {"indexed", 10, 1055, {3, 700, 100}, 3, 700},
        {"packed", 10, 1071, {0x6432}, 3, 1000},
        {"interleaved", 11, 1010, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 600, 0}, 5, 600},
        {"second generation ignores 1010 alone", 10, 1010, {77}, 0, 100},
        {"first generation ignores the packed registers", 1, 1070, {0x6464}, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimHand hand(1, sim::HandProfile::for_hardware_type(c.hw));
        // One value goes out as a Modbus write-single-register request, and more than one as
        // write-multiple-registers.
        const ModbusRequest request =
            c.values.size() == 1 ? ModbusRequest::write_single_register(c.address, c.values[0])
                                 : ModbusRequest::write_multiple_registers(c.address, c.values);
        ASSERT_TRUE(hand.serve(build_modbus_rtu_frame(request, 1).value()).has_value());
        EXPECT_EQ(sim::motion::position(hand.bank(), c.finger), c.position);
    }

    // The Modbus standard caps a write-multiple-registers request at 123 registers, so 124 is one
    // over.
    sim::SimHand refusing(1, sim::HandProfile::for_hardware_type(10));
    const std::vector<uint16_t> too_many(124, 0);  // refused: more than a request may write
    (void)refusing.serve(
        build_modbus_rtu_frame(ModbusRequest::write_multiple_registers(1070, too_many), 1).value());
    // Finger 0 keeps its starting 100, so nothing of the refused request was applied.
    EXPECT_EQ(sim::motion::position(refusing.bank(), 0), 100);
}

}  // namespace
}  // namespace velmo
