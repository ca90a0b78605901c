/*
 * Serves a ByteServer on a pseudo-terminal pair. A client opens the slave path, and the link reads
 * what the client writes from the master side on its own thread. It tells the server the current
 * line rate, then the bytes, then signals idle after a quiet gap. Answers go into due_, a multimap
 * keyed by due time and shared under mu_, and are written to the master when due. Writing to a
 * wake pipe cuts the thread's poll short whenever the queue changes, on stop and on hang-up. The
 * server must outlive the link's thread, which stop ends.
 */
#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "transport/serial_port.h"

namespace velmo::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Appends errno's text, so it must be called right after the failing call.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("pty link: ") + what + ": " + ::strerror(errno));
}

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    // cfmakeraw passes bytes unchanged. CREAD enables the receiver and CLOCAL ignores modem
    // control lines.
    t.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
}

// Writes all of `bytes` to the non-blocking master, waiting briefly for room.
void write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    // Gives up after 500 ms in all, and any bytes not yet written are dropped.
    auto give_up = SteadyClock::now() + std::chrono::milliseconds(500);
    while (done < bytes.size() && SteadyClock::now() < give_up) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        } else {
            // A zero-byte write or any error other than EAGAIN or EINTR ends the write.
            return;
        }
    }
}

}  // namespace

PtyLink::PtyLink(ByteServer& server) : server_(server) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) fail("posix_openpt");
    try {
        if (::grantpt(master_fd_) != 0) fail("grantpt");
        if (::unlockpt(master_fd_) != 0) fail("unlockpt");
        char name[128];
        if (::ptsname_r(master_fd_, name, sizeof name) != 0) fail("ptsname_r");
        slave_path_ = name;
        // The link holds the slave side open, so the master sees no hang-up when the client
        // closes.
        slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave_fd_ < 0) fail("open slave");
        make_raw(slave_fd_);
        if (::fcntl(master_fd_, F_SETFL, ::fcntl(master_fd_, F_GETFL) | O_NONBLOCK) != 0)
            fail("fcntl");
        // A non-blocking pipe means wake() never blocks and the drain loop in serve ends.
        if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    } catch (...) {
        if (slave_fd_ >= 0) ::close(slave_fd_);
        ::close(master_fd_);
        throw;
    }
}

PtyLink::~PtyLink() {
    stop();
    for (int fd : {wake_fds_[0], wake_fds_[1], slave_fd_, master_fd_})
        if (fd >= 0) ::close(fd);
}

void PtyLink::start() {
    // A second start while running does nothing.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
}

void PtyLink::stop() {
    if (!thread_.joinable()) return;
    // The wake cuts short a poll that could otherwise last up to 200 ms.
    stopping_ = true;
    wake();
    thread_.join();
    std::lock_guard lk(mu_);
    // Answers not yet sent are dropped, so answers_waiting reads 0 after stop.
    due_.clear();
}

void PtyLink::wake() {
    uint8_t b = 1;
    // A full pipe already holds a pending wake, so a failed write is harmless.
    [[maybe_unused]] auto n = ::write(wake_fds_[1], &b, 1);
}

void PtyLink::hang_up() {
    hang_up_ = true;
    wake();
}

void PtyLink::inject(std::vector<uint8_t> bytes) {
    std::vector<Outgoing> out;
    out.push_back({std::move(bytes), std::chrono::milliseconds(0)});
    queue(std::move(out));
}

void PtyLink::queue(std::vector<Outgoing> out) {
    if (out.empty()) return;
    auto now = SteadyClock::now();
    {
        std::lock_guard lk(mu_);
        // Delays count from now. Entries with equal due times go out in insertion order, since
        // multimap places each after its equal keys.
        for (auto& o : out) due_.emplace(now + o.delay, std::move(o.bytes));
    }
    wake();
}

void PtyLink::send_due() {
    for (;;) {
        std::vector<uint8_t> bytes;
        decltype(due_)::iterator next;
        {
            std::lock_guard lk(mu_);
            // Stops at the first entry not yet due, because the multimap keeps due_ in due-time
            // order.
            if (due_.empty() || due_.begin()->first > SteadyClock::now()) return;
            next = due_.begin();
            // The bytes are copied under the lock and written outside it, so a slow write never
            // blocks queue().
            bytes = next->second;
        }
        write_all(master_fd_, bytes);
        writes_sent_.fetch_add(1);
        {
            // Only now: an answer counts as waiting until it is on the line.
            // (Iterators of a multimap survive the insertions of other threads.)
            std::lock_guard lk(mu_);
            due_.erase(next);
        }
    }
}

void PtyLink::serve() {
    auto last_rx = SteadyClock::now();
    bool idle_pending = false;
    std::vector<uint8_t> buf(4096);
    while (!stopping_) {
        if (hang_up_) {
            // Our own slave descriptor would keep the line up: both go.
            ::close(master_fd_);
            master_fd_ = -1;
            ::close(slave_fd_);
            slave_fd_ = -1;
            return;
        }
        send_due();

        // Sleep until the next reply is due, the frame gap ends, or something happens.
        auto now = SteadyClock::now();
        // Caps the sleep at 200 ms even with nothing due.
        auto wake_at = now + std::chrono::milliseconds(200);
        {
            std::lock_guard lk(mu_);
            if (!due_.empty()) wake_at = std::min(wake_at, due_.begin()->first);
        }
        if (idle_pending) wake_at = std::min(wake_at, last_rx + kIdleGap);
        // Rounding up avoids waking a millisecond early and spinning, and a time already past
        // becomes a poll of 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();

        pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, wait < 0 ? 0 : static_cast<int>(wait));
        // EINTR just starts the loop over.
        if (n < 0 && errno != EINTR) break;

        if (fds[1].revents & POLLIN) {
            uint8_t drop[64];
            // Draining every wake byte keeps the next poll from returning at once.
            while (::read(wake_fds_[0], drop, sizeof drop) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            ssize_t got = ::read(master_fd_, buf.data(), buf.size());
            if (got > 0) {
                bytes_received_.fetch_add(static_cast<size_t>(got));
                last_rx = SteadyClock::now();
                idle_pending = true;
                // The master sees the terminal settings of the slave side.
                uint32_t rate = 0;
                // The rate goes to the server before the bytes, so the server judges each chunk by
                // the rate in force when it was read.
                if (velmo::detail::read_line_rate(master_fd_, &rate) == 0)
                    server_.on_line_rate(rate);
                queue(server_.on_bytes(std::span(buf.data(), static_cast<size_t>(got))));
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold the slave side open; avoid spinning anyway.
            ::poll(nullptr, 0, 5);
        }
        // on_idle fires once per burst, after kIdleGap of silence since the last bytes.
        if (idle_pending && SteadyClock::now() - last_rx >= kIdleGap) {
            idle_pending = false;
            queue(server_.on_idle());
        }
    }
}

size_t PtyLink::answers_waiting() {
    std::lock_guard lk(mu_);
    return due_.size();
}

}  // namespace velmo::sim
