// Configuring and identifying simulated hands through the shared library's C
// interface only, one test per export family: Modbus RTU on a pty (a
// second-generation hand at slave 1, a first-generation one at slave 2) and
// the CAN 2.0 command protocol through the host's CAN callbacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "sim/serial_sim.h"

namespace {

using velmo::sim::HandProfile;

// The turbo pair set on slave 1 and read back the same.
void set_and_check_turbo(DeviceHandler* h) {
    velmo_set_turbo_config(h, 1, 0x0102, 0x0304);
    CTurboConfig* turbo = velmo_get_turbo_config(h, 1);
    ASSERT_NE(turbo, nullptr);
    EXPECT_EQ(turbo->interval, 0x0102);
    EXPECT_EQ(turbo->duration, 0x0304);
    free_turbo_config(turbo);
}

class ModbusHands : public ::testing::Test {
  protected:
    void SetUp() override {
        sim.add_hand(1, HandProfile::for_hardware_type(10));
        sim.add_hand(2, HandProfile::for_hardware_type(1));
        h = modbus_open(sim.slave_path().c_str(), 115200);
        ASSERT_NE(h, nullptr);
        velmo_set_hardware_type(h, 2, VELMO_HARDWARE_TAVO1_BASIC);
    }
    void TearDown() override {
        if (h != nullptr) modbus_close(h);
    }
    velmo::sim::SerialSim sim;
    DeviceHandler* h = nullptr;
};

TEST_F(ModbusHands, DeviceInformation) {
    CDeviceInfo* info = velmo_get_device_info(h, 2);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sku_type, VELMO_SKU_MEDIUM_RIGHT);
    EXPECT_EQ(info->hand_type, 1);
    EXPECT_EQ(info->hardware_type, VELMO_HARDWARE_TAVO1_BASIC);
    EXPECT_STREQ(info->serial_number, "QZKAR2405000101");
    EXPECT_STREQ(info->firmware_version, "V1.4.2");
    EXPECT_STREQ(info->hardware_version, "");
    free_device_info(info);
    EXPECT_EQ(velmo_get_touch_vendor(h, 1), 0);       // a basic hand has no sensors
    EXPECT_EQ(velmo_get_device_info(h, 9), nullptr);  // nobody there
    EXPECT_EQ(velmo_get_device_info(nullptr, 1), nullptr);
}

TEST_F(ModbusHands, Peripherals) {
    EXPECT_TRUE(get_led_enabled(h, 1));
    set_led_enabled(h, 1, false);
    EXPECT_FALSE(get_led_enabled(h, 1));
    set_buzzer_enabled(h, 1, true);
    EXPECT_TRUE(get_buzzer_enabled(h, 1));
    EXPECT_TRUE(get_vibration_enabled(h, 1));
    EXPECT_EQ(velmo_get_voltage(h, 2), 3700);
    EXPECT_EQ(velmo_get_voltage(h, 1), 0);  // second generation: refused
    velmo_set_force_level(h, 2, 3);
    EXPECT_EQ(velmo_get_force_level(h, 2), 3);
    CLedInfo* led = velmo_get_led_info(h, 1);
    ASSERT_NE(led, nullptr);
    EXPECT_EQ(led->color, 2);
    EXPECT_EQ(led->mode, 1);
    free_led_info(led);
    CButtonEvent* button = velmo_get_button_event(h, 1);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->press_status, 2);
    EXPECT_EQ(button->timestamp, 0u);
    free_button_event(button);
}

TEST_F(ModbusHands, MotorConfiguration) {
    velmo_set_finger_max_current(h, 1, 6, 1234);
    EXPECT_EQ(velmo_get_finger_max_current(h, 1, 6), 1234);
    velmo_set_finger_min_position(h, 1, 1, 55);
    EXPECT_EQ(velmo_get_finger_min_position(h, 1, 1), 55);
    EXPECT_EQ(velmo_get_finger_max_position(h, 1, 3), 1000);
    EXPECT_EQ(velmo_get_finger_max_speed(h, 1, 2), 1000);
    velmo_set_finger_max_speed(h, 1, 0, 1);  // no finger 0: nothing sent
    EXPECT_EQ(velmo_get_finger_max_speed(h, 1, 0), 0);
    velmo_set_finger_protected_current(h, 1, 3, 777);
    EXPECT_EQ(velmo_get_finger_protected_current(h, 1, 3), 777);
    velmo_set_thumb_aux_lock_current(h, 1, 1500);
    EXPECT_EQ(velmo_get_thumb_aux_lock_current(h, 1), 1500);
    velmo_set_finger_unit_mode(h, 1, 1);
    EXPECT_EQ(velmo_get_finger_unit_mode(h, 1), 1);
    velmo_set_finger_unit_mode(h, 1, 7);  // refused
    EXPECT_EQ(velmo_get_finger_unit_mode(h, 1), 1);

    set_and_check_turbo(h);
    EXPECT_EQ(sim.hand(1).bank().get(velmo::sim::RegisterKind::Holding, 1066), 0x0102);
    velmo_set_turbo_mode_enabled(h, 1, true);
    EXPECT_TRUE(velmo_get_turbo_mode_enabled(h, 1));

    // A first-generation hand restarts to take auto calibration.
    velmo_set_auto_calibration(h, 2, false);
    EXPECT_FALSE(velmo_get_auto_calibration(h, 2));
    EXPECT_EQ(sim.hand(2).config().reboots, 1u);
    velmo_send_calibrate_position(h, 1);
    velmo_get_protocol_type(h);  // waits behind the command
    EXPECT_EQ(sim.hand(1).bank().get(velmo::sim::RegisterKind::Holding, 1069), 1);
}

TEST_F(ModbusHands, SystemSettings) {
    EXPECT_EQ(velmo_get_rs485_baudrate(h, 1), 460800u);
    velmo_set_rs485_baudrate(h, 1, 4000000);
    EXPECT_EQ(velmo_get_rs485_baudrate(h, 1), 4000000u);
    velmo_set_rs485_baudrate(h, 1, 9600);  // no such rate: nothing sent
    EXPECT_EQ(velmo_get_rs485_baudrate(h, 1), 4000000u);
    EXPECT_EQ(velmo_get_canfd_baudrate(h, 1), 1000);
    velmo_set_canfd_baudrate(h, 1, 5000);
    EXPECT_EQ(velmo_get_canfd_baudrate(h, 1), 5000);

    velmo_set_finger_max_speed(h, 1, 1, 10);
    velmo_reset_default_settings(h, 1);
    EXPECT_EQ(velmo_get_finger_max_speed(h, 1, 1), 1000);
    EXPECT_EQ(sim.hand(1).config().settings_resets, 1u);

    // The first-generation hand restarts under its new id.
    velmo_set_slave_id(h, 2, 7);
    EXPECT_EQ(velmo_get_voltage(h, 2), 0);  // not there any more
    velmo_set_hardware_type(h, 7, VELMO_HARDWARE_TAVO1_BASIC);
    EXPECT_EQ(velmo_get_voltage(h, 7), 3700);
    EXPECT_EQ(sim.hand(2).config().reboots, 1u);
}

TEST_F(ModbusHands, ActionSequencesAndBacklash) {
    std::vector<uint16_t> data(2 * 27);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(i);
    velmo_set_action_sequence(h, 1, 1, 12, data.data(), 2);
    velmo_run_action_sequence(h, 1, 12);
    velmo_run_action_sequence(h, 1, 31);  // none stored under 31: the hand decides
    std::vector<uint16_t> nine_rows(9 * 20);
    velmo_set_action_sequence(h, 1, 0, 13, nine_rows.data(), 9);  // too many rows

    uint16_t count = 0;
    uint16_t* backlash = velmo_factory_get_backlash(h, 1, &count);
    ASSERT_NE(backlash, nullptr);
    ASSERT_EQ(count, 6);
    EXPECT_EQ(backlash[0], 12);
    std::free(backlash);
    const uint16_t values[6] = {1, 2, 3, 4, 5, 6};
    velmo_factory_set_backlash(h, 1, values, 6);
    velmo_factory_set_backlash(h, 1, values, 5);  // nothing sent
    velmo_factory_backlash_self_check(h, 1, 5);
    velmo_factory_backlash_self_check(h, 1, 6);  // refused
    backlash = velmo_factory_get_backlash(h, 1, nullptr);
    ASSERT_NE(backlash, nullptr);
    EXPECT_EQ(backlash[5], 6);
    std::free(backlash);

    const auto state = sim.hand(1).config();
    ASSERT_EQ(state.actions.count(12), 1u);
    EXPECT_EQ(state.actions.at(12).size(), 2u);
    EXPECT_EQ(state.actions.at(12)[1][0], 27);
    EXPECT_EQ(state.actions.count(13), 0u);
    EXPECT_EQ(state.runs, (std::vector<uint8_t>{12, 31}));
    EXPECT_EQ(state.self_checks, std::vector<uint16_t>{5});
    velmo_reset_default_gesture(h, 1);
    velmo_get_protocol_type(h);
    EXPECT_TRUE(sim.hand(1).config().actions.empty());
}

// The hand refuses the second row: the upload ends there, without SetFinish, so
// the hand keeps nothing under that id.
TEST_F(ModbusHands, UploadCutShortByARefusedRow) {
    velmo::sim::HandBehaviour refuse_second_row;
    refuse_second_row.fail_request = [](const velmo::sim::RecordedRequest& r) {
        return r.address == 1100 && !r.values.empty() && r.values[0] == 27;
    };
    sim.hand(1).set_behaviour(refuse_second_row);
    std::vector<uint16_t> data(3 * 27);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint16_t>(i);
    velmo_set_action_sequence(h, 1, 1, 20, data.data(), 3);
    velmo_get_protocol_type(h);
    EXPECT_EQ(sim.hand(1).config().actions.count(20), 0u);
    size_t rows = 0, finishes = 0;
    for (const auto& r : sim.hand(1).requests()) {
        if (r.address == 1100) ++rows;
        if (r.address == 1098 && !r.values.empty() && r.values[0] >> 8 == 2) ++finishes;
    }
    EXPECT_EQ(rows, 2u);  // the refusal ends the upload at once
    EXPECT_EQ(finishes, 0u);
}

// CAN FD carries the same register operations as Modbus RTU.
TEST(CanFdHands, ConfigureAndIdentify) {
    velmo::sim::CanFdSim bus;
    bus.add_hand(1, HandProfile::for_hardware_type(12));
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
    ASSERT_NE(h, nullptr);
    CDeviceInfo* info = velmo_get_device_info(h, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->hardware_type, VELMO_HARDWARE_TAVO2_TOUCH_PRESSURE);  // refined by 970
    free_device_info(info);
    EXPECT_EQ(velmo_get_touch_vendor(h, 1), 2);
    set_and_check_turbo(h);
    velmo_set_finger_max_position(h, 1, 4, 900);
    EXPECT_EQ(velmo_get_finger_max_position(h, 1, 4), 900);
    EXPECT_EQ(velmo_get_canfd_baudrate(h, 1), 1000);
    uint16_t count = 0;
    uint16_t* backlash = velmo_factory_get_backlash(h, 1, &count);
    ASSERT_NE(backlash, nullptr);
    EXPECT_EQ(count, 6);
    std::free(backlash);
    close_device_handler(h, VELMO_PROTOCOL_CANFD);
}

// A hand whose firmware never sets the last-chunk flag of its multi-frame
// replies: the serial number and firmware version are the texts of every
// chunk that came, as from a hand that sets it (below).
TEST(Can20Hands, DeviceInformationOfAHandThatNeverMarksItsLastChunk) {
    velmo::sim::Can20Sim bus;
    bus.add_hand(1, HandProfile::for_hardware_type(13));
    velmo::sim::Can20BusKnobs flagless;
    flagless.no_last_chunk_flag = true;
    bus.set_knobs(flagless);
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(h, nullptr);
    CDeviceInfo* info = velmo_get_device_info(h, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "QZVDL2405001301");
    EXPECT_STREQ(info->firmware_version, "V2.3.1");
    free_device_info(info);
    close_device_handler(h, VELMO_PROTOCOL_CAN);
}

TEST(Can20Hands, ConfigureAndIdentify) {
    velmo::sim::Can20Sim bus;
    bus.add_hand(1, HandProfile::for_hardware_type(13));
    bus.install_host_callbacks();
    DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
    ASSERT_NE(h, nullptr);

    CDeviceInfo* info = velmo_get_device_info(h, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "QZVDL2405001301");
    EXPECT_STREQ(info->firmware_version, "V2.3.1");
    EXPECT_EQ(info->hardware_type, VELMO_HARDWARE_TAVO2_TOUCH);  // no vendor read on CAN 2.0
    EXPECT_EQ(info->sku_type, VELMO_SKU_MEDIUM_LEFT);
    free_device_info(info);

    EXPECT_TRUE(get_led_enabled(h, 1));
    set_led_enabled(h, 1, false);
    EXPECT_FALSE(get_led_enabled(h, 1));
    set_and_check_turbo(h);
    EXPECT_EQ(bus.hand(1)->param(4), (std::vector<uint8_t>{4, 3, 2, 1}));
    velmo_set_thumb_aux_lock_current(h, 1, 1500);
    EXPECT_EQ(velmo_get_thumb_aux_lock_current(h, 1), 1000);  // clamped on this wire
    velmo_set_finger_unit_mode(h, 1, 1);
    EXPECT_EQ(velmo_get_finger_unit_mode(h, 1), 1);

    // Register-only families give their error results.
    EXPECT_EQ(velmo_get_finger_max_current(h, 1, 6), 0);
    EXPECT_EQ(velmo_get_rs485_baudrate(h, 1), 0u);
    EXPECT_EQ(velmo_factory_get_backlash(h, 1, nullptr), nullptr);
    EXPECT_EQ(velmo_get_led_info(h, 1), nullptr);

    velmo_run_action_sequence(h, 1, 2);
    velmo_set_slave_id(h, 1, 3);
    velmo_get_protocol_type(h);  // waits behind both
    EXPECT_EQ(bus.hand(1)->runs(), std::vector<uint8_t>{2});
    EXPECT_EQ(bus.hand(1)->reboots(), 1u);
    EXPECT_EQ(bus.hand(1)->slave_id(), 3);
    close_device_handler(h, VELMO_PROTOCOL_CAN);
}

// Running a gesture sends its id as given on every link, also 0 and ids past
// the thirty named ones: the hand decides what they mean.
TEST(EveryLink, RunSendsAnyGestureIdAsGiven) {
    const std::vector<uint8_t> ids = {0, 31, 200};
    struct Case {
        const char* link;
        // Runs each id on slave 1 and gives what the hand recorded as run.
        std::function<std::vector<uint8_t>()> run_all;
    };
    auto run_ids = [&](DeviceHandler* h) {
        for (uint8_t id : ids) velmo_run_action_sequence(h, 1, id);
        velmo_get_protocol_type(h);  // waits behind the runs
    };
    const Case cases[] = {
        {"Modbus RTU",
         [&] {
             velmo::sim::SerialSim sim;
             sim.add_hand(1, HandProfile::for_hardware_type(10));
             DeviceHandler* h = modbus_open(sim.slave_path().c_str(), 115200);
             if (h == nullptr) return std::vector<uint8_t>{};
             run_ids(h);
             modbus_close(h);
             std::vector<uint16_t> commands;
             for (const auto& r : sim.hand(1).requests())
                 if (r.address == 1098)
                     commands.insert(commands.end(), r.values.begin(), r.values.end());
             EXPECT_EQ(commands, (std::vector<uint16_t>{0x0600, 0x061F, 0x06C8}));
             return sim.hand(1).config().runs;
         }},
        {"CAN FD",
         [&] {
             velmo::sim::CanFdSim bus;
             bus.add_hand(1, HandProfile::for_hardware_type(12));
             bus.install_host_callbacks();
             DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CANFD, 1);
             if (h == nullptr) return std::vector<uint8_t>{};
             run_ids(h);
             close_device_handler(h, VELMO_PROTOCOL_CANFD);
             return bus.hand(1)->config().runs;
         }},
        {"CAN 2.0",
         [&] {
             velmo::sim::Can20Sim bus;
             bus.add_hand(1, HandProfile::for_hardware_type(13));
             bus.install_host_callbacks();
             DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
             if (h == nullptr) return std::vector<uint8_t>{};
             run_ids(h);
             close_device_handler(h, VELMO_PROTOCOL_CAN);
             return bus.hand(1)->runs();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(c.run_all(), ids);
    }
}

// A new slave id over CAN 2.0 goes out as given; only the addressed hand's id is
// bounded (at most 14). A hand given an id above 15 takes it and is then out of
// reach of the identifiers' four id bits, at its old id and at its new one.
TEST(Can20Hands, NewSlaveIdIsSentAsGiven) {
    struct Case {
        uint8_t addressed;
        uint8_t new_id;
        uint8_t id_after;  // the id the hand answers to afterwards
        bool reachable;    // whether the library reaches it at `new_id`
    };
    const Case cases[] = {
        {1, 0, 0, true},
        {1, 16, 16, false},
        {1, 200, 200, false},
        {15, 3, 15, false},  // not renumbered: nothing sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.addressed) << " -> " << int(c.new_id));
        velmo::sim::Can20Sim bus;
        bus.add_hand(c.addressed, HandProfile::for_hardware_type(13));
        bus.install_host_callbacks();
        DeviceHandler* h = init_device_handler(VELMO_PROTOCOL_CAN, 0);
        ASSERT_NE(h, nullptr);
        velmo_set_slave_id(h, c.addressed, c.new_id);
        velmo_get_protocol_type(h);  // waits behind the setter
        velmo::sim::Can20Hand& hand = *bus.hand(c.addressed);
        const bool renumbered = c.addressed <= 14;
        EXPECT_EQ(hand.reboots(), renumbered ? 1u : 0u);
        EXPECT_EQ(hand.slave_id(), c.id_after);
        if (renumbered) {
            EXPECT_EQ(hand.param(2), std::vector<uint8_t>{c.new_id});
        }
        CTurboConfig* turbo = velmo_get_turbo_config(h, c.new_id);
        EXPECT_EQ(turbo != nullptr, c.reachable);
        free_turbo_config(turbo);
        close_device_handler(h, VELMO_PROTOCOL_CAN);
    }
}

}  // namespace
