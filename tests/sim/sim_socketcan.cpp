/*
 * Simulates a CAN raw socket for the library through the SocketCanCalls that `install` hands over.
 * Each opened socket is one end of a seqpacket socketpair, and a serving thread polls the far
 * ends. That thread logs every record the library writes, passes it to the CAN FD or classic wire
 * according to the socket's mode, and writes the replies back, either at once or after a delay.
 * The knobs can put extra frames ahead of each reply. `mu_` guards the knobs, the ends and the
 * logs, `pending_` belongs to the serving thread alone, and the `wake_` pipe cuts the thread's
 * poll short when a socket opens or the object is destroyed.
 */
#include "sim/sim_socketcan.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmo::sim {

namespace {

// The index `interface_index` hands out for the simulated name; `bind` rejects any other index
// with EINVAL.
constexpr int kInterfaceIndex = 7;

// Copies at most CAN_MAX_DLEN bytes whatever `len` says, so `len` may claim more bytes than `data`
// holds and the rest stay zero. The send result is dropped, and MSG_NOSIGNAL keeps a peer that has
// closed from raising SIGPIPE.
void write_classic(int fd, uint32_t raw_id, const std::vector<uint8_t>& data, uint8_t len) {
    can_frame f{};
    f.can_id = raw_id;
    f.len = len;
    std::memcpy(f.data, data.data(), std::min<size_t>(data.size(), CAN_MAX_DLEN));
    (void)::send(fd, &f, sizeof f, MSG_NOSIGNAL);
}

// Like write_classic, but builds the 72-byte CAN FD record with up to CANFD_MAX_DLEN data bytes
// and the given FD flags.
void write_fd(int fd, uint32_t raw_id, const std::vector<uint8_t>& data, uint8_t len,
              uint8_t flags) {
    canfd_frame f{};
    f.can_id = raw_id;
    f.len = len;
    f.flags = flags;
    std::memcpy(f.data, data.data(), std::min<size_t>(data.size(), CANFD_MAX_DLEN));
    (void)::send(fd, &f, sizeof f, MSG_NOSIGNAL);
}

// Identifiers that fit 11 bits go out as standard ones; larger ones are masked to 29 bits and
// flagged extended. For example, 0x7E8 stays 0x7E8, while 0x18DAF110 becomes 0x18DAF110 |
// CAN_EFF_FLAG.
uint32_t classic_id(uint32_t id) {
    return id < 0x800 ? id : ((id & CAN_EFF_MASK) | CAN_EFF_FLAG);
}

}  // namespace

SimSocketCan::SimSocketCan(std::string interface_name) : name_(std::move(interface_name)) {
    // Non-blocking so the drain loop in serve stops once the pipe is empty and wake-ups never
    // block the caller; the thread starts only after the pipe exists.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    server_ = std::thread([this] { serve(); });
}

SimSocketCan::~SimSocketCan() {
    // Uninstalls first so the library cannot open new sockets into a dying simulator, then stops
    // and wakes the thread, and joins it before any descriptor it polls is closed.
    if (installed_) set_socketcan_calls(std::nullopt);
    stop_.store(true);
    (void)::write(wake_[1], "x", 1);
    server_.join();
    for (FarEnd& end : ends_)
        if (!end.closed) ::close(end.fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void SimSocketCan::set_knobs(SimSocketCanKnobs knobs) {
    std::lock_guard lk(mu_);
    // Knobs are replaced whole. Replies already pending keep the copy of the knobs they were made
    // with.
    knobs_ = knobs;
}

void SimSocketCan::install() {
    set_socketcan_calls(calls());
    installed_ = true;
}

// Searches newest first and skips closed ends, so a descriptor number the system reuses after a
// close maps to the socket that is open now.
SimSocketCan::FarEnd* SimSocketCan::end_of_library_fd(int fd) {
    for (auto it = ends_.rbegin(); it != ends_.rend(); ++it)
        if (!it->closed && it->library == fd) return &*it;
    return nullptr;
}

const SimSocketCan::FarEnd* SimSocketCan::newest_open_end() const {
    for (auto it = ends_.rbegin(); it != ends_.rend(); ++it)
        if (!it->closed) return &*it;
    return nullptr;
}

// Every lambda captures `this`, so this object must outlive any use of the returned calls;
// `install` and the destructor take care of that for the installed copy.
SocketCanCalls SimSocketCan::calls() {
    SocketCanCalls c;
    c.socket = [this](int domain, int type, int protocol) -> int {
        std::lock_guard lk(mu_);
        // The injected failure wins over the argument checks, so a test can fail any socket call.
        if (knobs_.socket_errno) {
            errno = *knobs_.socket_errno;
            return -1;
        }
        if (domain != PF_CAN || type != SOCK_RAW || protocol != CAN_RAW) {
            errno = EPROTONOSUPPORT;
            return -1;
        }
        int sv[2];
        // On failure, errno is left as socketpair set it.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        // sv[1] is served here and sv[0] is returned to the library; the socket starts in classic
        // mode and open.
        ends_.push_back({sv[1], sv[0], false, false});
        (void)::write(wake_[1], "x", 1);
        return sv[0];
    };
    c.setsockopt = [this](int fd, int level, int option, const void* value,
                          socklen_t length) -> int {
        std::lock_guard lk(mu_);
        if (knobs_.setsockopt_errno) {
            errno = *knobs_.setsockopt_errno;
            return -1;
        }
        FarEnd* end = end_of_library_fd(fd);
        // Only int-sized options on a socket this simulator opened are accepted.
        if (end == nullptr || length != sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        // Other int options succeed and are ignored. CAN_RAW_FD_FRAMES picks both which wire
        // answers (on_record) and which record format replies use (write_reply).
        if (level == SOL_CAN_RAW && option == CAN_RAW_FD_FRAMES)
            end->canfd = *static_cast<const int*>(value) != 0;
        return 0;
    };
    c.interface_index = [this](int fd, ifreq* request) -> int {
        std::lock_guard lk(mu_);
        // strnlen keeps the read inside IFNAMSIZ when the name fills the buffer unterminated.
        // Every name is logged, failing ones included.
        const std::string name(request->ifr_name, strnlen(request->ifr_name, IFNAMSIZ));
        lookups_.push_back(name);
        if (name != name_) {
            errno = ENODEV;
            return -1;
        }
        request->ifr_ifindex = kInterfaceIndex;
        return 0;
    };
    c.bind = [this](int fd, const sockaddr* address, socklen_t length) -> int {
        std::lock_guard lk(mu_);
        if (knobs_.bind_errno) {
            errno = *knobs_.bind_errno;
            return -1;
        }
        const auto* can = reinterpret_cast<const sockaddr_can*>(address);
        // Only the address is checked; `fd` is not.
        if (length != sizeof(sockaddr_can) || can->can_family != AF_CAN ||
            can->can_ifindex != kInterfaceIndex) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    };
    c.write = [this](int fd, const void* bytes, size_t length) -> ssize_t {
        {
            // The knobs are read under the lock, but the send happens outside it, so the serving
            // thread is not held up by a write.
            std::lock_guard lk(mu_);
            if (knobs_.write_errno) {
                errno = *knobs_.write_errno;
                return -1;
            }
            // A faked count is returned without sending anything, so the serving thread never sees
            // that record.
            if (knobs_.write_result) return *knobs_.write_result;
        }
        // Sends on the library's own end, so the record reaches serve through the pair like any
        // other write.
        return ::send(fd, bytes, length, MSG_NOSIGNAL);
    };
    return c;
}

std::vector<SimCanRecord> SimSocketCan::written() const {
    std::lock_guard lk(mu_);
    return written_;
}

std::vector<std::string> SimSocketCan::lookups() const {
    std::lock_guard lk(mu_);
    return lookups_;
}

size_t SimSocketCan::sockets_opened() const {
    std::lock_guard lk(mu_);
    // Counts every end ever made, closed ones included.
    return ends_.size();
}

size_t SimSocketCan::sockets_held() const {
    std::lock_guard lk(mu_);
    size_t held = 0;
    for (const FarEnd& end : ends_) {
        if (end.closed) continue;
        // A zero timeout makes this a check, not a wait. An end counts as held unless the poll
        // reports a hang-up.
        pollfd p{end.fd, POLLIN, 0};
        // The library's close shows on our end at once as a hang-up.
        if (::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0) ++held;
    }
    return held;
}

void SimSocketCan::inject_classic(uint32_t raw_id, std::vector<uint8_t> data, uint8_t len) {
    std::lock_guard lk(mu_);
    // Written on our end, so the library reads it as bus traffic; with no open socket nothing
    // happens.
    if (const FarEnd* end = newest_open_end()) write_classic(end->fd, raw_id, data, len);
}

void SimSocketCan::inject_fd(uint32_t raw_id, std::vector<uint8_t> data, uint8_t len,
                             uint8_t flags) {
    std::lock_guard lk(mu_);
    if (const FarEnd* end = newest_open_end()) write_fd(end->fd, raw_id, data, len, flags);
}

void SimSocketCan::serve() {
    std::vector<pollfd> polled;
    std::vector<FarEnd> ends;
    while (!stop_.load()) {
        {
            std::lock_guard lk(mu_);
            // The ends are snapshotted under the lock and polled outside it, so socket calls are
            // not blocked while the thread waits.
            ends.clear();
            for (const FarEnd& end : ends_)
                if (!end.closed) ends.push_back(end);
        }
        // The wake pipe sits at index 0, so polled[i] matches ends[i - 1].
        polled.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const FarEnd& end : ends) polled.push_back({end.fd, POLLIN, 0});
        int timeout = -1;
        if (!pending_.empty()) {
            auto first = pending_.front().due;
            for (const Pending& p : pending_) first = std::min(first, p.due);
            // The timeout is rounded up so poll does not wake just before the earliest due time
            // and spin; for example, 2.3 ms left gives 3, and a due time already past gives 0.
            timeout =
                static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                                          first - std::chrono::steady_clock::now())
                                                          .count()));
        }
        // Any poll failure other than EINTR ends the serving thread for good.
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) return;
        // Runs after every wake-up, so delayed replies go out when the timeout ends even if
        // nothing was read.
        write_due();
        if (polled[0].revents != 0) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            FarEnd end = ends[i - 1];
            {
                std::lock_guard lk(mu_);  // the mode may have changed since the copy
                for (const FarEnd& e : ends_)
                    if (e.fd == end.fd && !e.closed) end.canfd = e.canfd;
            }
            // 128 bytes exceeds the 72-byte CAN FD record, so either record size arrives whole.
            uint8_t record[128];
            const ssize_t n = ::recv(end.fd, record, sizeof record, MSG_DONTWAIT);
            if (n > 0) {
                on_record(end, record, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::lock_guard lk(mu_);
                for (FarEnd& e : ends_)
                    if (e.fd == end.fd && !e.closed) {
                        e.closed = true;
                        ::close(e.fd);
                    }
            }
        }
    }
}

void SimSocketCan::on_record(FarEnd& end, const uint8_t* bytes, size_t size) {
    SimCanRecord rec;
    rec.size = size;
    // One copy per request, so all of its replies use the same knobs even if set_knobs runs
    // meanwhile.
    SimSocketCanKnobs knobs;
    {
        std::lock_guard lk(mu_);
        knobs = knobs_;
    }
    // The record's size alone decides its format. Any other size is logged with only its size and
    // gets no reply.
    if (size == sizeof(canfd_frame)) {
        canfd_frame f;
        std::memcpy(&f, bytes, sizeof f);
        rec.raw_id = f.can_id;
        rec.len = f.len;
        rec.flags = f.flags;
        rec.data.assign(f.data, f.data + std::min<size_t>(f.len, CANFD_MAX_DLEN));
    } else if (size == sizeof(can_frame)) {
        can_frame f;
        std::memcpy(&f, bytes, sizeof f);
        rec.raw_id = f.can_id;
        rec.len = f.len;
        rec.data.assign(f.data, f.data + std::min<size_t>(f.len, CAN_MAX_DLEN));
    }
    {
        std::lock_guard lk(mu_);
        written_.push_back(rec);
    }
    if (rec.size != sizeof(canfd_frame) && rec.size != sizeof(can_frame)) return;
    // Strips flag bits, masking to 29 or 11 bits by the EFF flag. For example, 0x98DA10F1 becomes
    // 0x18DA10F1, and 0x7DF stays 0x7DF.
    const uint32_t id = rec.raw_id & ((rec.raw_id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK);
    std::vector<CanFrame> replies =
        end.canfd ? canfd_.on_frame(id, rec.data) : can20_.on_frame(id, rec.data);
    const auto now = std::chrono::steady_clock::now();
    // Counted before any write, so replies_waiting never reads zero while a reply is still on its
    // way.
    unwritten_.fetch_add(replies.size());  // each counted until write_reply has written it
    for (CanFrame& reply : replies) {
        const auto delay = knobs.late_by_id ? knobs.late_by_id(reply.can_id) : knobs.late_by;
        // A reply is written at once only when nothing is pending, so a zero-delay reply never
        // overtakes an earlier delayed one.
        if (delay.count() <= 0 && pending_.empty())
            write_reply(end, reply, knobs);
        else
            pending_.push_back({now + delay, end, std::move(reply), knobs});
    }
    write_due();
}

void SimSocketCan::write_due() {
    // In due order; replies due at the same time keep their order.
    const auto now = std::chrono::steady_clock::now();
    // Pending replies are written in due order, and replies due at the same time keep their order.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    size_t n = 0;
    while (n < pending_.size() && pending_[n].due <= now) {
        write_reply(pending_[n].end, pending_[n].frame, pending_[n].knobs);
        ++n;
    }
    // The written prefix is erased only after the loop, so indexes stay valid while writing.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
}

void SimSocketCan::write_reply(const FarEnd& end, const CanFrame& reply,
                               const SimSocketCanKnobs& knobs) {
    struct Written {
        std::atomic<size_t>& unwritten;
        ~Written() { unwritten.fetch_sub(1); }
    } written{unwritten_};
    // Clamped so the length fits the record's one-byte `len`.
    const auto size = static_cast<uint8_t>(std::min<size_t>(reply.data.size(), 255));
    // Extra frames come in a fixed order ahead of the reply: the remote request, the error frame,
    // the classic record, then the other identifiers.
    if (knobs.remote_request)
        write_classic(end.fd, classic_id(reply.can_id) | CAN_RTR_FLAG, {0xEE}, 1);
    // Error frames carry the reply's identifier and other data: a read that
    // missed the error flag would hand them over as the reply.
    if (knobs.error_frame) {
        if (end.canfd)
            write_fd(end.fd, classic_id(reply.can_id) | CAN_ERR_FLAG, {0xEE}, 1, 0);
        else
            write_classic(end.fd, classic_id(reply.can_id) | CAN_ERR_FLAG, {0xEE}, 1);
    }
    if (knobs.classic_record && end.canfd)
        write_classic(end.fd, classic_id(reply.can_id), reply.data,
                      std::min<uint8_t>(size, CAN_MAX_DLEN));
    // On CAN FD, 0x010000 is added under the 29-bit mask; on classic, the lowest bit is flipped,
    // so 0x7E8 becomes 0x7E9.
    for (size_t i = 0; i < knobs.other_ids; ++i) {
        if (end.canfd)
            write_fd(end.fd, ((reply.can_id + 0x010000) & CAN_EFF_MASK) | CAN_EFF_FLAG, reply.data,
                     size, CANFD_BRS);
        else
            write_classic(end.fd, classic_id(reply.can_id ^ 0x1), reply.data,
                          std::min<uint8_t>(size, CAN_MAX_DLEN));
    }
    // CAN FD replies are always flagged extended and sent with BRS, and `fd_length` overrides only
    // `len`, not the copied data. Classic replies cap `len` at 8.
    if (end.canfd)
        write_fd(end.fd, (reply.can_id & CAN_EFF_MASK) | CAN_EFF_FLAG, reply.data,
                 knobs.fd_length.value_or(size), CANFD_BRS);
    else
        write_classic(end.fd, classic_id(reply.can_id), reply.data,
                      std::min<uint8_t>(size, CAN_MAX_DLEN));
}

}  // namespace velmo::sim
