/*
 * Opens raw SocketCAN sockets bound to one named interface and reads and writes classic and FD
 * frames on them. open_can_socket checks the name and takes the current SocketCanCalls table,
 * which is process-wide, replaceable, and the system calls by default. It then calls socket, sets
 * the FD option if asked, looks up the interface and binds, in that order, closing the socket on
 * any failure. A SocketCanDevice keeps the table it was opened with and uses it for writes, while
 * its reads call poll and read directly. A process-wide read timeout and the SOCKETCAN_DEVICE slot
 * are kept here as globals.
 */
#include "transport/socketcan_device.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr size_t kMaxInterfaceName = IFNAMSIZ - 1;  // 15 bytes and the NUL

struct CallsSlot {
    std::mutex mu;
    std::shared_ptr<const SocketCanCalls> calls;
};

CallsSlot& calls_slot() {
    // Allocated once and never deleted, so the slot stays usable even during static destruction.
    static CallsSlot* slot = new CallsSlot();
    return *slot;
}

// Held in milliseconds and atomic, so setting and reading it from different threads needs no lock.
std::atomic<int64_t> g_read_timeout_ms{100};

uint32_t received_id(canid_t raw) {
    // Example: a raw id with CAN_EFF_FLAG set is masked to its 29-bit id; a standard id such as
    // 0x123 is masked to 11 bits, giving 0x123.
    return (raw & CAN_EFF_FLAG) != 0 ? (raw & CAN_EFF_MASK) : (raw & CAN_SFF_MASK);
}

// Closes a descriptor that an open gave up on, keeping the open's errno text.
void close_quietly(int fd) {
    // close may change errno, and the caller formats errno right after this call.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

SocketCanCalls SocketCanCalls::system() {
    SocketCanCalls c;
    c.socket = [](int domain, int type, int protocol) { return ::socket(domain, type, protocol); };
    c.setsockopt = [](int fd, int level, int option, const void* value, socklen_t length) {
        return ::setsockopt(fd, level, option, value, length);
    };
    c.interface_index = [](int fd, ifreq* request) { return ::ioctl(fd, SIOCGIFINDEX, request); };
    c.bind = [](int fd, const sockaddr* address, socklen_t length) {
        return ::bind(fd, address, length);
    };
    c.write = [](int fd, const void* bytes, size_t length) { return ::write(fd, bytes, length); };
    return c;
}

void set_socketcan_calls(std::optional<SocketCanCalls> calls) {
    std::shared_ptr<const SocketCanCalls> next;
    // A nullopt stores an empty pointer, which sends socketcan_calls back to the system table.
    if (calls) next = std::make_shared<const SocketCanCalls>(std::move(*calls));
    CallsSlot& slot = calls_slot();
    std::lock_guard lk(slot.mu);
    slot.calls = std::move(next);
}

std::shared_ptr<const SocketCanCalls> socketcan_calls() {
    static const auto system_calls = new std::shared_ptr<const SocketCanCalls>(
        std::make_shared<const SocketCanCalls>(SocketCanCalls::system()));
    CallsSlot& slot = calls_slot();
    std::lock_guard lk(slot.mu);
    // The table is returned by value, so an open in progress or a device keeps its table even if
    // set_socketcan_calls replaces it later.
    return slot.calls ? slot.calls : *system_calls;
}

bool valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..")
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Slash, colon, NUL, space and the tab-to-carriage-return range are refused: "can0"
        // passes, while "can 0" and "vcan/1" fail.
        if (c == '/' || c == ':' || c == '\0' || u == ' ' || (u >= '\t' && u <= '\r')) return false;
    }
    return true;
}

SocketCanDevice::SocketCanDevice(std::string interface_name, int fd, bool canfd,
                                 std::shared_ptr<const SocketCanCalls> calls)
    : name_(std::move(interface_name)), fd_(fd), canfd_(canfd), calls_(std::move(calls)) {}

SocketCanDevice::SocketCanDevice(SocketCanDevice&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      canfd_(other.canfd_),
      calls_(std::move(other.calls_)) {}

SocketCanDevice::~SocketCanDevice() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    LOG_INFO(kSocketCanTarget, "SocketCAN closed: {}", name_);
}

Status SocketCanDevice::write_record(const void* record, size_t size) {
    // errno is captured right after the write, before any other call can change it; a short write
    // fails just like a -1.
    const ssize_t n = calls_->write(fd_, record, size);
    const int err = errno;
    if (n != static_cast<ssize_t>(size))
        return Error::format("Failed to send frame: write() returned {}: {}", n,
                             fmtx::os_error(err));
    return {};
}

bool SocketCanDevice::read_record(void* record, size_t size, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // The deadline is fixed once, so a poll restarted after EINTR waits only for the time left;
    // for example, 100 ms interrupted at 30 ms waits about 70 ms more.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return false;
    }
    // poll may report an error or hang-up without POLLIN; that counts as nothing received.
    if ((p.revents & POLLIN) == 0) return false;
    const ssize_t n = ::read(fd_, record, size);
    // A read of any length other than the record size, or a failed read, gives false.
    return n == static_cast<ssize_t>(size);
}

std::optional<uint32_t> SocketCanDevice::discard_pending_frame() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return std::nullopt;
    canfd_frame f{};  // room for either record
    const ssize_t n = ::read(fd_, &f, sizeof f);
    if (n < 0) return std::nullopt;
    // Returns the id of a data frame, 0 for an error frame, a remote frame or a record of
    // unexpected size, and nullopt when nothing was queued or the read failed.
    const bool data_frame = (n == sizeof(can_frame) || n == sizeof(canfd_frame)) &&
                            (f.can_id & CAN_ERR_FLAG) == 0 && (f.can_id & CAN_RTR_FLAG) == 0;
    return data_frame ? received_id(f.can_id) : 0;
}

Status SocketCanDevice::write_frame(uint32_t can_id, std::span<const uint8_t> data) {
    // Classic payloads are limited to CAN_MAX_DLEN (8) bytes.
    if (data.size() > CAN_MAX_DLEN)
        return Error::format("Failed to send frame: Data length exceeds {} bytes", CAN_MAX_DLEN);
    can_frame f{};
    // Example: 0x7FF goes out as a standard id, while 0x800 gets CAN_EFF_FLAG and goes out as a
    // 29-bit extended id; larger ids are masked to 29 bits.
    f.can_id = can_id < 0x800 ? can_id : ((can_id & CAN_EFF_MASK) | CAN_EFF_FLAG);
    f.len = static_cast<uint8_t>(data.size());
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return write_record(&f, sizeof f);
}

std::optional<CanFrame> SocketCanDevice::read_frame(std::chrono::milliseconds timeout) {
    can_frame f{};
    if (!read_record(&f, sizeof f, timeout)) return std::nullopt;
    // Remote frames are dropped without a log line, before the error check.
    if ((f.can_id & CAN_RTR_FLAG) != 0) return std::nullopt;
    // The length is clamped to 8, so the span never reaches past f.data.
    const size_t length = std::min<size_t>(f.len, CAN_MAX_DLEN);
    std::span<const uint8_t> data(f.data, length);
    if ((f.can_id & CAN_ERR_FLAG) != 0) {
        LOG_DEBUG(kSocketCanTarget, "SocketCAN RX: skipping error frame can_id=0x{:X}, data={}",
                  f.can_id, fmtx::hex_list(data));
        return std::nullopt;
    }
    return CanFrame{received_id(f.can_id), {data.begin(), data.end()}};
}

Status SocketCanDevice::write_fd_frame(uint32_t can_id, std::span<const uint8_t> data) {
    if (data.size() > CANFD_MAX_DLEN)
        return Error::format("Failed to send frame: CAN FD payload length exceeds 64 bytes: {}",
                             data.size());
    // The length check comes first, so an oversized payload reports its length even on a socket
    // without FD.
    if (!canfd_) return Error("Failed to send frame: CANFD not enabled");
    canfd_frame f{};
    // FD frames always carry an extended id, unlike write_frame, and CANFD_BRS asks for the faster
    // data-phase bit rate.
    f.can_id = (can_id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    f.len = static_cast<uint8_t>(data.size());
    f.flags = CANFD_BRS;
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    return write_record(&f, sizeof f);
}

Result<std::optional<CanFrame>> SocketCanDevice::read_fd_frame(std::chrono::milliseconds timeout) {
    // Misuse is returned as an error, unlike a timeout (an empty optional), so callers can tell
    // the two apart.
    if (!canfd_) return Error("Failed to receive frame: CANFD not enabled");
    canfd_frame f{};
    if (!read_record(&f, sizeof f, timeout)) return std::optional<CanFrame>();
    if ((f.can_id & CAN_ERR_FLAG) != 0) {
        LOG_DEBUG(kSocketCanTarget, "SocketCAN CANFD RX: skipping error frame can_id=0x{:X}",
                  f.can_id);
        return std::optional<CanFrame>();
    }
    // The length is checked before the copy, so it never runs past the 64-byte data array.
    if (f.len > CANFD_MAX_DLEN)
        return Error::format("Failed to receive frame: CAN FD payload length exceeds 64 bytes: {}",
                             f.len);
    return std::optional<CanFrame>(CanFrame{received_id(f.can_id), {f.data, f.data + f.len}});
}

Result<SocketCanDevice> open_can_socket(std::string_view interface_name, bool canfd) {
    if (!valid_interface_name(interface_name))
        return Error::format("Interface not found: {}: invalid interface name",
                             fmtx::escaped(interface_name));
    // The table is fetched once, used for the whole open, and stored in the device.
    std::shared_ptr<const SocketCanCalls> calls = socketcan_calls();
    const int fd = calls->socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0)
        return Error::format("Failed to open SocketCAN: socket() failed: {}",
                             fmtx::os_error(errno));
    if (canfd) {
        const int on = 1;
        if (calls->setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
            close_quietly(fd);
            return Error::format("Failed to set socket option: Failed to enable CANFD: {}",
                                 fmtx::os_error(errno));
        }
    }
    ifreq request{};
    // Names longer than 15 bytes were refused above, so the zeroed request keeps a terminating NUL
    // after this copy.
    std::memcpy(request.ifr_name, interface_name.data(), interface_name.size());
    if (calls->interface_index(fd, &request) < 0) {
        close_quietly(fd);
        return Error::format("Interface not found: {}: {}", interface_name, fmtx::os_error(errno));
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (calls->bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        close_quietly(fd);
        return Error::format("Failed to bind interface: {}: {}", interface_name,
                             fmtx::os_error(errno));
    }
    // Reads still wait through poll; if F_GETFL fails, the socket is left as it was.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    LOG_INFO(kSocketCanTarget, "SocketCAN opened: iface={}, fd={}, canfd={}", interface_name, fd,
             canfd);
    return SocketCanDevice(std::string(interface_name), fd, canfd, std::move(calls));
}

SocketCanSlot& SOCKETCAN_DEVICE() {
    static SocketCanSlot* slot = new SocketCanSlot();
    return *slot;
}

std::chrono::milliseconds socketcan_read_timeout() {
    return std::chrono::milliseconds(g_read_timeout_ms.load());
}

void set_socketcan_read_timeout(std::chrono::milliseconds timeout) {
    // The count is stored in milliseconds and applies to any later read of socketcan_read_timeout.
    g_read_timeout_ms.store(timeout.count());
}

}  // namespace velmo
