// Slave requests on the master's character device, made on a thread of their
// own with a bounded wait. After activation the master serves them only inside
// the application's cyclic send, so a caller must never wait for one while
// holding anything the process-data loop needs, nor without a bound: the
// loop keeps cycling while the request's thread is inside the master.
//
// A request given up on (timeout, a stop of the loop, the handle's close)
// keeps its thread inside the master until the master answers; the thread
// holds the device open until then, and the next request of the same master
// waits (within its own bound) for it to return. The records, buffers and
// file data a request hands the master belong to its thread, never to a
// caller who may have left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ethercat/ec_master_port.h"
#include "runtime/result.h"

namespace velmo::ec {

// One state, slave, dictionary or SDO request: a mailbox answer takes up to 1 s,
// a segmented transfer several, and the slave's queue may hold others first.
inline constexpr std::chrono::milliseconds kSlaveRequestTimeout{10'000};
// One step of the master's state machine for a slave request (a datagram
// out and back) waits for the application's cycle once the master is active,
// and its operation thread, otherwise idle, sleeps one kernel tick between
// passes: a step takes about the longer of the two. The tick is taken as
// 10 ms, the tick of a 100 Hz kernel, the longest of the usual kernels. One
// mailbox exchange (a FoE data packet, a dictionary request) takes about
// kStepsPerExchange steps: the request out, the mailbox checked, the answer
// fetched.
inline constexpr std::chrono::milliseconds kKernelTick{10};
inline constexpr unsigned kStepsPerExchange = 3;
// A FoE write: the base (the request's turn, the write request, a slave that
// erases its flash before the first acknowledge, the last acknowledge), plus
// the time the master's pace allows for the data packets, kFoePaceMargin
// times over. The master cuts the file into packets of the slave's configured
// TRANSMIT mailbox less its mailbox and FoE headers, whatever the receive
// mailbox is, and moves each in one exchange. The master shows no progress of
// a write through its device, so the bound cannot follow one.
inline constexpr std::chrono::milliseconds kFoeWriteBaseTimeout{30'000};
inline constexpr unsigned kFoePaceMargin = 2;
// A packet carries the mailbox less its mailbox header and FoE header; a
// slave record without a usable mailbox size counts as the smallest usual mailbox.
inline constexpr size_t kFoeHeaderBytes = 12;
inline constexpr uint16_t kDefaultMailboxSize = 128;
// The master reads a slave's dictionary no earlier than about 3 s after the
// slave reached PREOP, at up to 1 s per exchange: how long an SDO count of 0 is
// taken as "not yet", and how often it is asked again meanwhile.
inline constexpr std::chrono::milliseconds kDictionaryWait{20'000};
inline constexpr std::chrono::milliseconds kDictionaryPoll{250};
// After listing the objects the master describes them one by one, each
// description followed by its entries, one mailbox exchange apiece and a few
// of its steps (kernel ticks, or cycles once active) per exchange: a hand's
// dictionary takes it seconds, a large one tens of seconds. How long, from its
// first look, the scan waits for the hand's objects to be described.
inline constexpr std::chrono::milliseconds kDictionaryDescribedWait{60'000};
// How long the master waits for the slave's answer to one dictionary request;
// an answer that does not come by then ends the master's whole fetch.
inline constexpr std::chrono::milliseconds kDictionaryAnswerWait{1'000};
// The master reads an object's entries one subindex at a time up to its
// maximum subindex, then describes the next listed object; a subindex the
// slave leaves out costs its exchange and shows nothing, and after the last
// object nothing changes any more. So while the master is still fetching,
// what it shows changes within one exchange per subindex it has still to ask
// for, plus one for the next object's description; and one exchange, still
// going, lasts at most the answer wait and its steps. The scan takes the
// entries still missing at the end of the last object it needs as absent once
// the master has shown nothing new for kDictionaryQuietMargin times that:
//   quiet = 2 × (n + 1) × (1 s + 3 × max(loop cycle, 10 ms))
// for n subindices above the last one read. One trailing subindex left out, at
// a loop cycle of 10 ms or less (or no loop): 2 × 2 × 1.03 s = 4.12 s. The
// margin covers steps a loaded machine makes later than their cycle.
inline constexpr unsigned kDictionaryQuietMargin = 2;

// Every bounded wait of a slave request, in one place so tests can shorten them.
struct RequestTimings {
    std::chrono::milliseconds request = kSlaveRequestTimeout;
    std::chrono::milliseconds foe_base = kFoeWriteBaseTimeout;
    std::chrono::nanoseconds kernel_tick = kKernelTick;
    std::chrono::milliseconds dictionary_wait = kDictionaryWait;
    std::chrono::milliseconds dictionary_poll = kDictionaryPoll;
    std::chrono::milliseconds dictionary_described = kDictionaryDescribedWait;
    std::chrono::milliseconds dictionary_answer = kDictionaryAnswerWait;
};

// The fixed values, or what a test set.
RequestTimings request_timings();
// nullopt: the fixed values again.
void set_request_timings_for_tests(std::optional<RequestTimings> timings);

// The data packets of a FoE write of `size` bytes to a slave whose transmit
// mailbox has `tx_mailbox_size` bytes (0: unknown): the last one ends the
// file, so a file that fills its packets exactly ends with an empty one.
uint64_t foe_packets(size_t size, uint16_t tx_mailbox_size);

// The FoE write's bound for such a file at a loop cycle of `cycle_ns` (0: no
// loop runs), rounded up to whole milliseconds.
std::chrono::milliseconds foe_write_timeout(size_t size, uint16_t tx_mailbox_size,
                                            uint32_t cycle_ns);

// One exchange of the master's dictionary fetch at its slowest, the quiet
// margin included, at a loop cycle of `cycle_ns` (0: no loop runs), rounded up
// to whole milliseconds: the scan's quiet time is this once per exchange the
// master may still have to make.
std::chrono::milliseconds dictionary_quiet_per_exchange(uint32_t cycle_ns);

class RequestRunner : public std::enable_shared_from_this<RequestRunner> {
  public:
    static std::shared_ptr<RequestRunner> create();

    // Runs `job` on a thread of its own and gives its result; fails when the
    // previous job is still running at the deadline, when the job has not
    // ended by then, or when end_waits() comes first. `what` names the request.
    template <typename T>
    Result<T> run(std::string_view what, std::chrono::milliseconds timeout,
                  std::function<Result<T>()> job) {
        auto slot = std::make_shared<std::optional<Result<T>>>();
        VELMO_CHECK(run_job(what, timeout, [job = std::move(job), slot] { slot->emplace(job()); }));
        if (!slot->has_value()) return Error::format("EtherCAT {} failed", what);
        return std::move(**slot);
    }

    // Waits `duration` between two requests; the end_waits() error when it comes first.
    Status pause(std::string_view what, std::chrono::milliseconds duration);

    // Ends every wait now in progress with "EtherCAT <what> ended: <reason>".
    // Later requests are made as usual.
    void end_waits(std::string reason);

    // Whether a job's thread is inside the master now.
    bool busy() const;

  private:
    RequestRunner() = default;
    Status run_job(std::string_view what, std::chrono::milliseconds timeout,
                   std::function<void()> job);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    uint64_t ends_ = 0;  // end_waits() calls so far
    std::string end_reason_;
};

// Slave requests of `device` made through `runner`, each with its bound; what
// the caller passes in is copied to the request's thread, what comes back is
// copied out only when the request completed.
class ThreadedRequests final : public EcSlaveRequests {
  public:
    ThreadedRequests(std::shared_ptr<EcSlaveRequests> device, std::shared_ptr<RequestRunner> runner)
        : device_(std::move(device)), runner_(std::move(runner)) {}

    RequestRunner& runner() const { return *runner_; }
    // The running loop's cycle time, which paces the master's state machine
    // (0: no loop runs); the FoE write's bound and the dictionary scan's quiet
    // time follow it.
    void set_loop_cycle(uint32_t cycle_ns) { loop_cycle_ns_.store(cycle_ns); }
    uint32_t loop_cycle() const { return loop_cycle_ns_.load(); }

    bool offers(Operation op) const override { return device_->offers(op); }
    Error not_offered() const override { return device_->not_offered(); }
    size_t max_foe_name_length() const override { return device_->max_foe_name_length(); }

    Status request_state(uint16_t position, uint8_t state) override;
    Result<SlaveInfo> slave_info(uint16_t position) override;
    Result<SdoInfo> sdo_info(uint16_t position, uint16_t sdo_position) override;
    Result<SdoEntryInfo> sdo_entry_info(uint16_t position, uint16_t index,
                                        uint8_t subindex) override;
    Result<std::optional<SdoEntryInfo>> listed_sdo_entry(uint16_t position, uint16_t index,
                                                         uint8_t subindex) override;
    Result<size_t> sdo_upload(uint16_t position, uint16_t index, uint8_t subindex,
                              std::span<uint8_t> buffer) override;
    Status sdo_download(uint16_t position, uint16_t index, uint8_t subindex,
                        std::span<const uint8_t> data) override;
    // Reads the slave's record first: its transmit mailbox, with the loop's
    // cycle, sets the write's bound, which an info line states.
    Status foe_write(uint16_t position, std::string_view file_name,
                     std::span<const uint8_t> data) override;

  private:
    std::shared_ptr<EcSlaveRequests> device_;
    std::shared_ptr<RequestRunner> runner_;
    std::atomic<uint32_t> loop_cycle_ns_{0};
};

}  // namespace velmo::ec
