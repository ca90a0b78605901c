/* Opens a hand and shows what the library can do with it.
 *
 *   velmo_example              Modbus RTU: the simulated hand ($VELMO_SIM_HAND) on a pty
 *   velmo_example canfd        CAN FD through this program's CAN callbacks, bridged to the
 *   velmo_example can20        simulated hand's CAN bus (CAN 2.0 for can20)
 *   velmo_example PORT BAUD    Modbus RTU: a real hand on PORT at BAUD bit/s, slave 1
 *   velmo_example --auto [PORT]  find the hand first (auto_detect_device), then open it with the
 *                              rate and slave id found: on PORT, else on the simulated hand
 *                              ($VELMO_SIM_HAND, at 1 Mbit/s with slave id 0x7F), else on every
 *                              USB serial adapter
 *   velmo_example --socketcan IFACE canfd|can20
 *                              a real hand on a SocketCAN interface (CAN FD: master id 1)
 *   velmo_example --detected PORT_NAME canfd|can20
 *                              a real hand opened from a detected-device record, slave 1 at
 *                              1 Mbit/s (CAN FD data 5 Mbit/s): PORT_NAME "morvane:0" is channel
 *                              0 of the USB CAN FD adapter, a CAN interface name SocketCAN
 *   velmo_example touch TYPE [canfd|can20]
 *                              the tactile sensors of a simulated hand of hardware type TYPE
 *                              (2, 4, 11 to 14; can20 for 4): enable and calibrate them, then
 *                              show two samples
 *   velmo_example --detect [--all] [--port P] [--protocol N]
 *                              find hands (velmo_auto_detect: protocol 0 any link, 1 Modbus,
 *                              2 CAN 2.0, 3 CAN FD, 5 protobuf; --all goes on after the first
 *                              link kind with hands; --port limits the search to one link), print
 *                              the records and open the first with init_from_detected
 *   velmo_example --zqwl PORT canfd|can20 [ARB [DATA]]
 *                              a real hand behind a ZQWL USB-to-CAN adapter on serial PORT, at
 *                              ARB (default 1000000) and, for CAN FD, DATA (default 5000000)
 *                              bit/s; without PORT, the simulated adapter ($VELMO_SIM_HAND --zqwl)
 *   velmo_example protobuf [PORT SLAVE [BAUD]]
 *                              a first-generation hand on the protobuf serial link: slave SLAVE
 *                              (0 to 247) on PORT at BAUD (default 115200) bit/s; without PORT,
 *                              the simulated hand ($VELMO_SIM_HAND --protobuf, slave 10)
 *   velmo_example --ethercat MASTER POSITION
 *                              a hand on an EtherCAT bus: master MASTER of the IgH master, the
 *                              slave at POSITION (also its slave id): reserve, SDO set-up, a 1 ms
 *                              process-data loop, a move, the status and device information.
 *                              Without hardware, on the simulated master library of the tests:
 *                              VELMO_ETHERCAT_LIBRARY=build-demo/tests/libvelmo_ecrt_sim.so
 *                              velmo_example --ethercat 0 0
 *
 * With --collect added to any of these, a background collector then samples the motor status
 * at 100 Hz for a second while the program drains its buffer every 100 ms.
 *
 * With --upgrade FILE the hand's firmware is replaced instead, every upgrade callback printed.
 * Without PORT (alone, or with canfd or can20) the simulated hand takes the upgrade: it serves a
 * bootloader ($VELMO_SIM_HAND --bootloader), so states and progress run to Completed.
 * First-generation hands: PORT BAUD reaches a Modbus hand (hardware type 1 or 2: holding 900,
 * then --wait SECONDS for the hand to restart, default 5); add --protobuf [SLAVE] for a hand on
 * the protobuf link (protobuf_open, slave 10 unless given; the port is re-opened as soon as it
 * is back, up to max(5 x SECONDS, 15) tries).
 */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qz_velmo_sdk.h"

static int g_to_sim = -1, g_from_sim = -1; /* the simulated CAN bus, in CAN mode */

/* The simulator as this build made it (the build passes its path; empty without the tests). */
#ifndef VELMO_SIM_HAND_BUILT
#define VELMO_SIM_HAND_BUILT ""
#endif

/* Every simulated mode starts the simulator VELMO_SIM_HAND names: says so, with the value to set. */
static void explain_sim_hand(const char* lead) {
    const char* sim = getenv("VELMO_SIM_HAND");
    const char* built = VELMO_SIM_HAND_BUILT;
    if (sim == NULL)
        fprintf(stderr, "%s: VELMO_SIM_HAND must name the simulator velmo_sim_hand", lead);
    else
        fprintf(stderr, "%s with VELMO_SIM_HAND=%s", lead, sim);
    if (*built != '\0')
        fprintf(stderr, "; the one built here: VELMO_SIM_HAND=%s\n", built);
    else
        fprintf(stderr, "; build it with the tests (target velmo_sim_hand) and set VELMO_SIM_HAND "
                        "to its path\n");
}

/* Starts the simulated hand. Serial mode (can_bus NULL): its first output line is the pty it
 * serves. CAN mode: its first line names the bus, then frames travel over its stdin and stdout. */
static pid_t start_simulated_hand(const char* can_bus, const char* hand_arg, char* first_line,
                                  size_t size);

/* Serial mode with the hands behind a simulated ZQWL adapter: its first line is the pty. */
static const char* g_sim_zqwl = NULL;
/* Serial mode with a first-generation hand on the protobuf link: its first line is the pty. */
static int g_sim_protobuf = 0;
/* --upgrade without a port: the simulated hand is one that takes an upgrade (--bootloader). */
static int g_sim_bootloader = 0;

static pid_t start_simulated_hand(const char* can_bus, const char* hand_arg, char* first_line,
                                  size_t size) {
    const char* sim = getenv("VELMO_SIM_HAND");
    int out[2], in[2];
    if (sim == NULL || pipe(out) != 0 || pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        close(out[0]), close(out[1]), close(in[0]), close(in[1]);
        const char* hand_flag = hand_arg != NULL ? "--hand" : NULL;
        if (g_sim_bootloader && can_bus != NULL)
            execl(sim, sim, "--bootloader", "--can-stdio", can_bus, (char*)NULL);
        else if (g_sim_bootloader)
            execl(sim, sim, "--bootloader", "--ignore-stdin", (char*)NULL);
        else if (g_sim_zqwl != NULL)
            execl(sim, sim, "--ignore-stdin", "--zqwl", g_sim_zqwl, (char*)NULL);
        else if (g_sim_protobuf)
            execl(sim, sim, "--ignore-stdin", "--protobuf", (char*)NULL);
        else if (can_bus != NULL)
            execl(sim, sim, "--can-stdio", can_bus, hand_flag, hand_arg, (char*)NULL);
        else if (hand_arg != NULL && strcmp(hand_arg, "auto") == 0) /* for auto-detect to find */
            execl(sim, sim, "--ignore-stdin", "--hand", "0x7F:10", "--rate", "1000000",
                  (char*)NULL);
        else
            execl(sim, sim, "--ignore-stdin", hand_flag, hand_arg, (char*)NULL);
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    /* Read the first line byte by byte: in CAN mode binary frames follow it on the pipe. */
    size_t n = 0;
    char c = 0;
    while (pid > 0 && n + 1 < size && read(out[0], &c, 1) == 1 && c != '\n') first_line[n++] = c;
    first_line[n] = '\0';
    if (pid < 0 || c != '\n') {
        if (pid > 0) kill(pid, SIGTERM);
        return -1;
    }
    g_from_sim = out[0];
    g_to_sim = in[1];
    return pid;
}

static int read_all(int fd, uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return -1;
        buf += got, n -= (size_t)got;
    }
    return 0;
}

/* The host's CAN transmit callback: one record (slave, id, length, payload) to the bus. */
static int can_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
    uint8_t head[6] = {slave_id,
                       (uint8_t)can_id,
                       (uint8_t)(can_id >> 8),
                       (uint8_t)(can_id >> 16),
                       (uint8_t)(can_id >> 24),
                       (uint8_t)len};
    if (len > 255 || write(g_to_sim, head, 6) != 6) return -1;
    return write(g_to_sim, data, len) == (ssize_t)len ? 0 : -1;
}

/* One frame of the bus into out_data + *out_len, or nothing after timeout_ms: 1, 0 or -1. */
static int next_frame(int timeout_ms, uint32_t* out_can_id, uint8_t* out_data, size_t* out_len) {
    struct pollfd p = {g_from_sim, POLLIN, 0};
    uint8_t head[6];
    if (poll(&p, 1, timeout_ms) <= 0) return 0; /* nothing arrived */
    if (read_all(g_from_sim, head, 6) != 0 || *out_len + head[5] > VELMO_CAN_RX_BUFFER_SIZE ||
        read_all(g_from_sim, out_data + *out_len, head[5]) != 0)
        return -1;
    *out_can_id = head[1] | head[2] << 8 | head[3] << 16 | (uint32_t)head[4] << 24;
    *out_len += head[5];
    return 1;
}

/* The host's CAN receive callback: the next frame of the bus, or nothing after 100 ms. With
 * flag 0 the library awaits a run of frames (a touch reply): the frames that follow the first
 * one closely are joined to it. */
static int can_rx(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag, uint32_t* out_can_id,
                  uint8_t* out_data, size_t* out_len) {
    (void)slave_id, (void)expected_can_id;
    *out_len = 0;
    int got = next_frame(100, out_can_id, out_data, out_len);
    while (got == 1 && flag == 0) {
        uint32_t next_id = 0;
        got = next_frame(20, &next_id, out_data, out_len);
    }
    return got < 0 ? -1 : 0;
}

static void show_motor_status_registers(DeviceHandler* hand, uint8_t slave) {
    uint16_t regs[24];
    if (velmo_read_input_registers(hand, slave, 2000, 24, regs) != 0) {
        printf("motor status registers: read failed\n");
        return;
    }
    printf("motor status registers 2000..2023:");
    for (int i = 0; i < 24; ++i) printf(" %u", regs[i]);
    printf("\n");
}

static void show_motor_status(DeviceHandler* hand, uint8_t slave, const char* when) {
    CMotorStatusData* status = velmo_get_motor_status(hand, slave);
    if (status == NULL) {
        printf("motor status %s: read failed\n", when);
        return;
    }
    printf("motor status %s:\n", when);
    printf("  positions:");
    for (int i = 0; i < 6; ++i) printf(" %5u", status->positions[i]);
    printf("\n  speeds:   ");
    for (int i = 0; i < 6; ++i) printf(" %5d", status->speeds[i]);
    printf("\n  currents: ");
    for (int i = 0; i < 6; ++i) printf(" %5d", status->currents[i]);
    printf("\n  states:   ");
    for (int i = 0; i < 6; ++i) printf(" %5u", status->states[i]);
    printf("\n");
    free_motor_status_data(status);
}

/* Finds the hand on `port` (NULL: every USB serial adapter); fills in where it answered. */
static int find_hand(const char* port, char* found_port, size_t size, uint32_t* baud,
                     uint8_t* slave) {
    printf("searching for a hand on %s ...\n", port ? port : "every USB serial adapter");
    CDeviceConfig* config = auto_detect_device(port, true);
    if (config == NULL) return -1;
    printf("found: protocol %u, port %s, baud rate %u, slave id %u\n", config->protocol,
           config->port_name, config->baudrate, config->slave_id);
    int ok = config->protocol == VELMO_PROTOCOL_MODBUS ? 0 : -1; /* this example speaks Modbus */
    snprintf(found_port, size, "%s", config->port_name);
    *baud = config->baudrate;
    *slave = config->slave_id;
    free_device_config(config);
    return ok;
}

/* A basic collector at 100 Hz for one second; the buffer is drained every 100 ms. */
static void collect_for_a_second(DeviceHandler* hand, uint8_t slave) {
    enum { kDrains = 10, kMaxSamples = 1000 };
    MotorBuffer* buffer = motor_buffer_new(kMaxSamples);
    DataCollector* collector = data_collector_new_basic(hand, buffer, slave, 100, 0);
    static CMotorStatusData samples[kMaxSamples];
    size_t total = 0;
    if (buffer == NULL || collector == NULL || data_collector_start(collector) != 0) {
        printf("collector: cannot start\n");
    } else {
        for (int i = 0; i < kDrains; ++i) {
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, NULL);
            size_t n = 0;
            if (motor_buffer_pop_all(buffer, samples, kMaxSamples, &n) != 0) n = 0;
            total += n;
            printf("drain %2d: %3zu samples", i + 1, n);
            if (n > 0) {
                printf(", last positions:");
                for (int f = 0; f < 6; ++f) printf(" %5u", samples[n - 1].positions[f]);
            }
            printf("\n");
        }
        data_collector_stop(collector);
        data_collector_wait(collector);
    }
    printf("collected %zu samples in one second\n", total);
    data_collector_free(collector);
    motor_buffer_free(buffer);
}

static void run_motion(DeviceHandler* hand, uint8_t protocol, uint8_t slave) {
    if (protocol == VELMO_PROTOCOL_MODBUS) show_motor_status_registers(hand, slave);

    /* New positions for the six fingers, thumb first. The command returns at once; the status
     * read that follows on the same handle runs after it. */
    const uint16_t grip[6] = {500, 500, 600, 700, 800, 900};
    show_motor_status(hand, slave, "before");
    velmo_set_finger_positions(hand, slave, grip, 6);
    show_motor_status(hand, slave, "after velmo_set_finger_positions");
}

static void show_touch_item(const char* name, const CTouchFingerItem* f) {
    printf("  %-6s normal %5u %5u %5u  tangential %5u %5u %5u  direction %5u %5u %5u\n", name,
           f->normal_force[0], f->normal_force[1], f->normal_force[2], f->tangential_force[0],
           f->tangential_force[1], f->tangential_force[2], f->tangential_direction[0],
           f->tangential_direction[1], f->tangential_direction[2]);
    printf("         proximity %10u %10u %10u  status 0x%04X\n", f->proximity[0], f->proximity[1],
           f->proximity[2], f->status);
}

/* One sample of the hand's tactile sensors, by their kind. */
static void show_touch_sample(DeviceHandler* hand, uint8_t slave, uint8_t type, int n) {
    static const char* const fingers[5] = {"thumb", "index", "middle", "ring", "pinky"};
    printf("touch sample %d:\n", n);
    switch (velmo_get_touch_sensor_type(type)) {
        case VELMO_TOUCH_SENSOR_FORCE3D: {
            CForce3dTouchSummary* s = velmo_get_force3d_touch_summary(hand, slave);
            CForce3dFingerArray* a = velmo_get_force3d_finger_array(hand, slave, 0);
            if (s == NULL || a == NULL) printf("  force-3D read failed\n");
            for (int i = 0; s != NULL && i < 4; ++i)
                printf("  summary %d: %3u %3u %5u\n", i, s->fingers[i].high, s->fingers[i].low,
                       s->fingers[i].value);
            if (a != NULL) {
                printf("  finger 0, %u points:", a->count);
                for (int i = 0; i < 6 && i < a->count; ++i)
                    printf(" (%u %u %u)", a->points[i].high, a->points[i].low, a->points[i].value);
                printf(" ...\n");
            }
            free_force3d_touch_summary(s);
            free_force3d_finger_array(a);
            return;
        }
        case VELMO_TOUCH_SENSOR_ARRAY_PRESSURE: {
            CArrayPressureTouchData* d = velmo_get_array_pressure_touch_data(hand, slave);
            if (d == NULL) {
                printf("  array-pressure read failed\n");
                return;
            }
            printf("  status %u, flag %u, %u values:", d->status, d->flag, d->count);
            for (int i = 0; i < d->count; ++i)
                printf("%s%5u", i % 5 == 0 ? "\n   " : "", d->values[i]);
            printf("\n");
            free_array_pressure_touch_data(d);
            return;
        }
        default: {
            CTouchFingerData* d = velmo_get_touch_status(hand, slave);
            if (d == NULL) {
                printf("  touch status read failed\n");
                return;
            }
            for (int i = 0; i < 5; ++i) show_touch_item(fingers[i], &d->items[i]);
            free_touch_finger_data(d);
            return;
        }
    }
}

static void show_touch(DeviceHandler* hand, uint8_t slave, uint8_t type) {
    velmo_set_hardware_type(hand, slave, type);
    printf("touch sensor type: %u\n", velmo_get_touch_sensor_type(type));
    printf("velmo_enable_touch_sensor_with_status: %d\n",
           velmo_enable_touch_sensor_with_status(hand, slave, 0x1F));
    printf("velmo_calibrate_touch_sensor_with_status: %d\n",
           velmo_calibrate_touch_sensor_with_status(hand, slave, 0x1F));
    show_touch_sample(hand, slave, type, 1);
    show_touch_sample(hand, slave, type, 2);
}

static void show_device_info(DeviceHandler* hand, uint8_t slave) {
    CDeviceInfo* info = velmo_get_device_info(hand, slave);
    if (info == NULL) {
        printf("device information: read failed\n");
        return;
    }
    printf("device information: serial %s, firmware %s, hardware type %u, SKU %u, %s hand\n",
           info->serial_number, info->firmware_version, info->hardware_type, info->sku_type,
           info->hand_type == 1 ? "right" : "left");
    free_device_info(info);
}

/* A first-generation hand on the protobuf link: what it is, its supply, its fingers before and
 * after a move. The other settings have no protobuf form (their getters give their error
 * result), so they are not shown. */
static void protobuf_tour(DeviceHandler* hand, uint8_t slave) {
    show_device_info(hand, slave);
    printf("voltage: %u mV, force level %u\n", velmo_get_voltage(hand, slave),
           velmo_get_force_level(hand, slave));
    run_motion(hand, VELMO_PROTOCOL_PROTOBUF, slave);
}

/* A few settings; the register-only ones read 0 on a CAN 2.0 link. */
static void show_settings(DeviceHandler* hand, uint8_t slave) {
    printf(
        "settings: LED %s, buzzer %s, unit mode %u, thumb aux lock current %u, "
        "RS-485 %u bit/s, CAN FD %u kbit/s\n",
        get_led_enabled(hand, slave) ? "on" : "off", get_buzzer_enabled(hand, slave) ? "on" : "off",
        velmo_get_finger_unit_mode(hand, slave), velmo_get_thumb_aux_lock_current(hand, slave),
        velmo_get_rs485_baudrate(hand, slave), velmo_get_canfd_baudrate(hand, slave));
}

/* The turbo pair: set, then read back (the read runs after the queued setter). */
static void set_and_show_turbo(DeviceHandler* hand, uint8_t slave) {
    velmo_set_turbo_config(hand, slave, 1200, 250);
    CTurboConfig* turbo = velmo_get_turbo_config(hand, slave);
    if (turbo == NULL) {
        printf("turbo config: read failed\n");
        return;
    }
    printf("turbo config after velmo_set_turbo_config(1200, 250): interval %u, duration %u\n",
           turbo->interval, turbo->duration);
    free_turbo_config(turbo);
}

/* --upgrade FILE: every upgrade callback is printed; the last state is kept. */
static volatile int g_dfu_state = 0;

static void print_dfu_state(uint8_t slave_id, uint8_t state) {
    printf("dfu state: slave %u, state %u\n", slave_id, state);
    g_dfu_state = state;
}

static void print_dfu_progress(uint8_t slave_id, float progress) {
    printf("dfu progress: slave %u, %.3f\n", slave_id, progress);
}

/* On a real second-generation hand set VELMO_DFU_GUARD_CODE to its maker's value first. The
 * device information comes first: it stores the hand's hardware type, which picks the upgrade
 * (a fresh modbus_open assumes a second-generation hand). */
static void upgrade(DeviceHandler* hand, uint8_t slave, const char* file, uint64_t wait_seconds) {
    CDeviceInfo* info = velmo_get_device_info(hand, slave);
    if (info != NULL) {
        printf("hardware type: %u, firmware: %s\n", info->hardware_type, info->firmware_version);
        free_device_info(info);
    }
    set_dfu_state_callback(print_dfu_state);
    set_dfu_progress_callback(print_dfu_progress);
    start_dfu(hand, slave, file, wait_seconds);
    /* Over Modbus RTU the upgrade goes on after start_dfu returns. */
    const struct timespec tenth = {0, 100 * 1000 * 1000};
    for (int i = 0; i < 6000 && (g_dfu_state == 1 || g_dfu_state == 2 || g_dfu_state == 3); ++i)
        nanosleep(&tenth, NULL);
    if (g_dfu_state != 4 && g_dfu_state != 5) stop_dfu(slave);
    set_dfu_state_callback(NULL);
    set_dfu_progress_callback(NULL);
}

/* A hand on an EtherCAT bus: reserve the master, SDO set-up, a 1 ms process-data loop, motion,
 * status and device information, stop. Set VELMO_EC_VENDOR_ID and VELMO_EC_PRODUCT_CODE to the
 * hand's identity first. Without SDO information (the run-time-loaded master library) the device
 * information is reported as not available; the loop, motion and status work. */
static int run_ethercat(uint8_t master_index, uint16_t position) {
    init_logging(VELMO_LOG_LEVEL_INFO);
    DeviceHandler* hand = init_device_handler(VELMO_PROTOCOL_ETHERCAT, master_index);
    if (hand == NULL) {
        fprintf(stderr, "cannot open EtherCAT master %u\n", master_index);
        return 1;
    }
    uint8_t slave = (uint8_t)position;
    ethercat_reserve_master(hand);
    ethercat_setup_sdo(hand, position);
    ethercat_start_loop(hand, &position, 1, 0, 1000000, 0, 0, 0);

    const uint16_t positions[6] = {300, 300, 300, 300, 300, 300};
    const uint16_t durations[6] = {500, 500, 500, 500, 500, 500};
    velmo_set_finger_positions_and_durations(hand, slave, positions, durations, 6);
    const struct timespec settle = {0, 600 * 1000 * 1000};
    nanosleep(&settle, NULL);
    CMotorStatusData* status = velmo_get_motor_status(hand, slave);
    if (status != NULL) {
        printf("positions: %u %u %u %u %u %u\n", status->positions[0], status->positions[1],
               status->positions[2], status->positions[3], status->positions[4],
               status->positions[5]);
        free_motor_status_data(status);
    } else {
        printf("motor status: not available (is the slave in OP?)\n");
    }
    CDeviceInfo* info = velmo_get_device_info(hand, slave);
    if (info != NULL) {
        printf("serial number: %s, firmware: %s\n", info->serial_number, info->firmware_version);
        free_device_info(info);
    } else {
        printf("device information: not supported on this master\n");
    }
    ethercat_stop_loop(hand);
    close_device_handler(hand, VELMO_PROTOCOL_ETHERCAT);
    return 0;
}

/* Finds hands with velmo_auto_detect, prints the records, opens the first and reads its
 * motor status. */
static int run_detect(int argc, char** argv) {
    bool scan_all = false;
    const char* port = NULL;
    uint8_t protocol = VELMO_PROTOCOL_AUTO;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--all") == 0)
            scan_all = true;
        else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (strcmp(argv[i], "--protocol") == 0 && i + 1 < argc)
            protocol = (uint8_t)strtoul(argv[++i], NULL, 10);
        else {
            fprintf(stderr, "usage: %s --detect [--all] [--port P] [--protocol N]\n", argv[0]);
            return 2;
        }
    }
    init_logging(VELMO_LOG_LEVEL_INFO);
    printf("detecting hands (protocol %u, port %s%s) ...\n", protocol, port ? port : "any",
           scan_all ? ", all link kinds" : "");
    CDetectedDeviceList* list = velmo_auto_detect(scan_all, port, protocol);
    if (list == NULL || list->count == 0) {
        printf("no hand found\n");
        free_detected_device_list(list);
        return 1;
    }
    for (size_t i = 0; i < list->count; ++i) {
        const CDetectedDevice* d = &list->devices[i];
        printf(
            "found: protocol %u, port %s, slave id %u, baud rate %u, data rate %u, hardware "
            "type %u, sku %u, serial number %s, firmware %s\n",
            d->protocol, d->port_name, d->slave_id, d->baudrate, d->data_baudrate, d->hardware_type,
            d->sku_type, d->serial_number ? d->serial_number : "-",
            d->firmware_version ? d->firmware_version : "-");
    }
    const CDetectedDevice* first = &list->devices[0];
    DeviceHandler* hand = init_from_detected(first);
    int rc = 1;
    if (hand != NULL) {
        printf("opened %s\n", first->port_name);
        show_motor_status(hand, first->slave_id, "of the first hand found");
        close_device_handler(hand, first->protocol);
        rc = 0;
    } else {
        printf("cannot open %s\n", first->port_name);
    }
    free_detected_device_list(list);
    return rc;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--detect") == 0) return run_detect(argc, argv);
    if (argc == 4 && strcmp(argv[1], "--ethercat") == 0)
        return run_ethercat((uint8_t)atoi(argv[2]), (uint16_t)atoi(argv[3]));
    /* --collect and --upgrade FILE may stand anywhere; the other arguments keep their places. */
    int collect = 0, kept = 1, protobuf_slave = -1;
    const char* upgrade_file = NULL;
    uint64_t wait_seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--collect") == 0)
            collect = 1;
        else if (strcmp(argv[i], "--upgrade") == 0 && i + 1 < argc)
            upgrade_file = argv[++i];
        else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc)
            wait_seconds = strtoull(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--protobuf") == 0)
            protobuf_slave = (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9')
                                 ? atoi(argv[++i])
                                 : 10;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    /* Without a port (argc 1, or canfd|can20 alone) the simulated hand is upgraded. */
    g_sim_bootloader =
        upgrade_file != NULL && (argc == 1 || (argc == 2 && (strcmp(argv[1], "canfd") == 0 ||
                                                             strcmp(argv[1], "can20") == 0)));

    char port[256];
    uint32_t baud = 115200;
    uint8_t slave = 1;
    const char* can_bus = NULL;
    char hand_arg[32];
    int touch_type = -1;
    const char* socketcan = NULL; /* interface of a real hand on SocketCAN */
    const char* zqwl = NULL;      /* serial port of a ZQWL adapter */
    uint32_t zqwl_arb = 1000000, zqwl_data = 5000000;
    const char* detected = NULL; /* port name of a detected-device record */
    int protobuf = 0;            /* a first-generation hand on the protobuf link */
    pid_t sim = -1;
    int auto_mode = argc >= 2 && strcmp(argv[1], "--auto") == 0;
    const char* search_port = NULL;
    if (auto_mode) {
        if (argc >= 3)
            search_port = argv[2];
        else if (getenv("VELMO_SIM_HAND") != NULL) {
            if ((sim = start_simulated_hand(NULL, "auto", port, sizeof port)) < 0) {
                explain_sim_hand("cannot start the simulated hand");
                return 1;
            }
            search_port = port;
        }
    } else if (argc == 4 && strcmp(argv[1], "--socketcan") == 0 &&
               (strcmp(argv[3], "canfd") == 0 || strcmp(argv[3], "can20") == 0)) {
        socketcan = argv[2];
        can_bus = argv[3];
    } else if (argc == 4 && strcmp(argv[1], "--detected") == 0 &&
               (strcmp(argv[3], "canfd") == 0 || strcmp(argv[3], "can20") == 0)) {
        detected = argv[2];
        can_bus = argv[3];
    } else if (argc >= 3 && strcmp(argv[1], "touch") == 0) {
        touch_type = atoi(argv[2]);
        if (argc >= 4 && (strcmp(argv[3], "canfd") == 0 || strcmp(argv[3], "can20") == 0))
            can_bus = argv[3];
        snprintf(hand_arg, sizeof hand_arg, "1:%d", touch_type);
        if ((sim = start_simulated_hand(can_bus, hand_arg, port, sizeof port)) < 0) {
            explain_sim_hand("cannot start the simulated hand");
            return 1;
        }
    } else if (argc >= 3 && strcmp(argv[1], "--zqwl") == 0) {
        int first = 2; /* the bus argument: after PORT, or right after --zqwl for the simulation */
        if (strcmp(argv[2], "canfd") != 0 && strcmp(argv[2], "can20") != 0) first = 3;
        if (first >= argc ||
            (strcmp(argv[first], "canfd") != 0 && strcmp(argv[first], "can20") != 0)) {
            fprintf(stderr, "usage: %s --zqwl [PORT] canfd|can20 [ARB [DATA]]\n", argv[0]);
            return 2;
        }
        can_bus = argv[first];
        if (first + 1 < argc) zqwl_arb = (uint32_t)strtoul(argv[first + 1], NULL, 10);
        if (first + 2 < argc) zqwl_data = (uint32_t)strtoul(argv[first + 2], NULL, 10);
        if (first == 3) {
            snprintf(port, sizeof port, "%s", argv[2]);
        } else {
            g_sim_zqwl = can_bus;
            if ((sim = start_simulated_hand(NULL, NULL, port, sizeof port)) < 0) {
                explain_sim_hand("cannot start the simulated adapter");
                return 1;
            }
        }
        zqwl = port;
    } else if (argc >= 2 && strcmp(argv[1], "protobuf") == 0) {
        protobuf = 1;
        slave = 10;
        baud = 0; /* the link's default, 115200 bit/s */
        if (argc >= 4) {
            snprintf(port, sizeof port, "%s", argv[2]);
            slave = (uint8_t)strtoul(argv[3], NULL, 10);
            if (argc >= 5) baud = (uint32_t)strtoul(argv[4], NULL, 10);
        } else if (argc == 2) {
            g_sim_protobuf = 1;
            if ((sim = start_simulated_hand(NULL, NULL, port, sizeof port)) < 0) {
                explain_sim_hand("cannot start the simulated hand");
                return 1;
            }
        } else {
            fprintf(stderr, "usage: %s protobuf [PORT SLAVE [BAUD]]\n", argv[0]);
            return 2;
        }
    } else if (argc >= 3) {
        snprintf(port, sizeof port, "%s", argv[1]);
        baud = (uint32_t)strtoul(argv[2], NULL, 10);
    } else {
        if (argc == 2 && (strcmp(argv[1], "canfd") == 0 || strcmp(argv[1], "can20") == 0))
            can_bus = argv[1];
        if ((sim = start_simulated_hand(can_bus, NULL, port, sizeof port)) < 0) {
            explain_sim_hand("cannot start the simulated hand");
            return 1;
        }
    }

    init_logging(VELMO_LOG_LEVEL_INFO);
    DeviceHandler* hand;
    uint8_t protocol;
    if (auto_mode && find_hand(search_port, port, sizeof port, &baud, &slave) != 0) {
        fprintf(stderr, "no Modbus hand found\n");
        if (search_port == NULL) /* the real adapters were searched: the simulator was not set */
            explain_sim_hand("to search the simulated hand instead");
        if (sim > 0) kill(sim, SIGTERM);
        return 1;
    }
    if (protobuf) {
        protocol = VELMO_PROTOCOL_PROTOBUF;
        hand = protobuf_open(port, slave, baud);
    } else if (detected != NULL) {
        /* The record names the link; opening it makes its adapter the CAN back end. */
        int canfd = strcmp(can_bus, "canfd") == 0;
        CDetectedDevice record = {0};
        record.protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        record.port_name = (char*)detected;
        record.slave_id = slave;
        record.baudrate = 1000000;
        record.data_baudrate = canfd ? 5000000 : 0;
        record.sku_type = 1;
        protocol = record.protocol;
        hand = init_from_detected(&record);
    } else if (socketcan != NULL) {
        /* The SocketCAN interface carries every CAN frame of every handle from now on. */
        int canfd = strcmp(can_bus, "canfd") == 0;
        int32_t opened = canfd ? init_socketcan_canfd(socketcan) : init_socketcan_can(socketcan);
        if (opened != 0) {
            fprintf(stderr, "cannot open SocketCAN interface %s\n", socketcan);
            return 1;
        }
        protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        hand = init_device_handler(protocol, canfd ? 1 : 0);
    } else if (zqwl != NULL) {
        /* The adapter carries every CAN frame of every handle from now on. */
        int canfd = strcmp(can_bus, "canfd") == 0;
        int32_t opened =
            canfd ? init_zqwl_canfd(zqwl, zqwl_arb, zqwl_data) : init_zqwl_can(zqwl, zqwl_arb);
        if (opened != 0) {
            fprintf(stderr, "cannot open the ZQWL adapter on %s\n", zqwl);
            if (sim > 0) kill(sim, SIGTERM);
            return 1;
        }
        protocol = canfd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        hand = init_device_handler(protocol, canfd ? 1 : 0);
    } else if (can_bus != NULL) {
        /* No serial port: CAN frames leave and arrive through the host's callbacks. */
        set_can_tx_callback(can_tx);
        set_can_rx_callback(can_rx);
        protocol = strcmp(can_bus, "canfd") == 0 ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        hand = init_device_handler_can(protocol, 1, 1000000, 5000000);
    } else if (protobuf_slave >= 0) {
        protocol = VELMO_PROTOCOL_PROTOBUF;
        slave = (uint8_t)protobuf_slave;
        hand = protobuf_open(port, slave, baud);
    } else {
        protocol = VELMO_PROTOCOL_MODBUS;
        hand = modbus_open(port, baud);
    }
    if (hand == NULL) {
        fprintf(stderr, "cannot open the hand\n");
        if (sim > 0) kill(sim, SIGTERM);
        return 1;
    }
    char* name = velmo_get_port_name(hand);
    printf("port: %s, baud rate: %u, protocol: %u, CAN rates: %u/%u\n", name ? name : "(none)",
           velmo_get_baudrate(hand), velmo_get_protocol_type(hand),
           velmo_get_can_arb_baudrate(hand), velmo_get_can_data_baudrate(hand));
    free(name);

    if (upgrade_file != NULL) {
        upgrade(hand, slave, upgrade_file, wait_seconds);
    } else if (touch_type >= 0) {
        show_touch(hand, slave, (uint8_t)touch_type);
    } else if (protobuf) {
        protobuf_tour(hand, slave);
        if (collect) collect_for_a_second(hand, slave);
    } else {
        show_device_info(hand, slave);
        show_settings(hand, slave);
        set_and_show_turbo(hand, slave);
        run_motion(hand, protocol, slave);
        if (collect) collect_for_a_second(hand, slave);
    }

    close_device_handler(hand, protocol);
    if (sim > 0) {
        if (g_to_sim >= 0) close(g_to_sim); /* ends the CAN bridge */
        kill(sim, SIGTERM);
        waitpid(sim, NULL, 0);
    }
    return 0;
}
