// Line framing and arbitrary bit rates through termios2 (TCGETS2/TCSETS2 with
// BOTHER). The kernel's termbits header redefines what glibc's <termios.h>
// declares, so this unit includes only the kernel headers and declares ioctl()
// itself instead of pulling in <sys/ioctl.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>

#include <cstdint>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace velmo::detail {

namespace {

int get_termios2(int fd, termios2* tio) {
    for (;;) {
        if (ioctl(fd, TCGETS2, tio) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

int apply_frame_and_rate(int fd, uint32_t baud_rate) {
    termios2 tio{};
    if (int err = get_termios2(fd, &tio); err != 0) return err;

    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    // BOTHER in both the output (CBAUD) and the input (CIBAUD) field makes the
    // driver take the rates from c_ospeed and c_ispeed as given.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baud_rate;
    tio.c_ispeed = baud_rate;

    for (;;) {
        if (ioctl(fd, TCSETS2, &tio) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int read_line_rate(int fd, uint32_t* baud_rate) {
    termios2 tio{};
    if (int err = get_termios2(fd, &tio); err != 0) return err;
    *baud_rate = tio.c_ospeed;
    return 0;
}

}  // namespace velmo::detail
