/* The host half of the README's CAN piece: host_can_send and host_can_receive over the CAN
 * stream of the simulated hand (velmo_sim_hand --can-stdio can20), then the reads a new user
 * tries first over CAN 2.0: device information (multi-frame reads) of slave 1 and the touch
 * status (runs of touch frames) of slave 2, a capacitive first-generation hand; then over CAN FD
 * (one reply frame per call) the device information of slave 1.
 *   readme_can_host SIM_HAND
 * Linked with the README's piece, which provides open_hand_over_host_can. */
#define _GNU_SOURCE
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qz_velmo_sdk.h"

DeviceHandler* open_hand_over_host_can(uint8_t protocol);

static int g_to_sim = -1, g_from_sim = -1;

static int read_all(int fd, uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0) return -1;
        buf += got, n -= (size_t)got;
    }
    return 0;
}

static int write_all(int fd, const uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t put = write(fd, buf, n);
        if (put <= 0) return -1;
        buf += put, n -= (size_t)put;
    }
    return 0;
}

/* Every frame on the stream: slave id, identifier (4 bytes, little-endian), length, data. The
 * simulator routes by the identifier; the slave byte is 0 here. */
int host_can_send(uint32_t can_id, const uint8_t* data, size_t len) {
    uint8_t head[6] = {0,
                       (uint8_t)can_id,
                       (uint8_t)(can_id >> 8),
                       (uint8_t)(can_id >> 16),
                       (uint8_t)(can_id >> 24),
                       (uint8_t)len};
    if (len > 64 || write_all(g_to_sim, head, 6) != 0) return -1;
    return write_all(g_to_sim, data, len);
}

int host_can_receive(int timeout_ms, uint32_t* can_id, uint8_t* data, size_t* len) {
    struct pollfd p = {g_from_sim, POLLIN, 0};
    uint8_t head[6];
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    if (read_all(g_from_sim, head, 6) != 0 || head[5] > 64 || read_all(g_from_sim, data, head[5]))
        return -1;
    *can_id = head[1] | head[2] << 8 | head[3] << 16 | (uint32_t)head[4] << 24;
    *len = head[5];
    return 1;
}

static pid_t start_sim(const char* sim, const char* bus) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        close(out[0]), close(out[1]), close(in[0]), close(in[1]);
        if (strcmp(bus, "can20") == 0)
            execl(sim, sim, "--can-stdio", bus, "--hand", "1:10", "--hand", "2:4", (char*)NULL);
        else
            execl(sim, sim, "--can-stdio", bus, (char*)NULL);
        _exit(127);
    }
    close(out[1]), close(in[0]);
    g_from_sim = out[0], g_to_sim = in[1];
    /* The first line names the bus; frames follow it. */
    char line[16];
    size_t n = 0;
    char c = 0;
    while (n + 1 < sizeof line && read(g_from_sim, &c, 1) == 1 && c != '\n') line[n++] = c;
    line[n] = '\0';
    if (pid < 0 || c != '\n' || strcmp(line, bus) != 0) {
        fprintf(stderr, "the simulator's first line: \"%s\"\n", line);
        return -1;
    }
    return pid;
}

static void stop_sim(pid_t sim) {
    close(g_to_sim); /* ends the simulator */
    close(g_from_sim);
    waitpid(sim, NULL, 0);
}

static int show_device_info(DeviceHandler* hand, const char* bus) {
    CDeviceInfo* info = hand ? velmo_get_device_info(hand, 1) : NULL;
    if (info == NULL) {
        printf("%s device information: read failed\n", bus);
        return 1;
    }
    printf("%s device information: serial %s, firmware %s\n", bus, info->serial_number,
           info->firmware_version);
    free_device_info(info);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    init_logging(VELMO_LOG_LEVEL_WARN);
    pid_t sim = start_sim(argv[1], "can20");
    if (sim < 0) return 1;
    DeviceHandler* hand = open_hand_over_host_can(VELMO_PROTOCOL_CAN);
    int failed = show_device_info(hand, "can20");
    if (hand) velmo_set_hardware_type(hand, 2, 4);
    CTouchFingerData* touch = hand ? velmo_get_touch_status(hand, 2) : NULL;
    if (touch != NULL) {
        for (int f = 0; f < 5; ++f) {
            const CTouchFingerItem* t = &touch->items[f];
            printf("touch %d: normal %u %u %u, proximity %u %u %u, status %u\n", f,
                   t->normal_force[0], t->normal_force[1], t->normal_force[2], t->proximity[0],
                   t->proximity[1], t->proximity[2], t->status);
        }
        free_touch_finger_data(touch);
    } else {
        printf("touch status: read failed\n");
        failed = 1;
    }
    if (hand) close_device_handler(hand, VELMO_PROTOCOL_CAN);
    stop_sim(sim);

    if ((sim = start_sim(argv[1], "canfd")) < 0) return 1;
    hand = open_hand_over_host_can(VELMO_PROTOCOL_CANFD);
    failed |= show_device_info(hand, "canfd");
    if (hand) close_device_handler(hand, VELMO_PROTOCOL_CANFD);
    stop_sim(sim);
    return failed;
}
