/* Opens a hand over Modbus RTU and shows what the library can do with it.
 *
 *   velmo_example              starts the simulated hand ($VELMO_SIM_HAND) on a pty
 *   velmo_example PORT BAUD    uses a real hand on PORT at BAUD bit/s, slave 1
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qz_velmo_sdk.h"

/* Starts the simulated hand; its first output line is the pty it serves. */
static pid_t start_simulated_hand(char* port, size_t port_size) {
    const char* sim = getenv("VELMO_SIM_HAND");
    int out[2];
    if (sim == NULL || pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(sim, sim, "--ignore-stdin", (char*)NULL);
        _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    if (pid < 0 || lines == NULL || fgets(port, (int)port_size, lines) == NULL) {
        if (pid > 0) kill(pid, SIGTERM);
        return -1;
    }
    port[strcspn(port, "\n")] = '\0';
    return pid;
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

int main(int argc, char** argv) {
    char port[256];
    uint32_t baud = 115200;
    pid_t sim = -1;
    if (argc >= 3) {
        snprintf(port, sizeof port, "%s", argv[1]);
        baud = (uint32_t)strtoul(argv[2], NULL, 10);
    } else if ((sim = start_simulated_hand(port, sizeof port)) < 0) {
        fprintf(stderr, "cannot start the simulated hand (set VELMO_SIM_HAND)\n");
        return 1;
    }

    init_logging(VELMO_LOG_LEVEL_INFO);
    DeviceHandler* hand = modbus_open(port, baud);
    if (hand == NULL) {
        fprintf(stderr, "cannot open %s\n", port);
        if (sim > 0) kill(sim, SIGTERM);
        return 1;
    }
    char* name = velmo_get_port_name(hand);
    printf("port: %s, baud rate: %u, protocol: %u\n", name ? name : "?",
           velmo_get_baudrate(hand), velmo_get_protocol_type(hand));
    free(name);

    show_motor_status_registers(hand, 1);

    /* New positions for the six fingers, thumb first. The command returns at once; the status
     * read that follows on the same handle runs after it. */
    const uint16_t grip[6] = {500, 500, 600, 700, 800, 900};
    show_motor_status(hand, 1, "before");
    velmo_set_finger_positions(hand, 1, grip, 6);
    show_motor_status(hand, 1, "after velmo_set_finger_positions");

    modbus_close(hand);
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, NULL, 0);
    }
    return 0;
}
