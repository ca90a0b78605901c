// One opened serial terminal to a hand, and the one way every serial link of the
// library opens it.
//
// The termios layer is written here on purpose: a Modbus library that opens the
// device itself cannot give the exclusive-then-shared locking (TIOCEXCL plus
// flock), arbitrary bit rates through termios2 (250000, 5000000 bit/s), the
// driver's low-latency flag, or the non-blocking, close-on-exec descriptor the
// deadline-driven reads below need.
#pragma once

#include <linux/serial.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace velmo {

// An open serial terminal, owned: the destructor closes the descriptor, which
// also releases its advisory lock. Every wait runs poll() against a deadline on
// the monotonic clock; nothing blocks without one except the terminal drain.
class SerialPort {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of an open, non-blocking descriptor.
    SerialPort(int fd, std::string name, uint32_t baud_rate);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    uint32_t baud_rate() const { return baud_rate_; }
    bool is_open() const { return fd_ >= 0; }

    // Waits until at least one byte has arrived or the deadline passes, then
    // reads what is there (at most buf.size()). 0 means the deadline passed
    // with nothing received.
    Result<size_t> read_some(std::span<uint8_t> buf, Clock::time_point deadline);

    // Like read_some, but waits before it reads: for a reply to a request that
    // has just gone out, which cannot be there yet, so no read finds nothing.
    Result<size_t> wait_and_read_some(std::span<uint8_t> buf, Clock::time_point deadline);

    // Reads until buf is full or the deadline passes; the count read tells which.
    Result<size_t> read_exact(std::span<uint8_t> buf, Clock::time_point deadline);

    // Hands every byte to the terminal, waiting for room until the deadline;
    // returns how many were handed over (fewer than data.size(): deadline).
    Result<size_t> write_all(std::span<const uint8_t> data, Clock::time_point deadline);

    // Waits until the terminal has transmitted every byte handed to it.
    Status drain();

    // Drops everything received and not yet read. A non-blocking read comes
    // first: when it finds nothing (the usual case before a request) that is all;
    // otherwise the terminal's input queue is flushed (tcflush TCIFLUSH) and
    // whatever a non-blocking read still finds is dropped too.
    Status discard_input();

    // Drops the terminal's pending input and output (tcflush TCIOFLUSH).
    Status discard_both();

    // Closes the descriptor; later calls fail with "serial port is closed".
    Status close();

    // The port was opened for exclusive use: closing clears the terminal's
    // exclusive flag first, which would otherwise outlive us while another
    // descriptor (a pty's far end) keeps the terminal open.
    void mark_exclusive() { exclusive_ = true; }

  private:
    void release_exclusive();

    bool exclusive_ = false;
    int fd_;
    std::string name_;
    uint32_t baud_rate_;
};

// Opens `port` for talking to a hand: read-write, not as the controlling
// terminal, non-blocking, close-on-exec; exclusive (TIOCEXCL and an exclusive
// flock, so a second open of the same device fails) while the line is set up as
// raw 8N1 without flow control at exactly `baud_rate`; then relaxed to TIOCNXCL
// and a shared flock, so other processes may open it but a second
// open_serial_port still fails while this port lives. Finally the driver's
// low-latency mode is asked for; its failure is only a warning.
Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port, uint32_t baud_rate);
// The same, also telling callers that must tell a refused or busy port from
// other failures which OS error ended the open (0: none, e.g. settings that did
// not apply). A lock held by another open of the device reads as EBUSY.
Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port, uint32_t baud_rate,
                                                     int& os_error);

// How a link that owns its port outright opens it (the CAN adapter on a serial
// port): exclusive for as long as it is open, and with the caller writing its
// own low-latency log lines.
struct SerialOpenOptions {
    bool keep_exclusive = false;  // TIOCEXCL and the exclusive flock are kept
    bool low_latency = true;      // false: the caller asks for it itself
};
Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port, uint32_t baud_rate,
                                                     int& os_error,
                                                     const SerialOpenOptions& options);

// Sets the serial driver's ASYNC_LOW_LATENCY flag (TIOCGSERIAL, then TIOCSSERIAL
// only when the flag is not already set). The error carries the OS error text.
Status enable_low_latency(int fd);

// Whether a refused enable_low_latency on `fd` is to be expected: a pseudo-terminal
// (a simulated hand, a socat link) has no low-latency mode at all, so its refusal
// is logged at debug. A real port that refuses leaves the replies to the driver's
// latency timer, which costs milliseconds per exchange: that stays a warning.
bool low_latency_refusal_expected(int fd);

namespace detail {

// The two driver requests enable_low_latency makes (TIOCGSERIAL, TIOCSSERIAL);
// each returns 0 or an errno value. Tests put fakes in place of the ioctls.
struct SerialIoctls {
    int (*get)(int fd, serial_struct* settings);
    int (*set)(int fd, const serial_struct* settings);
};
Status enable_low_latency_with(int fd, const SerialIoctls& ioctls);

// Whether a character device number is a pseudo-terminal's terminal side (the
// Unix 98 pty slave majors, 136 to 143).
bool is_pseudo_terminal_device(dev_t device);

// termios2 access, kept in a unit of its own (the kernel's termbits header
// cannot share a translation unit with <termios.h>). Both return 0 or errno.
//
// Sets 8 data bits, no parity, 1 stop bit, no hardware or software flow
// control, VMIN = VTIME = 0, and `baud_rate` as an arbitrary rate (BOTHER) for
// both directions, in one TCSETS2.
int apply_frame_and_rate(int fd, uint32_t baud_rate);
// The output rate the terminal holds, read with TCGETS2.
int read_line_rate(int fd, uint32_t* baud_rate);

// "Device or resource busy (os error 16)": how OS errors read in error texts.
std::string os_error_text(int err);

}  // namespace detail

}  // namespace velmo
