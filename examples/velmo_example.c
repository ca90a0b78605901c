/* Opens a hand and shows what the library can do with it.
 *
 *   velmo_example              Modbus RTU: the simulated hand ($VELMO_SIM_HAND) on a pty
 *   velmo_example canfd        CAN FD through this program's CAN callbacks, bridged to the
 *   velmo_example can20        simulated hand's CAN bus (CAN 2.0 for can20)
 *   velmo_example PORT BAUD    Modbus RTU: a real hand on PORT at BAUD bit/s, slave 1
 */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qz_velmo_sdk.h"

static int g_to_sim = -1, g_from_sim = -1; /* the simulated CAN bus, in CAN mode */

/* Starts the simulated hand. Serial mode (can_bus NULL): its first output line is the pty it
 * serves. CAN mode: its first line names the bus, then frames travel over its stdin and stdout. */
static pid_t start_simulated_hand(const char* can_bus, char* first_line, size_t size) {
    const char* sim = getenv("VELMO_SIM_HAND");
    int out[2], in[2];
    if (sim == NULL || pipe(out) != 0 || pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        close(out[0]), close(out[1]), close(in[0]), close(in[1]);
        if (can_bus != NULL)
            execl(sim, sim, "--can-stdio", can_bus, (char*)NULL);
        else
            execl(sim, sim, "--ignore-stdin", (char*)NULL);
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

/* The host's CAN receive callback: the next frame of the bus, or nothing after 100 ms. With flag 0
 * (a multi-frame reply) the frames that follow within 20 ms are joined to the first. */
static int can_rx(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag, uint32_t* out_can_id,
                  uint8_t* out_data, size_t* out_len) {
    (void)slave_id, (void)expected_can_id;
    struct pollfd p = {g_from_sim, POLLIN, 0};
    uint8_t head[6];
    int wait_ms = 100;
    *out_len = 0;
    while (poll(&p, 1, wait_ms) > 0) {
        if (read_all(g_from_sim, head, 6) != 0) return -1;
        if (*out_len + head[5] > VELMO_CAN_RX_BUFFER_SIZE) return -1;
        if (read_all(g_from_sim, out_data + *out_len, head[5]) != 0) return -1;
        *out_can_id = head[1] | head[2] << 8 | head[3] << 16 | (uint32_t)head[4] << 24;
        *out_len += head[5];
        if (flag != 0) break;
        wait_ms = 20;
    }
    return 0;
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

int main(int argc, char** argv) {
    char port[256];
    uint32_t baud = 115200;
    const char* can_bus = NULL;
    pid_t sim = -1;
    if (argc >= 3) {
        snprintf(port, sizeof port, "%s", argv[1]);
        baud = (uint32_t)strtoul(argv[2], NULL, 10);
    } else {
        if (argc == 2 && (strcmp(argv[1], "canfd") == 0 || strcmp(argv[1], "can20") == 0))
            can_bus = argv[1];
        if ((sim = start_simulated_hand(can_bus, port, sizeof port)) < 0) {
            fprintf(stderr, "cannot start the simulated hand (set VELMO_SIM_HAND)\n");
            return 1;
        }
    }

    init_logging(VELMO_LOG_LEVEL_INFO);
    DeviceHandler* hand;
    uint8_t protocol;
    if (can_bus != NULL) {
        /* No serial port: CAN frames leave and arrive through the host's callbacks. */
        set_can_tx_callback(can_tx);
        set_can_rx_callback(can_rx);
        protocol = strcmp(can_bus, "canfd") == 0 ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
        hand = init_device_handler_can(protocol, 1, 1000000, 5000000);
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

    show_device_info(hand, 1);
    show_settings(hand, 1);
    set_and_show_turbo(hand, 1);
    if (protocol == VELMO_PROTOCOL_MODBUS) show_motor_status_registers(hand, 1);

    /* New positions for the six fingers, thumb first. The command returns at once; the status
     * read that follows on the same handle runs after it. */
    const uint16_t grip[6] = {500, 500, 600, 700, 800, 900};
    show_motor_status(hand, 1, "before");
    velmo_set_finger_positions(hand, 1, grip, 6);
    show_motor_status(hand, 1, "after velmo_set_finger_positions");

    close_device_handler(hand, protocol);
    if (sim > 0) {
        if (g_to_sim >= 0) close(g_to_sim); /* ends the CAN bridge */
        kill(sim, SIGTERM);
        waitpid(sim, NULL, 0);
    }
    return 0;
}
