// One raw SocketCAN socket on a network interface, in CAN 2.0 or CAN FD mode,
// and the process-wide SocketCAN device the back end keeps open.
//
// The frames are the kernel's records (<linux/can.h>) in host byte order:
// `can_frame` (16 bytes) and `canfd_frame` (72 bytes). The socket is
// non-blocking; a read waits with one poll() of the caller's timeout and gives
// at most one frame.
//
// The calls that need a CAN stack (socket, setsockopt, the interface index
// lookup, bind) and write come from a table, `SocketCanCalls`: the system's by
// default, a simulated interface's in tests (one end of a SOCK_SEQPACKET
// socketpair, which keeps record boundaries as a CAN socket does). poll, read,
// fcntl and close are the system's in both cases.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "transport/can_registry.h"

struct ifreq;

namespace velmo {

inline constexpr const char* kSocketCanTarget = "qz_velmo_sdk::can::socketcan";

// The calls of a socket's life that need a CAN stack. Each returns what the
// system call returns and sets errno on failure.
struct SocketCanCalls {
    std::function<int(int domain, int type, int protocol)> socket;
    std::function<int(int fd, int level, int option, const void* value, socklen_t length)>
        setsockopt;
    std::function<int(int fd, ifreq* request)> interface_index;  // ioctl SIOCGIFINDEX
    std::function<int(int fd, const sockaddr* address, socklen_t length)> bind;
    std::function<ssize_t(int fd, const void* bytes, size_t length)> write;

    static SocketCanCalls system();
};

// The table the next open uses. Tests install a simulated interface's table;
// nullopt restores the system's. Sockets already open keep the table they were
// opened with.
void set_socketcan_calls(std::optional<SocketCanCalls> calls);
std::shared_ptr<const SocketCanCalls> socketcan_calls();

// The kernel's rule for interface names: 1 to 15 bytes, not "." or "..", no
// '/', ':' or white space. Names outside it are refused, never cut or put into
// a path.
bool valid_interface_name(std::string_view name);

class SocketCanDevice {
  public:
    SocketCanDevice(std::string interface_name, int fd, bool canfd,
                    std::shared_ptr<const SocketCanCalls> calls);
    // Closes the socket ("SocketCAN closed: {}"), once.
    ~SocketCanDevice();
    SocketCanDevice(SocketCanDevice&& other) noexcept;
    SocketCanDevice& operator=(SocketCanDevice&&) = delete;
    SocketCanDevice(const SocketCanDevice&) = delete;

    const std::string& interface_name() const { return name_; }
    int fd() const { return fd_; }
    bool canfd() const { return canfd_; }

    // Classic frame: ids below 0x800 standard, others extended; at most 8 bytes
    // (longer data is refused, never cut).
    Status write_frame(uint32_t can_id, std::span<const uint8_t> data);
    // Nothing when no frame came in time; remote requests and error frames are
    // dropped. Never an error.
    std::optional<CanFrame> read_frame(std::chrono::milliseconds timeout);
    // CAN FD frame: always extended, with bit-rate switch; at most 64 bytes.
    Status write_fd_frame(uint32_t can_id, std::span<const uint8_t> data);
    // Nothing when no frame came in time; classic records and error frames are
    // dropped. Fails on a classic socket and on a length above 64.
    Result<std::optional<CanFrame>> read_fd_frame(std::chrono::milliseconds timeout);

    // Reads one record the socket holds now, without waiting, and gives its
    // identifier (0 for a record that is no data frame); nothing when none is there.
    std::optional<uint32_t> discard_pending_frame();

  private:
    // The record read, of exactly `size` bytes, or nothing.
    bool read_record(void* record, size_t size, std::chrono::milliseconds timeout);
    Status write_record(const void* record, size_t size);

    std::string name_;
    int fd_ = -1;
    bool canfd_ = false;
    std::shared_ptr<const SocketCanCalls> calls_;
};

// Opens a raw CAN socket bound to the interface, CAN FD frames enabled when
// `canfd`. Every failure closes the new socket.
Result<SocketCanDevice> open_can_socket(std::string_view interface_name, bool canfd);

// The process-wide SocketCAN device: empty until the back end's first open.
struct SocketCanSlot {
    std::mutex mu;
    std::optional<SocketCanDevice> device;
};
SocketCanSlot& SOCKETCAN_DEVICE();

// How long each read of the receive handlers waits (100 ms); tests shorten it.
std::chrono::milliseconds socketcan_read_timeout();
void set_socketcan_read_timeout(std::chrono::milliseconds timeout);

}  // namespace velmo
