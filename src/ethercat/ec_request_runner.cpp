/*
 * Runs each slave request on a detached thread, so the caller waits no longer than its bound even
 * while the request stays inside the master longer. ThreadedRequests turns each EcSlaveRequests
 * call into a job for the shared RequestRunner. The runner lets one job in at a time through
 * busy_, and its ends_ counter tells a finished job apart from a wait that end_waits cut short.
 * Bounds come from request_timings(), which tests can override process-wide under a mutex. The FoE
 * and dictionary bounds grow with the master's step, the longer of the loop cycle and the kernel
 * tick.
 */
#include "ethercat/ec_request_runner.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace velmo::ec {
namespace {

// Holds the test override; empty means the fixed values.
struct TimingsSlot {
    std::mutex mu;
    std::optional<RequestTimings> timings;
};

TimingsSlot& timings_slot() {
    // The slot is allocated and never freed, so it is never destroyed during static destruction.
    static TimingsSlot* slot = new TimingsSlot();
    return *slot;
}

constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";

// The master's step: below the tick a faster loop does not speed the master
// up; above it the loop paces it.
std::chrono::nanoseconds master_step(const RequestTimings& t, uint32_t cycle_ns) {
    // Example: a 1 ms cycle (1,000,000 ns) with the 10 ms tick gives 10 ms, a 20 ms cycle gives 20
    // ms, and cycle 0 (no loop) gives the tick.
    return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(cycle_ns), t.kernel_tick);
}

std::string entry_text(uint16_t index, uint8_t subindex) {
    return fmt::format("0x{:04X}:{:02X}", index, subindex);
}

}  // namespace

RequestTimings request_timings() {
    std::lock_guard lk(timings_slot().mu);
    return timings_slot().timings.value_or(RequestTimings{});
}

void set_request_timings_for_tests(std::optional<RequestTimings> timings) {
    std::lock_guard lk(timings_slot().mu);
    timings_slot().timings = timings;
}

uint64_t foe_packets(size_t size, uint16_t tx_mailbox_size) {
    // A mailbox no larger than the headers, including 0 (unknown), is replaced by the 128-byte
    // default, which also keeps the divisor below positive.
    const size_t mailbox =
        tx_mailbox_size > kFoeHeaderBytes ? tx_mailbox_size : kDefaultMailboxSize;
    // With a 128-byte mailbox each packet carries 116 bytes, so 232 bytes give 232/116+1 = 3
    // packets, the last one empty, and 100 bytes give 1.
    return size / (mailbox - kFoeHeaderBytes) + 1;
}

std::chrono::milliseconds foe_write_timeout(size_t size, uint16_t tx_mailbox_size,
                                            uint32_t cycle_ns) {
    const RequestTimings t = request_timings();
    const auto packets = static_cast<int64_t>(foe_packets(size, tx_mailbox_size));
    // With the fixed values, a 1 ms cycle, a 128-byte mailbox and a 1,000-byte file: 1000/116+1 =
    // 9 packets, and 10 ms × (3 × 2) × 9 = 540 ms, so the bound is 30,000 + 540 = 30,540 ms.
    const auto packets_time =
        master_step(t, cycle_ns) * (kStepsPerExchange * kFoePaceMargin) * packets;
    return t.foe_base + std::chrono::ceil<std::chrono::milliseconds>(packets_time);
}

std::chrono::milliseconds dictionary_quiet_per_exchange(uint32_t cycle_ns) {
    const RequestTimings t = request_timings();
    const auto exchange = t.dictionary_answer + master_step(t, cycle_ns) * kStepsPerExchange;
    // With the fixed values and no loop: (1,000 ms + 10 ms × 3) × 2 = 2,060 ms per exchange still
    // outstanding.
    return std::chrono::ceil<std::chrono::milliseconds>(exchange * kDictionaryQuietMargin);
}

std::shared_ptr<RequestRunner> RequestRunner::create() {
    // The constructor is private and run_job's thread calls shared_from_this, so a runner must
    // live in a shared_ptr; this is the only place one is made.
    return std::shared_ptr<RequestRunner>(new RequestRunner());
}

Status RequestRunner::run_job(std::string_view what, std::chrono::milliseconds timeout,
                              std::function<void()> job) {
    // One deadline covers both waits below, for an earlier job and for this one, so the whole call
    // stays within about `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    // A snapshot of the end_waits() count; any change while waiting means this wait was ended.
    const uint64_t ends = ends_;
    // A request given up on earlier is still inside the master: this one waits its turn.
    cv_.wait_until(lk, deadline, [&] { return !busy_ || ends_ != ends; });
    // An end seen during the first wait fails the call even if the earlier job has finished
    // meanwhile.
    if (ends_ != ends) return Error::format("EtherCAT {} ended: {}", what, end_reason_);
    // The earlier, abandoned job still holds the master at the deadline, so no thread is started
    // for this one.
    if (busy_)
        return Error::format(
            "EtherCAT {} not made: an earlier request is still waiting for the master after {} ms",
            what, timeout.count());

    // Whether the job ended, and how many end_waits() calls had come by then: a
    // job that ends after an end_waits() is no longer this caller's answer.
    struct Outcome {
        bool done = false;
        uint64_t ends_at_done = 0;
    };
    // Shared with the thread, because the caller may return before the job ends while the thread
    // still writes here.
    auto outcome = std::make_shared<Outcome>();
    // Set under the lock before the thread starts, so any other caller waits from this point on.
    busy_ = true;
    try {
        // The thread owns a shared_ptr to the runner, which keeps mu_ and cv_ alive after every
        // caller has gone. It is detached because a caller who gives up never joins it.
        std::thread([self = shared_from_this(), job = std::move(job), outcome]() mutable {
            try {
                job();
            } catch (...) {  // an allocation that failed: the caller sees no result
            }
            // The job's captures, such as the device shared_ptr, are destroyed before busy_
            // clears, so the next job starts only after they are released.
            job = nullptr;  // what the request held (the device among it) goes first
            std::lock_guard done_lk(self->mu_);
            outcome->done = true;
            // Records the end count at completion. If end_waits() ran in the meantime, the caller
            // reports "ended" rather than a result that came after its wait was ended.
            outcome->ends_at_done = self->ends_;
            self->busy_ = false;
            self->cv_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread exists, so busy_ is undone; otherwise every later request would find the
        // runner busy.
        busy_ = false;
        return Error::format("EtherCAT {} not made: {}", what, e.what());
    }
    cv_.wait_until(lk, deadline, [&] { return outcome->done || ends_ != ends; });
    // Success needs the job finished with no end_waits() since the call began. A job that finished
    // after an end_waits() falls through to the "ended" error.
    if (outcome->done && outcome->ends_at_done == ends) return {};
    if (ends_ != ends) return Error::format("EtherCAT {} ended: {}", what, end_reason_);
    // The job is still running and busy_ stays true, so the next request waits for it within its
    // own bound.
    return Error::format("EtherCAT {} timed out after {} ms", what, timeout.count());
}

Status RequestRunner::pause(std::string_view what, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lk(mu_);
    const uint64_t ends = ends_;
    // The predicate form returns true only when ends_ changed; at the deadline with no end it
    // returns false and the pause succeeds.
    if (cv_.wait_until(lk, deadline, [&] { return ends_ != ends; }))
        return Error::format("EtherCAT {} ended: {}", what, end_reason_);
    return {};
}

void RequestRunner::end_waits(std::string reason) {
    std::lock_guard lk(mu_);
    // A counter rather than a flag: waits that start after this call snapshot the new value and
    // run as usual.
    ++ends_;
    end_reason_ = std::move(reason);
    cv_.notify_all();
}

bool RequestRunner::busy() const {
    std::lock_guard lk(mu_);
    return busy_;
}

Status ThreadedRequests::request_state(uint16_t position, uint8_t state) {
    return runner_->run<void>(
        fmt::format("AL state request for slave {}", position), request_timings().request,
        [device = device_, position, state] { return device->request_state(position, state); });
}

Result<SlaveInfo> ThreadedRequests::slave_info(uint16_t position) {
    return runner_->run<SlaveInfo>(
        fmt::format("slave information request for slave {}", position), request_timings().request,
        [device = device_, position] { return device->slave_info(position); });
}

Result<SdoInfo> ThreadedRequests::sdo_info(uint16_t position, uint16_t sdo_position) {
    return runner_->run<SdoInfo>(fmt::format("SDO information request for slave {}", position),
                                 request_timings().request,
                                 [device = device_, position, sdo_position] {
                                     return device->sdo_info(position, sdo_position);
                                 });
}

Result<SdoEntryInfo> ThreadedRequests::sdo_entry_info(uint16_t position, uint16_t index,
                                                      uint8_t subindex) {
    return runner_->run<SdoEntryInfo>(
        fmt::format("SDO entry request {} for slave {}", entry_text(index, subindex), position),
        request_timings().request, [device = device_, position, index, subindex] {
            return device->sdo_entry_info(position, index, subindex);
        });
}

Result<std::optional<SdoEntryInfo>> ThreadedRequests::listed_sdo_entry(uint16_t position,
                                                                       uint16_t index,
                                                                       uint8_t subindex) {
    return runner_->run<std::optional<SdoEntryInfo>>(
        fmt::format("SDO entry request {} for slave {}", entry_text(index, subindex), position),
        request_timings().request, [device = device_, position, index, subindex] {
            return device->listed_sdo_entry(position, index, subindex);
        });
}

Result<size_t> ThreadedRequests::sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                                            std::span<uint8_t> buffer) {
    using Upload = std::pair<size_t, std::vector<uint8_t>>;
    VELMO_TRY(Upload upload,
              runner_->run<Upload>(
                  fmt::format("SDO upload {} from slave {}", entry_text(index, subindex), position),
                  request_timings().request,
                  [device = device_, position, index, subindex,
                   size = buffer.size()]() -> Result<Upload> {
                      // The slave's data goes into a vector owned by the thread, not the caller's
                      // buffer, which may be gone after a timeout; only a completed upload is
                      // copied out.
                      std::vector<uint8_t> own(size);
                      VELMO_TRY(size_t filled, device->sdo_upload(position, index, subindex, own));
                      // The reported count is clamped to the vector's size, which equals the
                      // caller's buffer size, so copy_n stays within both.
                      return Upload{std::min(filled, own.size()), std::move(own)};
                  }));
    std::copy_n(upload.second.begin(), upload.first, buffer.begin());
    return upload.first;
}

Status ThreadedRequests::sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                                      std::span<const uint8_t> data) {
    return runner_->run<void>(
        fmt::format("SDO download {} to slave {}", entry_text(index, subindex), position),
        request_timings().request,
        [device = device_, position, index, subindex,
         own = std::vector<uint8_t>(data.begin(), data.end())] {
            return device->sdo_download(position, index, subindex, own);
        });
}

Status ThreadedRequests::foe_write(uint16_t position, std::string_view file_name,
                                   std::span<const uint8_t> data) {
    // A record that cannot be read leaves the mailbox unknown; the write says why it fails.
    const Result<SlaveInfo> slave = slave_info(position);
    // A failed read leaves mailbox 0, which foe_packets counts as the 128-byte default.
    const uint16_t mailbox = slave ? slave->tx_mailbox_size : uint16_t{0};
    const uint32_t cycle_ns = loop_cycle_ns_.load();
    const std::chrono::milliseconds bound = foe_write_timeout(data.size(), mailbox, cycle_ns);
    // At debug level: how long the library will wait before it gives up.
    LOG_DEBUG(kMasterTarget,
              "EtherCAT FoE write of {} bytes to slave {}: {} packets (transmit mailbox {}), "
              "waiting at most {} ms",
              data.size(), position, foe_packets(data.size(), mailbox), mailbox, bound.count());
    // The computed bound replaces the usual request timeout for this write.
    return runner_->run<void>(fmt::format("FoE write to slave {}", position), bound,
                              [device = device_, position, name = std::string(file_name),
                               own = std::vector<uint8_t>(data.begin(), data.end())] {
                                  return device->foe_write(position, name, own);
                              });
}

}  // namespace velmo::ec
