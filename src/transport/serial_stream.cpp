/*
 * Opens a serial port and splits it into a reader half and a writer half that share one SerialPort
 * through a shared_ptr, then runs the receive loop and the write paths over those halves.
 * listen_serial_stream holds the reader's mutex for its whole run. It polls the port's descriptor,
 * and the cancellation token's descriptor when one is given, with a timeout taken from the
 * optional timer, and hands each received chunk to the handler. Every write, direct or spawned,
 * goes through write_in_turn while holding a turn of the writer's FifoLock, so frames go out whole
 * and in call order.
 */
#include "transport/serial_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "transport/serial_write.h"

namespace velmo {

namespace {

constexpr std::string_view kTarget = "qz_velmo_sdk::serial::serialport";

std::string frame_text(const SerialWriter& writer, std::span<const uint8_t> bytes) {
    // With no frame_text set on the writer, the log line shows every byte as a hex list.
    return writer.frame_text ? writer.frame_text(bytes) : fmtx::hex_list(bytes);
}

// The write itself; the caller holds the writer's turn.
Status write_in_turn(SerialWriter& writer, std::span<const uint8_t> bytes) {
    // A writer whose port is gone or already closed fails here, before any byte is handed over.
    if (!writer.port || !writer.port->is_open()) return Error("serial port is closed");
    // write_whole fails if the port takes no byte for kSerialWriteProgress (1000 ms); its error is
    // returned unchanged and the debug line is skipped.
    VELMO_CHECK(write_whole(*writer.port, bytes, kSerialWriteProgress));
    LOG_DEBUG(kTarget, "serial_write {} bytes: {}", bytes.size(), frame_text(writer, bytes));
    return {};
}

// Which of two ready sources to take first is drawn anew at every wait, so neither starves.
bool coin() {
    // One generator per thread, seeded once, so concurrent listeners share no state and need no
    // lock; the low bit of each draw is the coin.
    thread_local std::minstd_rand rng(std::random_device{}());
    return (rng() & 1) != 0;
}

SerialListenEnd read_error(std::string text) {
    LOG_ERROR(kTarget, "failed to read from serial: {}", text);
    return {SerialListenEnd::Cause::ReadError, std::move(text)};
}

void run_timer_if_due(const std::optional<SerialListenTimer>& timer) {
    if (!timer) return;
    const auto due = timer->due();
    // The work runs only once its due time has passed; a nullopt from due means nothing is
    // pending.
    if (due && *due <= std::chrono::steady_clock::now()) timer->run();
}

// The poll wait until the timer is next due, rounded up to whole milliseconds; -1: no timer.
int timer_wait_ms(const std::optional<SerialListenTimer>& timer) {
    if (!timer) return -1;
    const auto due = timer->due();
    if (!due) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    // At least once a minute: a limit of days must not overflow poll's int.
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

}  // namespace

SerialPortHandles split_serial_port(std::unique_ptr<SerialPort> port) {
    // Both halves copy one shared_ptr, so the port is closed only when the reader and the writer
    // are both gone.
    std::shared_ptr<SerialPort> shared(std::move(port));
    return {std::make_shared<SerialReader>(shared), std::make_shared<SerialWriter>(shared)};
}

Result<SerialPortHandles> connect_serial_port(const std::string& port_name, uint32_t baud_rate) {
    // An open failure is returned as it is, and the connected line is not logged.
    VELMO_TRY(auto port, open_serial_port(port_name, baud_rate));
    LOG_INFO(kTarget, "Connected to port: {}", port_name);
    return split_serial_port(std::move(port));
}

SerialListenEnd listen_serial_stream(SerialReaderHandle reader, SerialDataHandler handler,
                                     std::optional<rt::CancellationToken> token,
                                     std::optional<SerialListenTimer> timer) {
    // A second listener on the same reader blocks here until the first one returns.
    std::lock_guard lk(reader->mu);
    LOG_DEBUG(kTarget, "listen_serial_stream started");
    // The descriptor is read once; a missing or closed port ends the loop on its first pass as a
    // ReadError.
    const int fd = reader->port ? reader->port->fd() : -1;
    SerialListenEnd end;
    for (;;) {
        if (fd < 0) {
            end = read_error("serial port is closed");
            break;
        }
        // The timer is checked before every wait, including right after each chunk, so steady
        // traffic cannot hold it back.
        run_timer_if_due(timer);
        pollfd fds[2] = {{fd, POLLIN, 0}, {token ? token->fd() : -1, POLLIN, 0}};
        // With no timer due, the timeout is -1, and poll waits until data or a cancellation
        // arrives.
        const int n = ::poll(fds, token ? 2 : 1, timer_wait_ms(timer));
        if (n < 0) {
            if (errno == EINTR) continue;
            end = read_error(detail::os_error_text(errno));
            break;
        }
        // is_cancelled is checked as well, so a cancellation is seen even on a pass where only
        // data woke poll.
        const bool cancelled = token && (fds[1].revents != 0 || token->is_cancelled());
        const bool readable = fds[0].revents != 0;
        // When cancellation and data are both ready, the coin decides: tails reads one chunk and
        // loops, and the cancellation is taken on a later pass.
        if (cancelled && (!readable || coin())) {
            LOG_DEBUG(kTarget, "收到 cancel 信号，listen_serial_stream 退出...");
            break;
        }
        if (!readable) continue;
        // A fresh buffer for each chunk, because it is moved into the handler; it is shrunk to the
        // count actually read.
        std::vector<uint8_t> buf(kSerialReadChunk, 0);
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got > 0) {
            LOG_DEBUG(kTarget, "serial_read {} bytes", got);
            buf.resize(static_cast<size_t>(got));
            handler(std::move(buf));
            continue;
        }
        // Nothing to read on a line that reports a hang-up is its end too: polling on would spin.
        const bool hung_up = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                             (fds[0].revents & (POLLHUP | POLLERR)) != 0;
        // A read of 0 ends the loop as EndOfStream, with an empty error text.
        if (got == 0 || hung_up) {
            LOG_WARN(kTarget, "serial_read EOF，end of stream");
            end.cause = SerialListenEnd::Cause::EndOfStream;
            break;
        }
        // Interrupted or would-block reads retry; any other errno ends the loop as a ReadError
        // carrying the OS error text.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        end = read_error(detail::os_error_text(errno));
        break;
    }
    LOG_DEBUG(kTarget, "listen_serial_stream exited");
    return end;
}

Status serial_write(const SerialWriterHandle& writer, std::span<const uint8_t> bytes) {
    // The turn queues behind writes already posted to the same order lock and is held until
    // write_in_turn returns.
    rt::FifoTurn turn(*writer->order);
    return write_in_turn(*writer, bytes);
}

Status serial_write_and_wait(const SerialWriterHandle& writer, std::span<const uint8_t> bytes,
                             std::chrono::milliseconds settle) {
    VELMO_CHECK(serial_write(writer, bytes));
    // The sleep happens only after a success, and after the turn is released, so other writes may
    // go out during the settle.
    std::this_thread::sleep_for(settle);
    return {};
}

void serial_write_spawn(const SerialWriterHandle& writer, std::span<const uint8_t> bytes) {
    serial_write_spawn(writer, bytes, nullptr);
}

void serial_write_spawn(const SerialWriterHandle& writer, std::span<const uint8_t> bytes,
                        std::function<void()> done) {
    // The bytes are copied because the caller's span need not outlive this call; the queued task
    // owns the copy.
    std::vector<uint8_t> owned(bytes.begin(), bytes.end());
    LOG_DEBUG(kTarget, "serial_write_spawn called with {} bytes: {}", owned.size(),
              frame_text(*writer, owned));
    // The task captures the writer handle, which keeps the writer and its port alive until the
    // task has run.
    writer->order->post(
        rt::spawn_pool(), [writer, owned = std::move(owned), done = std::move(done)] {
            auto written = write_in_turn(*writer, owned);
            if (!written) LOG_ERROR(kTarget, "serial_write failed: {}", written.error().message());
            // done runs after a success and after a failure alike.
            if (done) done();
        });
}

}  // namespace velmo
