#include "transport/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::serial::base";
constexpr int kAsyncLowLatency = 0x2000;  // ASYNC_LOW_LATENCY

Error os_error(std::string_view what, const std::string& port, int err) {
    return Error(fmt::format("{} {}: {}", what, port, detail::os_error_text(err)));
}

Error closed_error() {
    return Error("serial port is closed");
}

// Milliseconds for poll() until the deadline, rounded up so a wait never ends
// before it; 0 once the deadline has passed.
int poll_timeout_ms(SerialPort::Clock::time_point deadline) {
    auto left = deadline - SerialPort::Clock::now();
    if (left <= SerialPort::Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(ms);
}

// Waits for `events` on fd until the deadline: the poll events (hang-up and
// error included) when ready, 0 when the deadline passed, or -errno.
int wait_for(int fd, short events, SerialPort::Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, poll_timeout_ms(deadline));
        if (n > 0) return p.revents;
        if (n == 0) {
            if (SerialPort::Clock::now() >= deadline) return 0;
            continue;  // woke early by rounding: wait for the rest
        }
        if (errno != EINTR) return -errno;
    }
}

int real_get_serial(int fd, serial_struct* s) {
    return ::ioctl(fd, TIOCGSERIAL, s) == 0 ? 0 : errno;
}
int real_set_serial(int fd, const serial_struct* s) {
    return ::ioctl(fd, TIOCSSERIAL, s) == 0 ? 0 : errno;
}

bool same_line_settings(const termios& a, const termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag)
        return false;
    for (size_t i = 0; i < NCCS; ++i)
        if (a.c_cc[i] != b.c_cc[i]) return false;
    return true;
}

// Owns a descriptor during the opening, so every failure path closes it. The
// terminal's exclusive mode belongs to the terminal, not to the descriptor: it
// outlives the close, so a failure while it is on switches it off first.
struct FdGuard {
    int fd;
    bool exclusive = false;
    ~FdGuard() {
        if (fd < 0) return;
        if (exclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace

namespace detail {

std::string os_error_text(int err) {
    return fmtx::os_error(err);
}

Status enable_low_latency_with(int fd, const SerialIoctls& ioctls) {
    serial_struct settings{};
    if (int err = ioctls.get(fd, &settings); err != 0) return Error(os_error_text(err));
    if ((settings.flags & kAsyncLowLatency) != 0) return {};
    settings.flags |= kAsyncLowLatency;
    if (int err = ioctls.set(fd, &settings); err != 0) return Error(os_error_text(err));
    return {};
}

bool is_pseudo_terminal_device(dev_t device) {
    constexpr unsigned kFirstPtySlaveMajor = 136, kPtySlaveMajors = 8;
    return major(device) - kFirstPtySlaveMajor < kPtySlaveMajors;
}

}  // namespace detail

Status enable_low_latency(int fd) {
    return detail::enable_low_latency_with(fd, {&real_get_serial, &real_set_serial});
}

bool low_latency_refusal_expected(int fd) {
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           detail::is_pseudo_terminal_device(st.st_rdev);
}

SerialPort::SerialPort(int fd, std::string name, uint32_t baud_rate)
    : fd_(fd), name_(std::move(name)), baud_rate_(baud_rate) {}

SerialPort::~SerialPort() {
    release_exclusive();
    if (fd_ >= 0) ::close(fd_);
}

void SerialPort::release_exclusive() {
    if (exclusive_ && fd_ >= 0) ::ioctl(fd_, TIOCNXCL);
    exclusive_ = false;
}

Result<size_t> SerialPort::read_some(std::span<uint8_t> buf, Clock::time_point deadline) {
    if (fd_ < 0) return closed_error();
    if (buf.empty()) return size_t{0};
    // With VMIN = VTIME = 0 an empty terminal reads as 0 bytes rather than
    // EAGAIN, so 0 only means the line is gone when poll() said it was readable.
    bool polled_readable = false;
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error("read", name_, errno);
        } else if (polled_readable) {
            return Error(fmt::format("read {}: end of file", name_));
        }
        int ready = wait_for(fd_, POLLIN, deadline);
        if (ready == 0) return size_t{0};
        if (ready < 0) return os_error("poll", name_, -ready);
        if ((ready & POLLIN) == 0) return Error(fmt::format("read {}: hang-up", name_));
        polled_readable = true;
    }
}

Result<size_t> SerialPort::wait_and_read_some(std::span<uint8_t> buf, Clock::time_point deadline) {
    if (fd_ < 0) return closed_error();
    if (buf.empty()) return size_t{0};
    int ready = wait_for(fd_, POLLIN, deadline);
    if (ready == 0) return size_t{0};
    if (ready < 0) return os_error("poll", name_, -ready);
    if ((ready & POLLIN) == 0) return Error(fmt::format("read {}: hang-up", name_));
    return read_some(buf, deadline);
}

Result<size_t> SerialPort::read_exact(std::span<uint8_t> buf, Clock::time_point deadline) {
    size_t got = 0;
    while (got < buf.size()) {
        VELMO_TRY(size_t n, read_some(buf.subspan(got), deadline));
        if (n == 0) break;
        got += n;
    }
    return got;
}

Result<size_t> SerialPort::write_all(std::span<const uint8_t> data, Clock::time_point deadline) {
    if (fd_ < 0) return closed_error();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return Error(fmt::format("write {}: failed to write whole buffer", name_));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error("write", name_, errno);
        int ready = wait_for(fd_, POLLOUT, deadline);
        if (ready == 0) break;
        if (ready < 0) return os_error("poll", name_, -ready);
        if ((ready & POLLOUT) == 0) return Error(fmt::format("write {}: hang-up", name_));
    }
    return done;
}

Status SerialPort::drain() {
    if (fd_ < 0) return closed_error();
    for (;;) {
        if (::tcdrain(fd_) == 0) return {};
        if (errno != EINTR) return os_error("drain", name_, errno);
    }
}

Status SerialPort::discard_input() {
    if (fd_ < 0) return closed_error();
    uint8_t scratch[256];
    // One read before the flush: an empty queue (the steady state of a request
    // loop) costs a single system call.
    for (;;) {
        ssize_t n = ::read(fd_, scratch, sizeof scratch);
        if (n > 0) break;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return os_error("read", name_, errno);
    }
    if (::tcflush(fd_, TCIFLUSH) != 0) return os_error("flush", name_, errno);
    for (;;) {
        ssize_t n = ::read(fd_, scratch, sizeof scratch);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return os_error("read", name_, errno);
    }
}

Status SerialPort::discard_both() {
    if (fd_ < 0) return closed_error();
    if (::tcflush(fd_, TCIOFLUSH) != 0) return os_error("flush", name_, errno);
    return {};
}

Status SerialPort::close() {
    if (fd_ < 0) return {};
    release_exclusive();
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone whatever close() says, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return os_error("close", name_, errno);
    return {};
}

Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port_name,
                                                     uint32_t baud_rate) {
    int os_error_code = 0;
    return open_serial_port(port_name, baud_rate, os_error_code);
}

Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port_name, uint32_t baud_rate,
                                                     int& os_error_code) {
    return open_serial_port(port_name, baud_rate, os_error_code, SerialOpenOptions{});
}

Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port_name, uint32_t baud_rate,
                                                     int& os_error_code,
                                                     const SerialOpenOptions& options) {
    std::string port(port_name);
    os_error_code = 0;
    auto os_error = [&](std::string_view what, const std::string& name, int err) {
        os_error_code = err;
        return velmo::os_error(what, name, err);
    };
    LOG_DEBUG(kTarget, "opening serial_port: {}, baudrate: {}", port, baud_rate);

    FdGuard guard{::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (guard.fd < 0) return os_error("open", port, errno);
    int fd = guard.fd;

    // Exclusive while the line is set up: no other opener may change it under us.
    // The lock comes first: while another open of this device holds it, the
    // terminal's exclusive mode (theirs to manage) must stay as it is.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        // The lock is held by another open of this device: report it as busy
        // (the text callers test for a port held elsewhere), with the real cause.
        if (err == EWOULDBLOCK) {
            os_error_code = EBUSY;
            return Error(fmt::format("lock {}: {} ({})", port, detail::os_error_text(EBUSY),
                                     ::strerror(err)));
        }
        return os_error("lock", port, err);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return os_error("TIOCEXCL", port, errno);
    guard.exclusive = true;

    termios wanted{};
    if (::tcgetattr(fd, &wanted) != 0) return os_error("tcgetattr", port, errno);
    wanted.c_cflag |= CREAD | CLOCAL;
    ::cfmakeraw(&wanted);
    if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return os_error("tcsetattr", port, errno);
    termios actual{};
    if (::tcgetattr(fd, &actual) != 0) return os_error("tcgetattr", port, errno);
    if (!same_line_settings(wanted, actual))
        return Error(fmt::format("configure {}: Settings did not apply correctly", port));

    if (int err = detail::apply_frame_and_rate(fd, baud_rate); err != 0)
        return os_error("set line rate", port, err);

    if (!options.keep_exclusive) {
        // Relax to shared: others may open the terminal, a second open_serial_port may not.
        if (::ioctl(fd, TIOCNXCL) != 0) return os_error("TIOCNXCL", port, errno);
        guard.exclusive = false;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return os_error("lock", port, errno);
    }

    if (options.low_latency) {
        if (Status low = enable_low_latency(fd); !low)
            VELMO_LOG(low_latency_refusal_expected(fd) ? log::Level::Debug : log::Level::Warn,
                      kTarget, "enable_low_latency failed: {}", low.error().message());
        else
            LOG_DEBUG(kTarget, "enable_low_latency success");
    }

    auto opened = std::make_unique<SerialPort>(guard.release(), std::move(port), baud_rate);
    if (options.keep_exclusive) opened->mark_exclusive();
    return opened;
}

}  // namespace velmo
