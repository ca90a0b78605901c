// Through the public header only: every export that takes a handle (device,
// collector or buffer) returns its error result for a null handle, at once and
// without starting a thread; every free function accepts null.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "qz_velmo_sdk.h"

// The handle lifecycle and context readers come from other work that is not in
// every build yet: weak references let this table link without them, and their
// cases are skipped (and named) while the library does not export them.
#pragma weak modbus_close
#pragma weak protobuf_close
#pragma weak close_device_handler
#pragma weak velmo_get_protocol_type
#pragma weak velmo_get_port_name
#pragma weak velmo_get_baudrate
#pragma weak velmo_get_can_arb_baudrate
#pragma weak velmo_get_can_data_baudrate
#pragma weak velmo_set_hardware_type

namespace {

// Setters and commands have no result: reaching the end without a fault (or a
// thread, see the fork below) is their check.
struct NullCase {
    // Printed when the case starts and in its failure line.
    const char* name;
    // True when the call returned the export's error value. Cases for exports with no result
    // return true once the call comes back.
    bool (*ok)();                 // calls the export with a null handle: its error result?
    // Set only for weakly referenced exports. Null means the export is always linked and its case
    // always runs.
    bool (*present)() = nullptr;  // weakly referenced exports: in the library yet?
};

// Harmless arguments: valid buffers and strings, so only the handle is missing.
uint16_t g_u16[6] = {1, 2, 3, 4, 5, 6};
int16_t g_i16[6] = {1, 2, 3, 4, 5, 6};

// The collector constructors get real buffers where the buffer kinds exist, so
// that the null device handle is the only thing wrong with the call.
template <typename Make>
bool with_buffers(Make make) {
    // Capacity 4 each. All five kinds are made for every collector case, and each lambda uses only
    // the ones its constructor takes.
    MotorBuffer* motor = motor_buffer_new(4);
    TouchBuffer* touch = touch_buffer_new(4);
    PressureSummaryBuffer* summary = pressure_summary_buffer_new(4);
    PressureDetailedBuffer* detailed = pressure_detailed_buffer_new(4);
    ArrayPressureTouchBuffer* array = array_pressure_touch_buffer_new(4);
    // The case passes only if the constructor returned null. The buffers are freed either way,
    // since no collector took them.
    const bool ok = make(motor, touch, summary, detailed, array) == nullptr;
    motor_buffer_free(motor);
    touch_buffer_free(touch);
    pressure_summary_buffer_free(summary);
    pressure_detailed_buffer_free(detailed);
    array_pressure_touch_buffer_free(array);
    return ok;
}

const std::vector<NullCase>& null_cases() {
    // Built once, on first call. Its order is the order the child runs and reports, and the test
    // checks the name of the last entry.
    static const std::vector<NullCase> cases = {
        // Handle lifecycle and context readers (weakly referenced, see above).
        {"modbus_close",
         [] {
             // No result to check: returning from the call is the check.
             modbus_close(nullptr);
             return true;
         },
         [] { return &modbus_close != nullptr; }},
        {"protobuf_close",
         [] {
             protobuf_close(nullptr);
             return true;
         },
         [] { return &protobuf_close != nullptr; }},
        {"close_device_handler(Modbus)",
         [] {
             // Each protocol kind named in the case titles is tried. The last case passes 7, a
             // value outside them.
             close_device_handler(nullptr, 1);
             return true;
         },
         [] { return &close_device_handler != nullptr; }},
        {"close_device_handler(Can)",
         [] {
             close_device_handler(nullptr, 2);
             return true;
         },
         [] { return &close_device_handler != nullptr; }},
        {"close_device_handler(CanFd)",
         [] {
             close_device_handler(nullptr, 3);
             return true;
         },
         [] { return &close_device_handler != nullptr; }},
        {"close_device_handler(EtherCAT)",
         [] {
             close_device_handler(nullptr, 4);
             return true;
         },
         [] { return &close_device_handler != nullptr; }},
        {"close_device_handler(Protobuf)",
         [] {
             close_device_handler(nullptr, 5);
             return true;
         },
         [] { return &close_device_handler != nullptr; }},
        {"close_device_handler(7)",
         [] {
             close_device_handler(nullptr, 7);
             return true;
         },
         [] { return &close_device_handler != nullptr; }},
        {"velmo_get_protocol_type", [] { return velmo_get_protocol_type(nullptr) == 1; },
         [] { return &velmo_get_protocol_type != nullptr; }},
        {"velmo_get_port_name", [] { return velmo_get_port_name(nullptr) == nullptr; },
         [] { return &velmo_get_port_name != nullptr; }},
        {"velmo_get_baudrate", [] { return velmo_get_baudrate(nullptr) == 0; },
         [] { return &velmo_get_baudrate != nullptr; }},
        {"velmo_get_can_arb_baudrate", [] { return velmo_get_can_arb_baudrate(nullptr) == 0; },
         [] { return &velmo_get_can_arb_baudrate != nullptr; }},
        {"velmo_get_can_data_baudrate", [] { return velmo_get_can_data_baudrate(nullptr) == 0; },
         [] { return &velmo_get_can_data_baudrate != nullptr; }},
        {"velmo_set_hardware_type",
         [] {
             velmo_set_hardware_type(nullptr, 1, 11);
             return true;
         },
         [] { return &velmo_set_hardware_type != nullptr; }},

        // EtherCAT.
        {"ethercat_reserve_master",
         [] {
             ethercat_reserve_master(nullptr);
             return true;
         }},
        {"ethercat_setup_sdo",
         [] {
             ethercat_setup_sdo(nullptr, 0);
             return true;
         }},
        {"ethercat_start_loop",
         [] {
             // Passes a valid buffer and count, so the handle is the only missing argument.
             ethercat_start_loop(nullptr, g_u16, 2, 0x300, 1000000, 0, 0, 0);
             return true;
         }},
        {"ethercat_stop_loop",
         [] {
             ethercat_stop_loop(nullptr);
             return true;
         }},
        {"ethercat_start_dfu",
         [] {
             // A plain file name is given so only the handle is missing.
             ethercat_start_dfu(nullptr, 0, 0, "fw.bin");
             return true;
         }},

        // System and device information.
        {"velmo_get_device_info", [] { return velmo_get_device_info(nullptr, 1) == nullptr; }},
        {"velmo_get_rs485_baudrate", [] { return velmo_get_rs485_baudrate(nullptr, 1) == 0; }},
        {"velmo_set_rs485_baudrate",
         [] {
             velmo_set_rs485_baudrate(nullptr, 1, 115200);
             return true;
         }},
        {"velmo_get_canfd_baudrate", [] { return velmo_get_canfd_baudrate(nullptr, 1) == 0; }},
        {"velmo_set_canfd_baudrate",
         [] {
             velmo_set_canfd_baudrate(nullptr, 1, 5000);
             return true;
         }},
        {"velmo_set_slave_id",
         [] {
             velmo_set_slave_id(nullptr, 1, 2);
             return true;
         }},
        {"velmo_get_touch_vendor", [] { return velmo_get_touch_vendor(nullptr, 1) == 0; }},
        {"velmo_get_voltage", [] { return velmo_get_voltage(nullptr, 1) == 0; }},
        {"velmo_reset_default_settings",
         [] {
             velmo_reset_default_settings(nullptr, 1);
             return true;
         }},
        {"velmo_reset_default_gesture",
         [] {
             velmo_reset_default_gesture(nullptr, 1);
             return true;
         }},
        {"velmo_read_holding_registers",
         [] {
             // The buffer is prefilled with 7 so the check also proves nothing was written into
             // it; -1 is the error return.
             uint16_t out[3] = {7, 7, 7};
             return velmo_read_holding_registers(nullptr, 1, 0, 3, out) == -1 && out[0] == 7 &&
                    out[2] == 7;
         }},
        {"velmo_read_input_registers",
         [] {
             uint16_t out[3] = {7, 7, 7};
             return velmo_read_input_registers(nullptr, 1, 0, 3, out) == -1 && out[0] == 7 &&
                    out[2] == 7;
         }},

        // Motion.
        {"velmo_set_finger_position",
         [] {
             velmo_set_finger_position(nullptr, 1, 1, 100);
             return true;
         }},
        {"velmo_set_finger_position_with_millis",
         [] {
             velmo_set_finger_position_with_millis(nullptr, 1, 1, 100, 500);
             return true;
         }},
        {"velmo_set_finger_position_with_speed",
         [] {
             velmo_set_finger_position_with_speed(nullptr, 1, 1, 100, 50);
             return true;
         }},
        {"velmo_set_finger_speed",
         [] {
             // Negative speeds and PWM values are passed too, so signed arguments are covered.
             velmo_set_finger_speed(nullptr, 1, 1, -50);
             return true;
         }},
        {"velmo_set_finger_current",
         [] {
             velmo_set_finger_current(nullptr, 1, 1, 100);
             return true;
         }},
        {"velmo_set_finger_pwm",
         [] {
             velmo_set_finger_pwm(nullptr, 1, 1, -100);
             return true;
         }},
        {"velmo_set_finger_positions",
         [] {
             velmo_set_finger_positions(nullptr, 1, g_u16, 6);
             return true;
         }},
        {"velmo_set_finger_speeds",
         [] {
             velmo_set_finger_speeds(nullptr, 1, g_i16, 6);
             return true;
         }},
        {"velmo_set_finger_currents",
         [] {
             velmo_set_finger_currents(nullptr, 1, g_i16, 6);
             return true;
         }},
        {"velmo_set_finger_pwms",
         [] {
             velmo_set_finger_pwms(nullptr, 1, g_i16, 6);
             return true;
         }},
        {"velmo_set_finger_positions_and_speeds",
         [] {
             velmo_set_finger_positions_and_speeds(nullptr, 1, g_u16, g_u16, 6);
             return true;
         }},
        {"velmo_set_finger_positions_and_durations",
         [] {
             velmo_set_finger_positions_and_durations(nullptr, 1, g_u16, g_u16, 6);
             return true;
         }},
        {"velmo_get_motor_status", [] { return velmo_get_motor_status(nullptr, 1) == nullptr; }},

        // Motor configuration.
        {"velmo_get_finger_min_position",
         [] { return velmo_get_finger_min_position(nullptr, 1, 1) == 0; }},
        {"velmo_get_finger_max_position",
         [] { return velmo_get_finger_max_position(nullptr, 1, 1) == 0; }},
        {"velmo_get_finger_max_speed",
         [] { return velmo_get_finger_max_speed(nullptr, 1, 1) == 0; }},
        {"velmo_get_finger_max_current",
         [] { return velmo_get_finger_max_current(nullptr, 1, 1) == 0; }},
        {"velmo_get_finger_protected_current",
         [] { return velmo_get_finger_protected_current(nullptr, 1, 1) == 0; }},
        {"velmo_set_finger_min_position",
         [] {
             velmo_set_finger_min_position(nullptr, 1, 1, 10);
             return true;
         }},
        {"velmo_set_finger_max_position",
         [] {
             velmo_set_finger_max_position(nullptr, 1, 1, 900);
             return true;
         }},
        {"velmo_set_finger_max_speed",
         [] {
             velmo_set_finger_max_speed(nullptr, 1, 1, 500);
             return true;
         }},
        {"velmo_set_finger_max_current",
         [] {
             velmo_set_finger_max_current(nullptr, 1, 1, 500);
             return true;
         }},
        {"velmo_set_finger_protected_current",
         [] {
             velmo_set_finger_protected_current(nullptr, 1, 1, 300);
             return true;
         }},
        {"velmo_get_finger_unit_mode", [] { return velmo_get_finger_unit_mode(nullptr, 1) == 0; }},
        {"velmo_set_finger_unit_mode",
         [] {
             velmo_set_finger_unit_mode(nullptr, 1, 1);
             return true;
         }},
        {"velmo_get_thumb_aux_lock_current",
         [] { return velmo_get_thumb_aux_lock_current(nullptr, 1) == 0; }},
        {"velmo_set_thumb_aux_lock_current",
         [] {
             velmo_set_thumb_aux_lock_current(nullptr, 1, 200);
             return true;
         }},
        {"velmo_get_force_level", [] { return velmo_get_force_level(nullptr, 1) == 0; }},
        {"velmo_set_force_level",
         [] {
             velmo_set_force_level(nullptr, 1, 2);
             return true;
         }},
        {"velmo_get_turbo_mode_enabled", [] { return !velmo_get_turbo_mode_enabled(nullptr, 1); }},
        {"velmo_set_turbo_mode_enabled",
         [] {
             velmo_set_turbo_mode_enabled(nullptr, 1, true);
             return true;
         }},
        {"velmo_get_turbo_config", [] { return velmo_get_turbo_config(nullptr, 1) == nullptr; }},
        {"velmo_set_turbo_config",
         [] {
             velmo_set_turbo_config(nullptr, 1, 100, 200);
             return true;
         }},
        {"velmo_get_auto_calibration", [] { return !velmo_get_auto_calibration(nullptr, 1); }},
        {"velmo_set_auto_calibration",
         [] {
             velmo_set_auto_calibration(nullptr, 1, true);
             return true;
         }},
        {"velmo_send_calibrate_position",
         [] {
             velmo_send_calibrate_position(nullptr, 1);
             return true;
         }},

        // Peripherals.
        {"get_led_enabled", [] { return !get_led_enabled(nullptr, 1); }},
        {"set_led_enabled",
         [] {
             set_led_enabled(nullptr, 1, true);
             return true;
         }},
        {"get_buzzer_enabled", [] { return !get_buzzer_enabled(nullptr, 1); }},
        {"set_buzzer_enabled",
         [] {
             set_buzzer_enabled(nullptr, 1, true);
             return true;
         }},
        {"get_vibration_enabled", [] { return !get_vibration_enabled(nullptr, 1); }},
        {"set_vibration_enabled",
         [] {
             set_vibration_enabled(nullptr, 1, true);
             return true;
         }},
        {"velmo_get_led_info", [] { return velmo_get_led_info(nullptr, 1) == nullptr; }},
        {"velmo_get_button_event", [] { return velmo_get_button_event(nullptr, 1) == nullptr; }},

        // Action sequences.
        {"velmo_set_action_sequence",
         [] {
             // Count 0 with a valid buffer.
             velmo_set_action_sequence(nullptr, 1, 0, VELMO_ACTION_CUSTOM_GESTURE(1), g_u16, 0);
             return true;
         }},
        {"velmo_run_action_sequence",
         [] {
             velmo_run_action_sequence(nullptr, 1, 1);
             return true;
         }},

        // Touch.
        {"velmo_enable_touch_sensor",
         [] {
             velmo_enable_touch_sensor(nullptr, 1, 0x1F);
             return true;
         }},
        {"velmo_enable_touch_sensor_with_status",
         [] { return velmo_enable_touch_sensor_with_status(nullptr, 1, 0x1F) == -1; }},
        {"velmo_calibrate_touch_sensor",
         [] {
             velmo_calibrate_touch_sensor(nullptr, 1, 0x1F);
             return true;
         }},
        {"velmo_calibrate_touch_sensor_with_status",
         [] { return velmo_calibrate_touch_sensor_with_status(nullptr, 1, 0x1F) == -1; }},
        {"velmo_reset_touch_sensor",
         [] {
             velmo_reset_touch_sensor(nullptr, 1, 0x1F);
             return true;
         }},
        {"velmo_set_array_pressure_sleep",
         [] {
             velmo_set_array_pressure_sleep(nullptr, 1, true);
             return true;
         }},
        {"velmo_get_touch_status", [] { return velmo_get_touch_status(nullptr, 1) == nullptr; }},
        {"velmo_get_single_touch_status",
         [] { return velmo_get_single_touch_status(nullptr, 1, 0) == nullptr; }},
        {"velmo_get_touch_raw_data",
         [] { return velmo_get_touch_raw_data(nullptr, 1) == nullptr; }},
        {"velmo_get_force3d_touch_summary",
         [] { return velmo_get_force3d_touch_summary(nullptr, 1) == nullptr; }},
        {"velmo_get_force3d_finger_array",
         [] { return velmo_get_force3d_finger_array(nullptr, 1, 0) == nullptr; }},
        {"velmo_get_array_pressure_touch_data",
         [] { return velmo_get_array_pressure_touch_data(nullptr, 1) == nullptr; }},

        // Factory and firmware upgrade.
        {"velmo_factory_get_backlash",
         [] {
             uint16_t count = 77;
             // count starts at 77 and must be unchanged after the null return.
             return velmo_factory_get_backlash(nullptr, 1, &count) == nullptr && count == 77;
         }},
        {"velmo_factory_set_backlash",
         [] {
             velmo_factory_set_backlash(nullptr, 1, g_u16, 6);
             return true;
         }},
        {"velmo_factory_backlash_self_check",
         [] {
             velmo_factory_backlash_self_check(nullptr, 1, 0);
             return true;
         }},
        {"start_dfu",
         [] {
             start_dfu(nullptr, 1, "fw.bin", 5);
             return true;
         }},

        // Data collectors: null device handle, and null collectors.
        {"data_collector_new_basic",
         [] {
             // Uses only the motor buffer; the other four are ignored.
             return with_buffers([](auto* m, auto*, auto*, auto*, auto*) {
                 return data_collector_new_basic(nullptr, m, 1, 100, 0);
             });
         }},
        {"data_collector_new_capacitive",
         [] {
             return with_buffers([](auto* m, auto* t, auto*, auto*, auto*) {
                 return data_collector_new_capacitive(nullptr, m, t, 1, 100, 20, 0);
             });
         }},
        {"data_collector_new_pressure_summary",
         [] {
             return with_buffers([](auto* m, auto*, auto* s, auto*, auto*) {
                 return data_collector_new_pressure_summary(nullptr, m, s, 1, 100, 20, 0);
             });
         }},
        {"data_collector_new_pressure_detailed",
         [] {
             return with_buffers([](auto* m, auto*, auto*, auto* d, auto*) {
                 return data_collector_new_pressure_detailed(nullptr, m, d, 1, 100, 20, 0);
             });
         }},
        {"data_collector_new_pressure_hybrid",
         [] {
             return with_buffers([](auto* m, auto*, auto* s, auto* d, auto*) {
                 // The hybrid collector takes both the summary and detailed buffers.
                 return data_collector_new_pressure_hybrid(nullptr, m, s, d, 1, 100, 20, 5, 0);
             });
         }},
        {"data_collector_new_array_pressure",
         [] {
             return with_buffers([](auto* m, auto*, auto*, auto*, auto* a) {
                 return data_collector_new_array_pressure(nullptr, m, a, 1, 100, 20, 0);
             });
         }},
        {"data_collector_start", [] { return data_collector_start(nullptr) == -1; }},
        {"data_collector_stop", [] { return data_collector_stop(nullptr) == -1; }},
        {"data_collector_wait", [] { return data_collector_wait(nullptr) == -1; }},
        {"data_collector_is_running", [] { return data_collector_is_running(nullptr) == -1; }},
        {"data_collector_free",
         [] {
             data_collector_free(nullptr);
             return true;
         }},

        // Sample buffers: null buffer handles with otherwise usable destinations.
        {"motor_buffer_free",
         [] {
             motor_buffer_free(nullptr);
             return true;
         }},
        {"motor_buffer_len", [] { return motor_buffer_len(nullptr) == 0; }},
        {"motor_buffer_is_empty", [] { return motor_buffer_is_empty(nullptr) == -1; }},
        {"motor_buffer_clear",
         [] {
             motor_buffer_clear(nullptr);
             return true;
         }},
        {"motor_buffer_pop_all",
         [] {
             CMotorStatusData out[2];
             size_t n = 9;
             // n starts at 9 and must be unchanged.
             return motor_buffer_pop_all(nullptr, out, 2, &n) == -1 && n == 9;
         }},
        {"touch_buffer_free",
         [] {
             touch_buffer_free(nullptr);
             return true;
         }},
        {"touch_buffer_len_all",
         [] {
             size_t lens[5] = {9, 9, 9, 9, 9};
             // Five lengths, one per array entry. Both the first and the last must be unchanged.
             return touch_buffer_len_all(nullptr, lens) == -1 && lens[0] == 9 && lens[4] == 9;
         }},
        {"touch_buffer_clear",
         [] {
             touch_buffer_clear(nullptr);
             return true;
         }},
        {"touch_buffer_pop_all",
         [] {
             // Five destinations of one item each with max 1 per slot. Only n[0] is checked.
             CTouchFingerItem items[5];
             CTouchFingerItem* out[5] = {&items[0], &items[1], &items[2], &items[3], &items[4]};
             size_t max[5] = {1, 1, 1, 1, 1}, n[5] = {9, 9, 9, 9, 9};
             return touch_buffer_pop_all(nullptr, out, max, n) == -1 && n[0] == 9;
         }},
        {"touch_buffer_pop_finger",
         [] {
             CTouchFingerItem out[1];
             size_t n = 9;
             return touch_buffer_pop_finger(nullptr, 0, out, 1, &n) == -1 && n == 9;
         }},
        {"pressure_summary_buffer_free",
         [] {
             pressure_summary_buffer_free(nullptr);
             return true;
         }},
        {"pressure_summary_buffer_clear",
         [] {
             pressure_summary_buffer_clear(nullptr);
             return true;
         }},
        {"pressure_summary_buffer_pop_all",
         [] {
             uint16_t values[6];
             uint16_t* out[6] = {&values[0], &values[1], &values[2],
                                 &values[3], &values[4], &values[5]};
             // Pressure buffers take six destinations where touch buffers take five. n[5] checks
             // the last one is unchanged.
             size_t max[6] = {1, 1, 1, 1, 1, 1}, n[6] = {9, 9, 9, 9, 9, 9};
             return pressure_summary_buffer_pop_all(nullptr, out, max, n) == -1 && n[5] == 9;
         }},
        {"pressure_summary_buffer_pop_finger",
         [] {
             uint16_t out[1];
             size_t n = 9;
             return pressure_summary_buffer_pop_finger(nullptr, 5, out, 1, &n) == -1 && n == 9;
         }},
        {"pressure_detailed_buffer_free",
         [] {
             pressure_detailed_buffer_free(nullptr);
             return true;
         }},
        {"pressure_detailed_buffer_clear",
         [] {
             pressure_detailed_buffer_clear(nullptr);
             return true;
         }},
        {"pressure_detailed_buffer_pop_all",
         [] {
             PressureDetailedItem items[6];
             PressureDetailedItem* out[6] = {&items[0], &items[1], &items[2],
                                             &items[3], &items[4], &items[5]};
             size_t max[6] = {1, 1, 1, 1, 1, 1}, n[6] = {9, 9, 9, 9, 9, 9};
             return pressure_detailed_buffer_pop_all(nullptr, out, max, n) == -1 && n[0] == 9;
         }},
        {"pressure_detailed_buffer_pop_finger",
         [] {
             PressureDetailedItem out[1];
             size_t n = 9;
             return pressure_detailed_buffer_pop_finger(nullptr, 0, out, 1, &n) == -1 && n == 9;
         }},
        {"array_pressure_touch_buffer_free",
         [] {
             array_pressure_touch_buffer_free(nullptr);
             return true;
         }},
        {"array_pressure_touch_buffer_len",
         [] { return array_pressure_touch_buffer_len(nullptr) == 0; }},
        {"array_pressure_touch_buffer_clear",
         [] {
             array_pressure_touch_buffer_clear(nullptr);
             return true;
         }},
        {"array_pressure_touch_buffer_pop_all",
         [] {
             CArrayPressureTouchData out[2];
             // Last case. The test requires that it was the last one started.
             return array_pressure_touch_buffer_pop_all(nullptr, out, 2) == -1;
         }},
    };
    return cases;
}

size_t thread_count() {
    size_t n = 0;
    // Counts one entry per thread of this process. Returns 0 when the directory cannot be opened.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// Loops because write may store fewer bytes than asked. An error or zero return ends the line
// early, and the parent then sees a shorter report.
void write_line(int fd, const std::string& line) {
    // The newline is the separator the parent splits the report on.
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// The child runs the whole table in a fresh process: no thread of another test
// can be there, so a thread found afterwards that was not there before (a
// sanitizer may keep a thread of its own) was started by one of these calls.
// Each case announces itself before it runs ("> name"), so a crash names its case;
// failures are reported as "! text", exports not in the library yet as "? name".
[[noreturn]] void run_table_in_child(int fd) {
    bool failed = false;
    // Counted before the table so threads the process already had are not blamed on the calls.
    const size_t threads_before = thread_count();
    for (const NullCase& c : null_cases()) {
        // A missing weak export is reported and skipped without a "> " line, so it is never the
        // last started case.
        if (c.present != nullptr && !c.present()) {
            write_line(fd, std::string("? ") + c.name);
            continue;
        }
        // Announced before the call, so a crash leaves this name as the last started case.
        write_line(fd, std::string("> ") + c.name);
        if (!c.ok()) {
            write_line(fd, std::string("! ") + c.name + " did not give its error result");
            failed = true;
        }
    }
    const size_t threads = thread_count();
    // A thread started by a call and still running at this point changes the count.
    if (threads != threads_before) {
        write_line(fd, "! " + std::to_string(threads) + " threads after the table, expected " +
                           std::to_string(threads_before));
        failed = true;
    }
    // _exit skips atexit handlers and stdio flushing, so the child neither runs gtest's exit work
    // nor flushes output copied from the parent. The exit code carries the result.
    _exit(failed ? 1 : 0);
}

TEST(NullHandle, EveryHandleTakingExportGivesItsErrorResultWithoutStartingAThread) {
    int fds[2];
    // The child reports over this pipe: fds[0] is the read end and fds[1] the write end.
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Child branch; run_table_in_child never returns.
    if (pid == 0) {
        close(fds[0]);
        run_table_in_child(fds[1]);
    }
    // The parent closes its write end, or the read loop below would never see end of file after
    // the child exits.
    close(fds[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child and collects its exit status.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    std::vector<std::string> failures;
    std::string last_started, missing;
    size_t pos = 0;
    // Splits the report at newlines; a final line without one still counts.
    while (pos < report.size()) {
        size_t end = report.find('\n', pos);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(pos, end - pos);
        pos = end + 1;
        // rfind(prefix, 0) == 0 tests for a prefix. Each "> " line overwrites last_started, so it
        // ends as the last case begun.
        if (line.rfind("> ", 0) == 0) last_started = line.substr(2);
        if (line.rfind("! ", 0) == 0) failures.push_back(line.substr(2));
        // Missing names are joined with a leading space each, e.g. " modbus_close protobuf_close".
        if (line.rfind("? ", 0) == 0) missing.append(" ").append(line, 2);
    }
    // Missing exports are printed as a note, not counted as failures.
    if (!missing.empty()) std::cout << "[ SKIPPED  ] not exported yet:" << missing << "\n";
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "the table died of signal " << WTERMSIG(status) << " in " << last_started;
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "last case: " << last_started;
    // Catches a child that stopped before the end of the table without a signal. The string must
    // match the last table entry, so it changes whenever cases are appended.
    EXPECT_EQ(last_started, "array_pressure_touch_buffer_pop_all") << "the table stopped early";
}

TEST(NullHandle, EveryFreeFunctionAcceptsNull) {
    // The test passes if none of these calls faults on null.
    free_motor_status_data(nullptr);
    free_touch_finger_data(nullptr);
    free_touch_finger_item(nullptr);
    free_touch_raw_data(nullptr);
    free_array_pressure_touch_data(nullptr);
    free_force3d_finger_array(nullptr);
    free_force3d_touch_summary(nullptr);
    free_led_info(nullptr);
    free_button_event(nullptr);
    free_turbo_config(nullptr);
    free_device_info(nullptr);
    free_device_config(nullptr);
    free_detected_device_list(nullptr);
    free_zqwl_device_list(nullptr);
    free_socketcan_device_list(nullptr);
}

// Records laid out by the host on the C heap, as the library builds them: the free
// functions release every string they own and skip the ones set to null (the
// leak checker of the sanitizer build sees anything left behind).
char* c_heap_string(const char* s) {
    // strlen + 1 leaves room for the terminator: "SN1" takes 4 bytes. The string sits on the C
    // heap, where the free functions expect it.
    char* out = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(out, s);
    return out;
}

TEST(NullHandle, FreeFunctionsReleaseOwnedStringsAndSkipNullOnes) {
    // calloc zero-fills the record, so every string field not set below stays null.
    auto* info = static_cast<CDeviceInfo*>(std::calloc(1, sizeof(CDeviceInfo)));
    info->serial_number = c_heap_string("SN1");
    // An empty string is still an owned allocation and has to be released.
    info->hardware_version = c_heap_string("");
    free_device_info(info);  // firmware_version left null by the host

    auto* config = static_cast<CDeviceConfig*>(std::calloc(1, sizeof(CDeviceConfig)));
    config->port_name = c_heap_string("/dev/ttyUSB0");
    free_device_config(config);

    auto* detected = static_cast<CDetectedDeviceList*>(std::calloc(1, sizeof(CDetectedDeviceList)));
    // count must match the length of the devices array, so both entries are released.
    detected->count = 2;
    detected->devices = static_cast<CDetectedDevice*>(std::calloc(2, sizeof(CDetectedDevice)));
    detected->devices[0].port_name = c_heap_string("can0");
    detected->devices[1].port_name = c_heap_string("morvane:1");
    // The second entry sets three strings; the first sets only its port name.
    detected->devices[1].serial_number = c_heap_string("SN2");
    detected->devices[1].firmware_version = c_heap_string("2.0.9");
    free_detected_device_list(detected);

    auto* empty = static_cast<CDetectedDeviceList*>(std::calloc(1, sizeof(CDetectedDeviceList)));
    // The free function is also given a list with no devices array and a count of 0.
    free_detected_device_list(empty);  // devices null, count 0

    auto* zqwl = static_cast<CZqwlDeviceList*>(std::calloc(1, sizeof(CZqwlDeviceList)));
    zqwl->count = 1;
    zqwl->devices = static_cast<CZqwlDeviceInfo*>(std::calloc(1, sizeof(CZqwlDeviceInfo)));
    zqwl->devices[0].port_name = c_heap_string("/dev/ttyACM0");
    free_zqwl_device_list(zqwl);

    auto* sockets =
        static_cast<CSocketCanDeviceList*>(std::calloc(1, sizeof(CSocketCanDeviceList)));
    // Two entries, one named and one left null, so the free function meets both.
    sockets->count = 2;
    sockets->devices =
        static_cast<CSocketCanDeviceInfo*>(std::calloc(2, sizeof(CSocketCanDeviceInfo)));
    sockets->devices[0].name = c_heap_string("can0");  // the second name left null
    free_socketcan_device_list(sockets);
}

}  // namespace
