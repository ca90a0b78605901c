/*
 * Drives a ZQWL adapter over a serial port: opening and closing it, writing encoded data and
 * configuration frames, and collecting read bytes in a receive buffer that parse_zqwl_stream
 * splits into units. Its callbacks file data frames in a CanFrameQueue keyed by identifier and
 * configuration replies in a capped deque. Reads serve queued items first and touch the port only
 * when nothing matches. config_can_channel and start_can are built on send_config_frame and
 * read_config_frame. Every wait comes from the shared zqwl_timings table.
 */
#include "transport/zqwl_device.h"

#include <thread>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/zqwl_stream_parser.h"

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

// Only the message text of the I/O error is kept.
ZqwlError io_error(const Error& e) {
    return ZqwlError{ZqwlError::IoError{e.message()}};
}

ZqwlError not_open() {
    return ZqwlError{ZqwlError::DeviceNotOpen{}};
}

}  // namespace

// A single function-local table shared by all callers, so a change to it applies to every later
// wait.
ZqwlTimings& zqwl_timings() {
    static ZqwlTimings timings;
    return timings;
}

// The receive buffer starts with room for one read chunk (1024 bytes).
ZqwlDevice::ZqwlDevice() : frames_(kZqwlTarget) {
    receive_.reserve(kZqwlReadChunk);
}

ZqwlStatus ZqwlDevice::open_port(const std::string& name, uint32_t baud_rate) {
    int os_error = 0;
    SerialOpenOptions options;
    options.keep_exclusive = true;
    options.low_latency = false;  // asked for below, with this adapter's own lines
    auto opened = open_serial_port(name, baud_rate, os_error, options);
    if (!opened.ok()) return io_error(opened.error());
    // A refused low-latency request does not fail the open. It is logged at debug level when
    // low_latency_refusal_expected reports that the refusal is expected for this port, and as a
    // warning otherwise.
    if (Status low = enable_low_latency((*opened)->fd()); !low.ok())
        VELMO_LOG(
            low_latency_refusal_expected((*opened)->fd()) ? log::Level::Debug : log::Level::Warn,
            kZqwlTarget, "ZQWL enable_low_latency failed: {}", low.error().message());
    else
        LOG_DEBUG(kZqwlTarget, "ZQWL enable_low_latency success");
    // The stored port is replaced only after the open succeeded. The move releases any earlier
    // port but leaves the queues and configured_codes untouched.
    port_ = std::move(*opened);
    port_name_ = name;
    LOG_DEBUG(kZqwlTarget, "ZQWL device opened: {} @ {}bps", name, baud_rate);
    return std::nullopt;
}

void ZqwlDevice::close() {
    if (!port_) return;
    port_.reset();
    port_name_.reset();
    // The remembered rate codes belong to this port and are forgotten; configs_ is left as it is.
    configured_codes.reset();
    receive_.clear();
    frames_.purge();
    LOG_DEBUG(kZqwlTarget, "ZQWL device closed");
}

ZqwlStatus ZqwlDevice::write_frame(const ZqwlCanFrame& frame) {
    if (!port_) return not_open();
    // Encoding can refuse the frame, for example more than 64 data bytes, before any byte reaches
    // the port.
    auto encoded = encode_zqwl_frame(frame);
    if (auto* err = std::get_if<ZqwlError>(&encoded)) return *err;
    const auto& bytes = std::get<std::vector<uint8_t>>(encoded);
    LOG_DEBUG(kZqwlTarget, "Sending CAN frame - ID: 0x{:X}, Data: {}", frame.can_id,
              fmtx::hex_list(frame.data));
    // The deadline is now plus read_timeout (10 ms by default); write_all gives the count written
    // by then.
    auto written = port_->write_all(bytes, Clock::now() + zqwl_timings().read_timeout);
    if (!written.ok()) return io_error(written.error());
    // A short count means the deadline passed, and it is reported as IoError, not as Timeout.
    if (*written < bytes.size()) return ZqwlError{ZqwlError::IoError{"write timed out"}};
    return std::nullopt;
}

ZqwlStatus ZqwlDevice::send_config_frame(const ZqwlConfigFrame& frame) {
    if (!port_) return not_open();
    auto bytes = encode_zqwl_config(frame);
    LOG_DEBUG(kZqwlTarget, "Sending config frame: {}", fmtx::hex_list(bytes));
    auto written = port_->write_all(bytes, Clock::now() + zqwl_timings().read_timeout);
    if (!written.ok()) return io_error(written.error());
    if (*written < bytes.size()) return ZqwlError{ZqwlError::IoError{"write timed out"}};
    return std::nullopt;
}

std::optional<CanFrame> ZqwlDevice::take_queued(std::optional<uint32_t> filter) {
    if (frames_.size() == 0) return std::nullopt;
    // Without a filter the oldest frame of any identifier: replies are served
    // in the order they arrived.
    auto frame = filter ? frames_.take({0, *filter})
                        : frames_.take_first([](const CanQueueKey&) { return true; });
    return frame;
}

ZqwlResult<size_t> ZqwlDevice::read_port_once(std::vector<uint8_t>& scratch) {
    // Each call resets the scratch to 1024 zero bytes, so one read takes in at most one chunk.
    scratch.assign(kZqwlReadChunk, 0);
    auto got = port_->read_some(scratch, Clock::now() + zqwl_timings().read_timeout);
    if (!got.ok()) return io_error(got.error());
    return *got;
}

ZqwlResult<std::optional<CanFrame>> ZqwlDevice::read_frame(std::optional<uint32_t> filter) {
    // Queued frames are served before the open check, so frames fed in with receive_bytes can be
    // read without a port.
    if (auto frame = take_queued(filter)) {
        LOG_DEBUG(kZqwlTarget, "Returning buffered frame - ID: 0x{:X}", frame->can_id);
        return frame;
    }
    if (!port_) return not_open();
    std::vector<uint8_t> scratch;
    auto got = read_port_once(scratch);
    if (auto* err = std::get_if<ZqwlError>(&got)) return *err;
    const size_t n = std::get<size_t>(got);
    if (n == 0) {
        // A poll that ended without bytes: the read's time-out.
        LOG_TRACE(kZqwlTarget, "Read timeout");
        return std::optional<CanFrame>{};
    }
    // Only the n bytes actually read are parsed, not the whole 1024-byte scratch.
    receive_bytes(std::span(scratch.data(), n));
    // With a filter, a parsed frame of another identifier stays queued and the result is nothing,
    // so the caller must read again.
    auto frame = take_queued(filter);
    if (frame) {
        // Filtered hits are logged at trace level and unfiltered ones at debug level.
        if (filter)
            LOG_TRACE(kZqwlTarget, "Returning parsed frame - ID: 0x{:X}", frame->can_id);
        else
            LOG_DEBUG(kZqwlTarget, "Returning parsed frame - ID: 0x{:X}", frame->can_id);
    }
    return frame;
}

ZqwlResult<ZqwlConfigFrame> ZqwlDevice::read_config_frame() {
    auto pop = [this] {
        ZqwlConfigFrame f = configs_.front();
        configs_.pop_front();
        return f;
    };
    if (!configs_.empty()) {
        LOG_DEBUG(kZqwlTarget, "Returning buffered config frame");
        return pop();
    }
    // The timeout is measured from the start of the whole loop, but each read may itself wait
    // read_timeout. With 10 ms, a check at 9 ms passes and the following read can end near 19 ms.
    const auto start = Clock::now();
    std::vector<uint8_t> scratch;
    for (;;) {
        if (Clock::now() - start >= zqwl_timings().read_timeout)
            return ZqwlError{ZqwlError::Timeout{}};
        if (!port_) return not_open();
        auto got = read_port_once(scratch);
        if (auto* err = std::get_if<ZqwlError>(&got)) return *err;
        const size_t n = std::get<size_t>(got);
        // An empty read waits config_poll (1 ms by default) before the next try.
        if (n == 0) {
            std::this_thread::sleep_for(zqwl_timings().config_poll);
            continue;
        }
        std::span<const uint8_t> bytes(scratch.data(), n);
        LOG_DEBUG(kZqwlTarget, "Read {} bytes for config: {}", n, fmtx::hex_list(bytes));
        // Data frames among these bytes are queued in frames_, not lost, while waiting for a
        // reply.
        receive_bytes(bytes);
        if (!configs_.empty()) {
            LOG_DEBUG(kZqwlTarget, "Returning parsed config frame");
            return pop();
        }
    }
}

void ZqwlDevice::parse_buffer() {
    ZqwlParseSink sink;
    sink.on_config = [this](ZqwlConfigFrame f) {
        configs_.push_back(std::move(f));
        // Nobody may ever ask for late replies: keep the newest few.
        while (configs_.size() > kZqwlConfigQueueLimit) configs_.pop_front();
    };
    sink.on_frame = [this](ZqwlCanFrame f) {
        const uint32_t id = f.can_id;
        // Only the identifier and the data reach the queue; the extended flag, FD markers and aux
        // bits of the decoded frame are dropped.
        frames_.push({0, id}, CanFrame{id, std::move(f.data)});
    };
    parse_zqwl_stream(receive_, sink);
}

void ZqwlDevice::receive_bytes(std::span<const uint8_t> bytes) {
    receive_.insert(receive_.end(), bytes.begin(), bytes.end());
    parse_buffer();
}

size_t ZqwlDevice::drop_queued(const std::function<bool(uint32_t can_id)>& stale) {
    if (port_) {
        std::vector<uint8_t> scratch(kZqwlReadChunk);
        for (;;) {
            auto got = port_->read_some(scratch, Clock::now());  // no wait: what is there
            // A read error ends the drain silently; the drop below still runs.
            if (!got.ok() || *got == 0) break;
            receive_bytes(std::span(scratch.data(), *got));
        }
    }
    // `stale` sees only each key's identifier.
    return frames_.drop_keys([&](const CanQueueKey& key) { return stale(key.can_id); });
}

void ZqwlDevice::reset_queues_and_line() {
    // Unlike close, this also empties configs_ and keeps the port open.
    receive_.clear();
    frames_.purge();
    configs_.clear();
    if (port_) static_cast<void>(port_->discard_both());
}

ZqwlStatus config_can_channel(ZqwlDevice& device, uint8_t channel, uint8_t arbitration_code,
                              uint8_t data_code) {
    if (auto err =
            device.send_config_frame(zqwl_channel_config(channel, arbitration_code, data_code)))
        return err;
    // After the settle time there is a single read_config_frame, which may wait up to read_timeout
    // more. Every read error, Timeout and IoError alike, is swallowed; only a failed send is
    // returned.
    std::this_thread::sleep_for(zqwl_timings().config_settle);
    // The reply consumed is the oldest one in configs_, which need not be the reply to this frame.
    if (std::holds_alternative<ZqwlConfigFrame>(device.read_config_frame()))
        LOG_DEBUG(kZqwlTarget, "config_can_channel: consumed config response");
    else
        LOG_DEBUG(kZqwlTarget, "config_can_channel: no config response (OK, may arrive later)");
    return std::nullopt;
}

ZqwlStatus start_can(ZqwlDevice& device, bool can0, bool can1) {
    if (auto err = device.send_config_frame(zqwl_start_config(can0, can1))) return err;
    std::this_thread::sleep_for(zqwl_timings().start_settle);
    if (std::holds_alternative<ZqwlConfigFrame>(device.read_config_frame()))
        LOG_DEBUG(kZqwlTarget, "start_can: consumed config response");
    else
        LOG_DEBUG(kZqwlTarget, "start_can: no config response (OK, may arrive later)");
    // Logged even when no reply came.
    LOG_INFO(kZqwlTarget, "✅ CAN channels enabled (CAN0={}, CAN1={})", can0, can1);
    return std::nullopt;
}

ZqwlSlot& ZQWL_DEVICE() {
    // The function-local static makes the first creation happen once even when several threads
    // call at the same time.
    static ZqwlSlot* slot = new ZqwlSlot();
    return *slot;
}

}  // namespace velmo
