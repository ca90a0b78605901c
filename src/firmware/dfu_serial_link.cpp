/*
 * Carries the serial side of an upgrade. Writes queue in an ordered writer, and a single spawned
 * drain task sends them one by one, each bounded by a two-second deadline. The listener task polls
 * the port together with the token's descriptor and hands each read to on_data. It calls on_idle
 * when no progress has come for the idle limit, and on_end when the line hangs up or fails. The
 * idle limit comes from the environment once per process, unless tests store an override in an
 * atomic.
 */
#include "firmware/dfu_serial_link.h"

#include <poll.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "firmware/dfu_protocol.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace velmo {

namespace {

constexpr const char* kStreamTarget = "qz_velmo_sdk::velmo::serial_stream";
constexpr size_t kReadSize = 4096;
// A command is at most 68 bytes: a line that takes longer than this is stuck.
constexpr std::chrono::seconds kWriteDeadline{2};

// -1 means no override; any value of zero or more is taken as milliseconds and wins over the
// environment.
std::atomic<int64_t> g_idle_override_ms{-1};

}  // namespace

Status dfu_serial_write(SerialPort& port, std::span<const uint8_t> bytes) {
    // write_all gives the count written before the deadline, so a short count is reported as a
    // timeout.
    VELMO_TRY(size_t n, port.write_all(bytes, SerialPort::Clock::now() + kWriteDeadline));
    if (n != bytes.size()) return Error("serial write timed out");
    return {};
}

void OrderedSerialWriter::write_spawn(std::vector<uint8_t> bytes) {
    LOG_DEBUG(kStreamTarget, "serial_write_spawn called with {} bytes: {}", bytes.size(),
              dfu::masked_hex_list(bytes, true));
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(bytes));
    // A drain already running will pick up the new entry; allowing one drain at a time keeps call
    // order.
    if (draining_) return;
    draining_ = true;
    // The captured shared_ptr keeps the writer alive until its queue is empty, so the writer must
    // be owned by a shared_ptr.
    rt::spawn([self = shared_from_this()] { self->drain(); });
}

void OrderedSerialWriter::drain() {
    for (;;) {
        std::vector<uint8_t> bytes;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) {
                // Clearing the flag under the same lock as the empty check means a concurrent
                // write_spawn either lands before the check or starts a new drain; no entry is
                // stranded.
                draining_ = false;
                return;
            }
            bytes = std::move(queue_.front());
            queue_.pop_front();
        }
        // The write can block for up to the deadline, so it runs inside a blocking region.
        rt::BlockingRegion region;
        auto written = dfu_serial_write(*port_, bytes);
        if (written.ok())
            LOG_DEBUG(kStreamTarget, "serial_write {} bytes: {}", bytes.size(),
                      dfu::masked_hex_list(bytes, true));
        else
            LOG_ERROR(kStreamTarget, "serial_write failed: {}", written.error().message());
    }
}

void listen_dfu_serial(std::shared_ptr<SerialPort> port, std::shared_ptr<CancelToken> token,
                       std::chrono::milliseconds idle, DfuListenerCalls calls) {
    rt::spawn([port = std::move(port), token = std::move(token), idle,
               calls = std::move(calls)]() mutable {
        rt::BlockingRegion region;
        LOG_DEBUG(kStreamTarget, "listen_serial_stream started");
        std::vector<uint8_t> buf(kReadSize);
        auto quiet_since = std::chrono::steady_clock::now();
        for (;;) {
            if (token->cancelled()) {
                LOG_DEBUG(kStreamTarget, "收到 cancel 信号，listen_serial_stream 退出...");
                break;
            }
            int timeout_ms = 1000;  // only when the token has no descriptor
            // A cancellable descriptor wakes poll, so it may wait without limit; without one, poll
            // wakes each second to check cancellation.
            if (token->fd() >= 0) timeout_ms = -1;
            if (idle.count() > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    quiet_since + idle - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    calls.on_idle();
                    // Restarting the quiet time makes on_idle fire once per full limit, not on
                    // every pass.
                    quiet_since = std::chrono::steady_clock::now();
                    continue;
                }
                // Woken at least once a minute: a limit of days must not overflow poll's int.
                const auto wait = std::min<int64_t>(left.count(), 60000);
                timeout_ms = timeout_ms < 0 ? static_cast<int>(wait)
                                            : std::min(timeout_ms, static_cast<int>(wait));
            }
            pollfd fds[2] = {{port->fd(), POLLIN, 0}, {token->fd(), POLLIN, 0}};
            // When the token has no descriptor, the count of 1 leaves its entry unpolled.
            int rc = ::poll(fds, token->fd() >= 0 ? 2 : 1, timeout_ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                std::string text = std::strerror(errno);
                LOG_ERROR(kStreamTarget, "failed to read from serial: {}", text);
                calls.on_end(text);
                break;
            }
            // A timeout loops back so the idle and cancel checks run again.
            if (rc == 0 || token->cancelled()) continue;
            // A hangup that still has input pending is read first; the stream ends only when
            // nothing is left to read.
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL) && !(fds[0].revents & POLLIN)) {
                LOG_WARN(kStreamTarget, "serial_read EOF，end of stream");
                calls.on_end("end of stream");
                break;
            }
            // A deadline of now reads only what is already available.
            auto n = port->read_some(buf, SerialPort::Clock::now());
            if (!n.ok()) {
                LOG_ERROR(kStreamTarget, "failed to read from serial: {}", n.error().message());
                calls.on_end(n.error().message());
                break;
            }
            if (*n == 0) {
                // Readable yet nothing to read: the line has hung up.
                LOG_WARN(kStreamTarget, "serial_read EOF，end of stream");
                calls.on_end("end of stream");
                break;
            }
            LOG_DEBUG(kStreamTarget, "serial_read {} bytes", *n);
            if (calls.on_data(std::span<const uint8_t>(buf.data(), *n)))
                quiet_since = std::chrono::steady_clock::now();
        }
        LOG_DEBUG(kStreamTarget, "listen_serial_stream exited");
    });
}

std::chrono::seconds parse_dfu_idle_timeout(const char* value) {
    if (value == nullptr || *value == '\0') return kDefaultDfuIdleTimeout;
    uint32_t v = 0;
    const char* end = value + std::strlen(value);
    auto [p, ec] = std::from_chars(value, end, v);
    // Trailing characters, a sign or overflow (as in "30s", "-5" or "5000000000") give the
    // default; "0" gives zero, meaning no limit.
    if (ec != std::errc() || p != end) return kDefaultDfuIdleTimeout;
    return std::chrono::seconds(v);
}

std::chrono::milliseconds dfu_idle_timeout() {
    const int64_t o = g_idle_override_ms.load();
    if (o >= 0) return std::chrono::milliseconds(o);
    // The static is initialised once, so later changes to the variable are ignored; the test
    // override is still checked before it on every call.
    static const std::chrono::seconds limit =
        parse_dfu_idle_timeout(std::getenv(kDfuIdleTimeoutVariable));
    return limit;
}

void set_dfu_idle_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) {
    // nullopt stores -1, so the environment setting applies again.
    g_idle_override_ms.store(limit ? limit->count() : -1);
}

}  // namespace velmo
