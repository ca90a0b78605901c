// Every export that takes a device handle, called through the public header on a protobuf handle
// against the simulated first-generation hand: either it sends its frames (which ones, in order)
// and gives the hand's value, or it gives its error result and sends nothing at all.
//
// Setters return before their queued work has run. A voltage read follows every call: it takes
// the handle's turn after the queued setter, and its request reaches the hand after anything the
// setter wrote, so the frames heard before it are exactly those of the export under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "protobuf/protobuf_test_support.h"
#include "qz_velmo_sdk.h"
#include "sim/protobuf_hand.h"

namespace {

using velmo::proto::testing::hex;
using velmo::proto::testing::hex_text;

// The id every case opens with and addresses. The set_slave_id rows change the hand away from it,
// which is why each case opens a fresh simulator.
constexpr uint8_t kSlave = 10;
// This frame closes every expected list, because each case ends with a voltage read.
constexpr const char* kVoltageRequest = "22 02 08 01";
// The positions frame of the motion rows: POSITION with six scaled bytes.
constexpr const char* kPositions10To60 = "12 0C 08 01 12 08 0A 06 0A 14 1E 28 32 3C";

// Shared source for the position rows. 100 through 600 are sent as the six scaled bytes of
// kPositions10To60, 100 becoming 10.
uint16_t g_positions[6] = {100, 200, 300, 400, 500, 600};
// The second array of the positions-and-speeds and positions-and-durations rows. Both rows expect
// only kPositions10To60, so these values never reach the wire.
uint16_t g_second[6] = {1, 2, 3, 4, 5, 6};
// Spans both signs and values beyond one byte. The speed and current rows expect the same six
// payload bytes from it, so both scale it the same way.
int16_t g_signed[6] = {-1500, -5, 5, 100, 999, 1000};

// A getter's C result as text; setters give "".
using Call = std::function<std::string(DeviceHandler*)>;

// Wraps a call with no result. The empty string it returns is what every setter row expects.
template <typename F>
Call setter(F f) {
    return [f](DeviceHandler* h) {
        f(h);
        return std::string();
    };
}
// Any integral or bool result as decimal text, so booleans show as 0 or 1 and error results such
// as -1 stay visible.
template <typename F>
Call number(F f) {
    return [f](DeviceHandler* h) { return std::to_string(f(h)); };
}
// A record getter: "null", or the record as text (then released).
template <typename F, typename Show, typename Free>
Call record(F f, Show show, Free release) {
    // Releases the record through the export's own free function once it has been rendered.
    return [f, show, release](DeviceHandler* h) {
        auto* r = f(h);
        if (r == nullptr) return std::string("null");
        std::string text = show(*r);
        release(r);
        return text;
    };
}
template <typename F>
Call null_record(F f) {
    // Handles a getter whose table row names no release function.
    return [f](DeviceHandler* h) {
        auto* r = f(h);
        std::string text = r == nullptr ? "null" : "a record";
        std::free(r);  // never reached on this link; the table reports it instead
        return text;
    };
}

// For records this link never gives: any record at all is wrong.
const auto any_record = [](const auto&) { return std::string("a record"); };

// Concatenates the C strings directly, so all three must be non-null. An empty hardware version
// shows as '' in the expected text.
std::string show_info(const CDeviceInfo& i) {
    return std::string(i.serial_number) + " " + i.firmware_version + " hw" +
           std::to_string(i.hardware_type) + " sku" + std::to_string(i.sku_type) + " side" +
           std::to_string(i.hand_type) + " '" + i.hardware_version + "'";
}
// Eighteen space-separated numbers: positions, then speeds, then states, with no trailing space
// after the last.
std::string show_status(const CMotorStatusData& s) {
    std::string out;
    for (int i = 0; i < 6; ++i) out += std::to_string(s.positions[i]) + " ";
    for (int i = 0; i < 6; ++i) out += std::to_string(s.speeds[i]) + " ";
    for (int i = 0; i < 6; ++i) out += std::to_string(s.states[i]) + (i < 5 ? " " : "");
    return out;
}

// A single row: the export's name for the trace, the call, its expected rendered result, and the
// payloads the hand must hear before the closing voltage read.
struct ExportCase {
    const char* name;
    Call call;
    std::string result;                 // "" for setters
    std::vector<const char*> payloads;  // what the hand hears, in order; none for a refusal
};

// clang-format off
const std::vector<ExportCase>& export_cases() {
    // Built once on first use as a function-local static. The captured globals must outlive every
    // test that calls this.
    static const std::vector<ExportCase> cases = {
        // ---- the handle's own readers ----
        {"velmo_get_protocol_type", number([](auto h) { return velmo_get_protocol_type(h); }), "5", {}},
        {"velmo_get_baudrate", number([](auto h) { return velmo_get_baudrate(h); }), "115200", {}},
        {"velmo_get_can_arb_baudrate", number([](auto h) { return velmo_get_can_arb_baudrate(h); }), "0", {}},
        {"velmo_get_can_data_baudrate", number([](auto h) { return velmo_get_can_data_baudrate(h); }), "0", {}},
        {"velmo_set_hardware_type", setter([](auto h) { velmo_set_hardware_type(h, kSlave, 0); }), "", {}},

        // ---- EtherCAT: no master behind this handle ----
        {"ethercat_reserve_master", setter([](auto h) { ethercat_reserve_master(h); }), "", {}},
        {"ethercat_setup_sdo", setter([](auto h) { ethercat_setup_sdo(h, 0); }), "", {}},
        {"ethercat_start_loop", setter([](auto h) {
             const uint16_t positions[1] = {0};
             // A one-entry position list. The row expects no frames, since no EtherCAT master
             // stands behind a protobuf handle.
             ethercat_start_loop(h, positions, 1, 0x300, 1000000, 0, 0, 0);
         }), "", {}},
        {"ethercat_stop_loop", setter([](auto h) { ethercat_stop_loop(h); }), "", {}},
        {"ethercat_start_dfu", setter([](auto h) { ethercat_start_dfu(h, 0, VELMO_FOE_CONTROL, "/nonexistent.bin"); }), "", {}},

        // ---- system and device information ----
        {"velmo_get_device_info",
         record([](auto h) { return velmo_get_device_info(h, kSlave); }, show_info, free_device_info),
         "T1PB2401000123 1.4.2 hw0 sku1 side1 ''", {"1A 02 08 01", "32 02 08 01"}},
        {"velmo_get_rs485_baudrate", number([](auto h) { return velmo_get_rs485_baudrate(h, kSlave); }), "0", {}},
        // The reported pair goes back with the rate changed (here to the rate it has, so the
        // hand still hears the voltage read that follows).
        {"velmo_set_rs485_baudrate", setter([](auto h) { velmo_set_rs485_baudrate(h, kSlave, 115200); }), "",
         {"52 02 08 01", "5A 06 08 0A 10 80 84 07"}},
        {"velmo_set_rs485_baudrate (not a table rate)", setter([](auto h) { velmo_set_rs485_baudrate(h, kSlave, 12345); }), "", {}},
        {"velmo_get_canfd_baudrate", number([](auto h) { return velmo_get_canfd_baudrate(h, kSlave); }), "0", {}},
        {"velmo_set_canfd_baudrate", setter([](auto h) { velmo_set_canfd_baudrate(h, kSlave, 5000); }), "", {}},
        // The hand answers to id 20 from then on: the voltage read after it goes unanswered.
        {"velmo_set_slave_id", setter([](auto h) { velmo_set_slave_id(h, kSlave, 20); }), "",
         {"52 02 08 01", "5A 06 08 14 10 80 84 07"}},
        {"velmo_set_slave_id (248)", setter([](auto h) { velmo_set_slave_id(h, kSlave, 248); }), "", {}},
        {"velmo_get_touch_vendor", number([](auto h) { return velmo_get_touch_vendor(h, kSlave); }), "0", {}},
        {"velmo_get_voltage", number([](auto h) { return velmo_get_voltage(h, kSlave); }), "7400", {kVoltageRequest}},
        {"velmo_reset_default_settings", setter([](auto h) { velmo_reset_default_settings(h, kSlave); }), "", {}},
        {"velmo_reset_default_gesture", setter([](auto h) { velmo_reset_default_gesture(h, kSlave); }), "", {}},
        {"velmo_read_holding_registers", number([](auto h) {
             uint16_t out[2] = {};
             // Reads two registers into a zeroed buffer. The row expects -1 and no frames, because
             // register access has no wire on this link.
             return velmo_read_holding_registers(h, kSlave, 1000, 2, out);
         }), "-1", {}},
        {"velmo_read_input_registers", number([](auto h) {
             uint16_t out[2] = {};
             // Same as the holding-register read: result -1 and nothing sent.
             return velmo_read_input_registers(h, kSlave, 2000, 2, out);
         }), "-1", {}},

        // ---- motion ----
        // One finger's position: the status first, the other five stay where it showed them.
        {"velmo_set_finger_position", setter([](auto h) { velmo_set_finger_position(h, kSlave, VELMO_FINGER_INDEX, 500); }), "",
         {"4A 02 08 01", "12 0C 08 01 12 08 0A 06 0A 14 32 28 32 3C"}},
        {"velmo_set_finger_position_with_millis", setter([](auto h) { velmo_set_finger_position_with_millis(h, kSlave, 1, 500, 300); }), "", {}},
        {"velmo_set_finger_position_with_speed", setter([](auto h) { velmo_set_finger_position_with_speed(h, kSlave, 1, 500, 300); }), "", {}},
        {"velmo_set_finger_speed", setter([](auto h) { velmo_set_finger_speed(h, kSlave, VELMO_FINGER_RING, 300); }), "",
         {"12 0C 08 02 12 08 12 06 00 00 00 00 1E 00"}},
        {"velmo_set_finger_current", setter([](auto h) { velmo_set_finger_current(h, kSlave, VELMO_FINGER_THUMB, -200); }), "",
         {"12 0C 08 03 12 08 1A 06 EC 00 00 00 00 00"}},
        {"velmo_set_finger_pwm", setter([](auto h) { velmo_set_finger_pwm(h, kSlave, 1, 100); }), "", {}},
        {"velmo_set_finger_positions", setter([](auto h) { velmo_set_finger_positions(h, kSlave, g_positions, 6); }), "",
         {kPositions10To60}},
        {"velmo_set_finger_positions (five values)", setter([](auto h) { velmo_set_finger_positions(h, kSlave, g_positions, 5); }), "", {}},
        {"velmo_set_finger_speeds", setter([](auto h) { velmo_set_finger_speeds(h, kSlave, g_signed, 6); }), "",
         {"12 0C 08 02 12 08 12 06 9C 00 00 0A 63 64"}},
        {"velmo_set_finger_currents", setter([](auto h) { velmo_set_finger_currents(h, kSlave, g_signed, 6); }), "",
         {"12 0C 08 03 12 08 1A 06 9C 00 00 0A 63 64"}},
        {"velmo_set_finger_pwms", setter([](auto h) { velmo_set_finger_pwms(h, kSlave, g_signed, 6); }), "", {}},
        {"velmo_set_finger_positions_and_speeds", setter([](auto h) { velmo_set_finger_positions_and_speeds(h, kSlave, g_positions, g_second, 6); }), "",
         {kPositions10To60}},
        {"velmo_set_finger_positions_and_durations", setter([](auto h) { velmo_set_finger_positions_and_durations(h, kSlave, g_positions, g_second, 6); }), "",
         {kPositions10To60}},
        {"velmo_get_motor_status",
         record([](auto h) { return velmo_get_motor_status(h, kSlave); }, show_status, free_motor_status_data),
         "100 200 300 400 500 600 0 0 0 0 0 0 0 0 0 0 0 0", {"4A 02 08 01"}},

        // ---- motor configuration: only the force level has this wire ----
        {"velmo_get_finger_min_position", number([](auto h) { return velmo_get_finger_min_position(h, kSlave, 1); }), "0", {}},
        {"velmo_get_finger_max_position", number([](auto h) { return velmo_get_finger_max_position(h, kSlave, 1); }), "0", {}},
        {"velmo_get_finger_max_speed", number([](auto h) { return velmo_get_finger_max_speed(h, kSlave, 1); }), "0", {}},
        {"velmo_get_finger_max_current", number([](auto h) { return velmo_get_finger_max_current(h, kSlave, 1); }), "0", {}},
        {"velmo_get_finger_protected_current", number([](auto h) { return velmo_get_finger_protected_current(h, kSlave, 1); }), "0", {}},
        {"velmo_set_finger_min_position", setter([](auto h) { velmo_set_finger_min_position(h, kSlave, 1, 10); }), "", {}},
        {"velmo_set_finger_max_position", setter([](auto h) { velmo_set_finger_max_position(h, kSlave, 1, 900); }), "", {}},
        {"velmo_set_finger_max_speed", setter([](auto h) { velmo_set_finger_max_speed(h, kSlave, 1, 500); }), "", {}},
        {"velmo_set_finger_max_current", setter([](auto h) { velmo_set_finger_max_current(h, kSlave, 1, 500); }), "", {}},
        {"velmo_set_finger_protected_current", setter([](auto h) { velmo_set_finger_protected_current(h, kSlave, 1, 300); }), "", {}},
        {"velmo_get_finger_unit_mode", number([](auto h) { return velmo_get_finger_unit_mode(h, kSlave); }), "0", {}},
        {"velmo_set_finger_unit_mode", setter([](auto h) { velmo_set_finger_unit_mode(h, kSlave, 1); }), "", {}},
        {"velmo_get_thumb_aux_lock_current", number([](auto h) { return velmo_get_thumb_aux_lock_current(h, kSlave); }), "0", {}},
        {"velmo_set_thumb_aux_lock_current", setter([](auto h) { velmo_set_thumb_aux_lock_current(h, kSlave, 200); }), "", {}},
        {"velmo_get_force_level", number([](auto h) { return velmo_get_force_level(h, kSlave); }), "2", {"1A 02 08 01"}},
        {"velmo_set_force_level", setter([](auto h) { velmo_set_force_level(h, kSlave, 3); }), "", {"22 04 32 02 08 03"}},
        {"velmo_get_turbo_mode_enabled", number([](auto h) { return velmo_get_turbo_mode_enabled(h, kSlave); }), "0", {}},
        {"velmo_set_turbo_mode_enabled", setter([](auto h) { velmo_set_turbo_mode_enabled(h, kSlave, true); }), "", {}},
        {"velmo_get_turbo_config",
         record([](auto h) { return velmo_get_turbo_config(h, kSlave); }, any_record, free_turbo_config),
         "null", {}},
        {"velmo_set_turbo_config", setter([](auto h) { velmo_set_turbo_config(h, kSlave, 100, 200); }), "", {}},
        {"velmo_get_auto_calibration", number([](auto h) { return velmo_get_auto_calibration(h, kSlave); }), "0", {}},
        {"velmo_set_auto_calibration", setter([](auto h) { velmo_set_auto_calibration(h, kSlave, true); }), "", {}},
        {"velmo_send_calibrate_position", setter([](auto h) { velmo_send_calibrate_position(h, kSlave); }), "", {}},

        // ---- peripherals ----
        {"get_led_enabled", number([](auto h) { return get_led_enabled(h, kSlave); }), "0", {}},
        {"set_led_enabled", setter([](auto h) { set_led_enabled(h, kSlave, true); }), "", {}},
        {"get_buzzer_enabled", number([](auto h) { return get_buzzer_enabled(h, kSlave); }), "0", {}},
        {"set_buzzer_enabled", setter([](auto h) { set_buzzer_enabled(h, kSlave, true); }), "", {}},
        {"get_vibration_enabled", number([](auto h) { return get_vibration_enabled(h, kSlave); }), "0", {}},
        {"set_vibration_enabled", setter([](auto h) { set_vibration_enabled(h, kSlave, true); }), "", {}},
        {"velmo_get_led_info",
         record([](auto h) { return velmo_get_led_info(h, kSlave); }, any_record, free_led_info),
         "null", {}},
        {"velmo_get_button_event",
         record([](auto h) { return velmo_get_button_event(h, kSlave); },
                [](const CButtonEvent& e) {
                    // Renders all three fields. The expected "1234 0 2" pins the reserved field at
                    // 0 as well as the timestamp and press status.
                    return std::to_string(e.timestamp) + " " + std::to_string(e.reserved) + " " +
                           std::to_string(e.press_status);
                },
                free_button_event),
         "1234 0 2", {"3A 02 08 01"}},

        // ---- action sequences ----
        {"velmo_set_action_sequence", setter([](auto h) {
             uint16_t rows[20] = {};
             // One all-zero row of twenty values. The setter still sends nothing on this link.
             velmo_set_action_sequence(h, kSlave, VELMO_ACTION_LAYOUT_TAVO1, VELMO_ACTION_CUSTOM_GESTURE(1), rows, 1);
         }), "", {}},
        {"velmo_run_action_sequence", setter([](auto h) { velmo_run_action_sequence(h, kSlave, 1); }), "", {}},

        // ---- touch: no touch operation has this wire ----
        {"velmo_enable_touch_sensor", setter([](auto h) { velmo_enable_touch_sensor(h, kSlave, 0x1F); }), "", {}},
        {"velmo_enable_touch_sensor_with_status", number([](auto h) { return velmo_enable_touch_sensor_with_status(h, kSlave, 0x1F); }), "-1", {}},
        {"velmo_calibrate_touch_sensor", setter([](auto h) { velmo_calibrate_touch_sensor(h, kSlave, 0x1F); }), "", {}},
        {"velmo_calibrate_touch_sensor_with_status", number([](auto h) { return velmo_calibrate_touch_sensor_with_status(h, kSlave, 0x1F); }), "-1", {}},
        {"velmo_reset_touch_sensor", setter([](auto h) { velmo_reset_touch_sensor(h, kSlave, 0x1F); }), "", {}},
        {"velmo_set_array_pressure_sleep", setter([](auto h) { velmo_set_array_pressure_sleep(h, kSlave, true); }), "", {}},
        {"velmo_get_touch_status",
         record([](auto h) { return velmo_get_touch_status(h, kSlave); }, any_record, free_touch_finger_data),
         "null", {}},
        {"velmo_get_single_touch_status",
         record([](auto h) { return velmo_get_single_touch_status(h, kSlave, 0); }, any_record, free_touch_finger_item),
         "null", {}},
        {"velmo_get_touch_raw_data",
         record([](auto h) { return velmo_get_touch_raw_data(h, kSlave); }, any_record, free_touch_raw_data),
         "null", {}},
        {"velmo_get_force3d_touch_summary",
         record([](auto h) { return velmo_get_force3d_touch_summary(h, kSlave); }, any_record, free_force3d_touch_summary),
         "null", {}},
        {"velmo_get_force3d_finger_array",
         record([](auto h) { return velmo_get_force3d_finger_array(h, kSlave, 0); }, any_record, free_force3d_finger_array),
         "null", {}},
        {"velmo_get_array_pressure_touch_data",
         record([](auto h) { return velmo_get_array_pressure_touch_data(h, kSlave); }, any_record, free_array_pressure_touch_data),
         "null", {}},

        // ---- factory ----
        {"velmo_factory_get_backlash", null_record([](auto h) { return velmo_factory_get_backlash(h, kSlave, nullptr); }), "null", {}},
        {"velmo_factory_set_backlash", setter([](auto h) { velmo_factory_set_backlash(h, kSlave, g_positions, 6); }), "", {}},
        {"velmo_factory_backlash_self_check", setter([](auto h) { velmo_factory_backlash_self_check(h, kSlave, 0); }), "", {}},
    };
    // Returned by reference, so the test loop iterates the static table without copying the stored
    // calls.
    return cases;
}
// clang-format on

TEST(ProtobufExports, EachSendsItsFramesOrGivesItsErrorResultAndSendsNothing) {
    // Each row gets its own simulator and handle. Rows that change the hand's id or rate then
    // leave no trace in the next row.
    for (const ExportCase& c : export_cases()) {
        SCOPED_TRACE(c.name);
        velmo::sim::ProtobufHandSim sim;
        DeviceHandler* h = protobuf_open(sim.path().c_str(), kSlave, 0);
        ASSERT_NE(h, nullptr);
        // Drops whatever was heard before the export runs, so only the export's frames and the
        // final voltage read are counted.
        sim.hand().clear_frames();

        // The result is checked before the voltage read, since setters may return while their work
        // is still queued.
        EXPECT_EQ(c.call(h), c.result);
        velmo_get_voltage(h, kSlave);  // after the export's queued work, see the top

        std::vector<std::string> heard, expected;
        for (const auto& p : sim.hand().payloads()) heard.push_back(hex_text(p));
        for (const char* p : c.payloads) expected.push_back(hex_text(hex(p)));
        // Expected even where the hand no longer answers, as after set_slave_id to 20. The list
        // records what the hand hears, not what it answers.
        expected.push_back(hex_text(hex(kVoltageRequest)));
        // Whole-vector equality, so the order of frames matters as well as their count.
        EXPECT_EQ(heard, expected);
        protobuf_close(h);
    }
}

TEST(ProtobufExports, ThePortNameIsTheOneOpened) {
    velmo::sim::ProtobufHandSim sim;
    DeviceHandler* h = protobuf_open(sim.path().c_str(), kSlave, 0);
    ASSERT_NE(h, nullptr);
    // The caller owns the returned copy and releases it with std::free below.
    char* name = velmo_get_port_name(h);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), sim.path());
    std::free(name);
    // No frames at all: neither opening the port nor reading its name sends anything to the hand.
    EXPECT_TRUE(sim.hand().frames().empty());
    protobuf_close(h);
}

}  // namespace
