/*
 * Simulates a USB CAN adapter that the library reaches through an installed context factory. Bulk
 * OUT gathers bytes into fixed-size records, decodes each one and puts it "on the bus": its echo
 * goes to the bulk IN queue, and the replies of that channel's wire follow at once, after
 * `late_by`, or after the next record's echo. Bulk IN waits on a condition variable for queued
 * units and releases held frames and delayed replies as their times come. The context, devices and
 * handles all share one State through shared_ptr and touch it only under `mu`. Stamps come from a
 * simulated adapter clock that host time drives.
 */
#include "sim/sim_usb_adapter.h"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "transport/can/adapters/usb/morvane_echoes.h"

namespace velmo::sim {

// Holds everything the simulated adapter knows. Methods marked "under mu" expect the caller to
// hold `mu`.
struct SimUsbAdapter::State {
    mutable std::mutex mu;
    std::condition_variable arrived;  // bulk IN got something
    SimUsbKnobs knobs;
    // Index 0 and 1 are the two channels. Frames for any other channel are echoed but get no reply
    // (see send).
    std::array<CanFdWire, 2> canfd;
    std::array<Can20Wire, 2> can20;
    std::vector<SimUsbControl> controls;
    std::vector<std::vector<uint8_t>> written;
    std::vector<SimUsbTransfer> transfers;
    std::vector<uint8_t> pending_out;  // bytes of a record written in parts
    // What bulk IN will bring, one transfer's unit each (one record, or a
    // reply and its copy that share a transfer).
    std::deque<std::vector<uint8_t>> bulk_in;
    // Replies and copies that reach bulk IN after the next record's echo.
    std::vector<std::vector<uint8_t>> held;
    // The adapter's clock in microseconds: `clock_base` at `clock_set`, then
    // the host's time at `clock_rate` of its pace; two frames are at least a
    // frame's time apart. Counted without wrapping (a silence may outlast half
    // the 32-bit clock's turn); a stamp is its low 32 bits.
    int64_t clock_base = 1000;
    // Paired with `clock_base`: the clock reads `clock_base` at this moment.
    std::chrono::steady_clock::time_point clock_set = now();
    double clock_rate = 1.0;
    // Starts one below `clock_base`, so the first stamp is the larger of the clock's reading and
    // 999 + kSimUsbFrameMicros.
    int64_t last_stamp = 999;
    // Records the adapter holds (`hold_frames`), in due order.
    std::deque<std::pair<std::chrono::steady_clock::time_point, MorvaneHostFrame>> holding;
    // Replies held back by `late_by`, in due order.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> late;
    // Shared by all handles, not kept per handle.
    std::vector<uint8_t> claimed;
    size_t opens = 0;
    size_t handles = 0;
    size_t detaches = 0;

    // Time passes as the driver sees it: tests skip pauses and silences.
    static std::chrono::steady_clock::time_point now() { return morvane_host_now(); }

    // Elapsed time before `clock_set` is treated as zero. For example, base 1000, rate 2.0 and 500
    // µs elapsed gives 2000.
    int64_t clock_now() const {  // under mu
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(now() - clock_set);
        const auto micros = static_cast<double>(std::max<int64_t>(elapsed.count(), 0));
        return clock_base + static_cast<int64_t>(micros * clock_rate);
    }

    // The frame's record, stamped now by the adapter's clock; the frame takes
    // the bus for a frame's time.
    std::vector<uint8_t> on_bus(MorvaneHostFrame f) {  // under mu
        // Even a slowed or stopped clock (rate 0) advances each stamp by at least
        // kSimUsbFrameMicros, so stamps always rise.
        last_stamp = std::max(clock_now(), last_stamp + kSimUsbFrameMicros);
        // With `stamps` off every stamp is 0. The cast keeps the low 32 bits.
        f.timestamp = knobs.stamps ? static_cast<uint32_t>(last_stamp) : 0;  // the clock wraps
        auto rec = encode_host_frame(f);
        // A frame that cannot be encoded becomes an empty unit.
        return rec.ok() ? std::vector<uint8_t>(rec->begin(), rec->end()) : std::vector<uint8_t>{};
    }

    void push_frame(const MorvaneHostFrame& f) { bulk_in.push_back(on_bus(f)); }  // under mu

    // A reply (and its copy when the bus carries it twice): on bulk IN now,
    // once `late_by` has passed, or after the next record's echo.
    void push_reply(const MorvaneHostFrame& f) {  // under mu
        std::vector<uint8_t> reply = on_bus(f);
        std::vector<uint8_t> copy;
        // Each on_bus call advances the clock, so the copy is stamped at least one frame's time
        // after the reply.
        if (knobs.repeat != SimUsbRepeat::Never) copy = on_bus(f);
        // Here the reply and its copy share one unit, so one bulk IN transfer brings both.
        if (knobs.repeat == SimUsbRepeat::InTheAnswersTransfer) {
            reply.insert(reply.end(), copy.begin(), copy.end());
            copy.clear();
        }
        // `replies_after_next_request` holds back reply and copy alike; `AfterTheNextRequest`
        // holds back only the copy.
        if (knobs.replies_after_next_request)
            held.push_back(std::move(reply));
        else
            push_late(std::move(reply));
        if (copy.empty()) return;
        if (knobs.replies_after_next_request || knobs.repeat == SimUsbRepeat::AfterTheNextRequest)
            held.push_back(std::move(copy));
        else
            push_late(std::move(copy));
    }

    void push_late(std::vector<uint8_t> unit) {  // under mu
        // Once anything waits in `late`, even zero-delay units queue behind it, so units leave in
        // the order they were made.
        if (knobs.late_by.count() <= 0 && late.empty()) return bulk_in.push_back(std::move(unit));
        late.emplace_back(now() + knobs.late_by, std::move(unit));
    }

    void release_due() {  // under mu
        const auto at = now();
        // Held frames go first, since sending one queues its echo and replies.
        while (!holding.empty() && holding.front().first <= at) {
            MorvaneHostFrame f = std::move(holding.front().second);
            holding.pop_front();
            send(f);
        }
        while (!late.empty() && late.front().first <= at) {
            bulk_in.push_back(std::move(late.front().second));
            late.pop_front();
        }
    }

    // One whole record from the library: held, or onto the bus at once.
    void on_record(const std::vector<uint8_t>& bytes) {  // under mu
        // Every record is logged, including ones that fail to decode; those go no further.
        written.push_back(bytes);
        auto sent = decode_host_frame(bytes);
        if (!sent.ok()) return;
        // `hold_frames` counts down, one held record per unit, and release_due sends each record
        // once `hold_for` has passed.
        if (knobs.hold_frames > 0) {
            --knobs.hold_frames;
            holding.emplace_back(now() + knobs.hold_for, *sent);
            return;
        }
        send(*sent);
    }

    // A frame on the bus: its echo, then the hands' replies.
    void send(const MorvaneHostFrame& frame) {  // under mu
        const MorvaneHostFrame* sent = &frame;
        MorvaneHostFrame echo = *sent;
        echo.echo_id = 0;
        echo.flags |= knobs.echo_flags;
        // `lose_echoes` drops the next N echoes entirely; late echoes take the same delay path as
        // replies.
        if (knobs.lose_echoes > 0)
            --knobs.lose_echoes;
        else if (knobs.late_echoes)
            push_late(on_bus(echo));
        else
            push_frame(echo);
        // Units held back by an earlier record reach bulk IN right after this record's echo.
        for (auto& unit : held) bulk_in.push_back(std::move(unit));
        held.clear();
        if (sent->channel >= canfd.size()) return;
        // Nonzero flags mark a CAN FD frame and select the FD wire.
        const bool fd = sent->flags != 0;
        // The hands keep their own locks and never call back into the adapter.
        std::vector<CanFrame> replies =
            fd ? canfd[sent->channel].on_frame(sent->can_id, sent->data)
               : can20[sent->channel].on_frame(sent->can_id, sent->data);
        for (const CanFrame& r : replies) {
            MorvaneHostFrame f;
            f.echo_id = kMorvaneBusEchoId;
            f.can_id = r.can_id;
            // Flagged extended only when the identifier does not fit 11 bits.
            f.extended = r.can_id > 0x7FF;
            f.dlc = canfd_dlc_for_length(r.data.size());
            f.data = r.data;
            // CAN FD data is padded with zeros to the length that `f.dlc` encodes; classic data
            // keeps its size.
            if (fd) f.data.resize(canfd_dlc_length(f.dlc));  // padded to the length code
            f.channel = sent->channel;
            f.flags = sent->flags;
            // An error record goes ahead of the reply. Bytes 4 to 7 of its record are rewritten,
            // least significant first, with the error and extended bits set.
            if (knobs.error_frames) {
                MorvaneHostFrame e = f;
                e.extended = false;
                e.can_id = 0x123;
                std::vector<uint8_t> rec = on_bus(e);
                const uint32_t raw = kMorvaneErrorBit | kMorvaneExtendedBit | 0x123;
                for (int i = 0; i < 4; ++i) rec[4 + i] = static_cast<uint8_t>(raw >> (8 * i));
                bulk_in.push_back(std::move(rec));
            }
            // A copy on the other channel (0 and 1 swap) goes straight onto bulk IN, ahead of the
            // reply.
            if (knobs.other_channel) {
                MorvaneHostFrame o = f;
                o.channel = static_cast<uint8_t>(f.channel ^ 1);
                push_frame(o);
            }
            push_reply(f);
        }
    }

    int bulk_in_transfer(std::unique_lock<std::mutex>& lk, std::span<uint8_t> data, int& moved,
                         unsigned timeout_ms) {
        moved = 0;
        // An injected read error returns before anything is released or moved.
        if (knobs.read_error) return *knobs.read_error;
        release_due();
        const auto until = now() + std::chrono::milliseconds(timeout_ms);
        // Waits only when `reads_wait` is set; otherwise an empty queue gives a timeout at once.
        // The wait wakes at the earliest of the deadline, the next late unit and the next held
        // frame.
        while (bulk_in.empty() && knobs.reads_wait) {
            auto wake = late.empty() ? until : std::min(until, late.front().first);
            if (!holding.empty()) wake = std::min(wake, holding.front().first);
            // Host time may be skipped meanwhile: the wait is a span, not a moment.
            if (arrived.wait_for(lk, wake - now()) == std::cv_status::timeout && now() >= until)
                break;
            release_due();
        }
        release_due();
        if (bulk_in.empty()) return kUsbErrorTimeout;
        // 0 means every queued unit. The loop also stops before a unit that would overflow the
        // buffer, and such units stay queued for the next transfer.
        size_t count = knobs.records_per_transfer == 0
                           ? bulk_in.size()
                           : std::min(knobs.records_per_transfer, bulk_in.size());
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count && out.size() + bulk_in.front().size() <= data.size(); ++i) {
            std::vector<uint8_t> rec = std::move(bulk_in.front());
            bulk_in.pop_front();
            // Only the count-th unit, when it is a full-size record, is cut to kMorvaneMinRecord
            // plus the length that byte 8's code encodes. If the buffer stops the loop earlier,
            // nothing is cut.
            if (knobs.short_last_record && i + 1 == count && rec.size() == kMorvaneRecordSize)
                rec.resize(kMorvaneMinRecord + canfd_dlc_length(rec[8]));
            out.insert(out.end(), rec.begin(), rec.end());
        }
        std::copy(out.begin(), out.end(), data.begin());
        moved = static_cast<int>(out.size());
        return kUsbSuccess;
    }

    int bulk_out_transfer(std::span<uint8_t> data, int& moved) {  // under mu
        moved = 0;
        // Called first, so a held frame that became due goes out ahead of this one.
        release_due();  // a held frame that went out meanwhile is ahead of this one
        if (knobs.write_error) return *knobs.write_error;
        if (knobs.write_stalls) return kUsbErrorTimeout;
        size_t n = data.size();
        int rc = kUsbSuccess;
        // Simulates a write that times out partway: only `write_chunk` bytes are taken and `moved`
        // reports them. For example, a chunk of 32 on a 72-byte write moves 32 and returns a
        // timeout, leaving 40 bytes for the caller to resend.
        if (knobs.write_chunk != 0 && n > knobs.write_chunk) {
            n = knobs.write_chunk;
            rc = kUsbErrorTimeout;
        }
        pending_out.insert(pending_out.end(), data.begin(), data.begin() + n);
        moved = static_cast<int>(n);
        // Complete records are handled as soon as their last byte arrives; a partial tail waits
        // for the next write.
        while (pending_out.size() >= kMorvaneRecordSize) {
            std::vector<uint8_t> rec(pending_out.begin(), pending_out.begin() + kMorvaneRecordSize);
            pending_out.erase(pending_out.begin(), pending_out.begin() + kMorvaneRecordSize);
            on_record(rec);
        }
        return rc;
    }
};

namespace {

using State = SimUsbAdapter::State;

class SimHandle final : public UsbDeviceHandle {
  public:
    // `opens` counts every open, while `handles` counts handles alive now.
    explicit SimHandle(std::shared_ptr<State> s) : s_(std::move(s)) {
        std::lock_guard lk(s_->mu);
        ++s_->opens;
        ++s_->handles;
    }
    ~SimHandle() override {
        std::lock_guard lk(s_->mu);
        --s_->handles;
        // Clears every claimed interface, including ones claimed through other handles.
        s_->claimed.clear();  // closing a handle gives its interfaces back
    }
    int reset() override {
        std::lock_guard lk(s_->mu);
        return s_->knobs.reset_error.value_or(kUsbSuccess);
    }
    int kernel_driver_active(uint8_t) override {
        std::lock_guard lk(s_->mu);
        return s_->knobs.kernel_driver ? 1 : 0;
    }
    int detach_kernel_driver(uint8_t) override {
        std::lock_guard lk(s_->mu);
        ++s_->detaches;
        s_->knobs.kernel_driver = false;
        return kUsbSuccess;
    }
    int claim_interface(uint8_t i) override {
        std::lock_guard lk(s_->mu);
        if (s_->knobs.claim_error) return *s_->knobs.claim_error;
        s_->claimed.push_back(i);
        return kUsbSuccess;
    }
    int release_interface(uint8_t i) override {
        std::lock_guard lk(s_->mu);
        std::erase(s_->claimed, i);
        return kUsbSuccess;
    }
    int control_transfer(uint8_t type, uint8_t request, uint16_t value, uint16_t,
                         std::span<uint8_t> data, unsigned) override {
        std::lock_guard lk(s_->mu);
        // Bit 0x80 marks a device-to-host request. The answer is twelve zero bytes except byte 3,
        // cut to the smallest of the buffer, 12 and `config_answer_length`.
        if (type & 0x80) {
            if (s_->knobs.config_error) return *s_->knobs.config_error;
            std::array<uint8_t, 12> answer{};
            answer[3] = s_->knobs.config_byte3;
            size_t n = std::min({data.size(), answer.size(), s_->knobs.config_answer_length});
            std::copy_n(answer.begin(), n, data.begin());
            return static_cast<int>(n);
        }
        if (s_->knobs.control_error) return *s_->knobs.control_error;
        // Host-to-device requests are logged with their data and report the whole length as sent.
        s_->controls.push_back({type, request, value, {data.begin(), data.end()}});
        return static_cast<int>(data.size());
    }
    int bulk_transfer(uint8_t endpoint, std::span<uint8_t> data, int& moved,
                      unsigned timeout_ms) override {
        // Replies are made while the library's record goes out.
        std::unique_lock lk(s_->mu);
        // Every transfer is logged before its result is known. The lock is passed on so a bulk IN
        // read can release `mu` while it waits on `arrived`.
        s_->transfers.push_back({(endpoint & 0x80) != 0, timeout_ms});
        return (endpoint & 0x80) ? s_->bulk_in_transfer(lk, data, moved, timeout_ms)
                                 : s_->bulk_out_transfer(data, moved);
    }
    int string_ascii(uint8_t index, std::string& out) override {
        static const char* const kStrings[] = {"", "Morvane", "ZIR2OZEDA USB CAN FD", "MV0001"};
        // Only indexes 1 to 3 have strings.
        if (index == 0 || index > 3) return kUsbErrorInvalidParam;
        out = kStrings[index];
        return static_cast<int>(out.size());
    }

  private:
    std::shared_ptr<State> s_;
};

class SimDevice final : public UsbDevice {
  public:
    SimDevice(std::shared_ptr<State> s, bool adapter, uint8_t address)
        : s_(std::move(s)), adapter_(adapter), address_(address) {}
    int device_descriptor(UsbDeviceDescriptor& out) override {
        // `adapter_` picks one of two fixed descriptors.
        out = adapter_ ? UsbDeviceDescriptor{0x1D50, 0x606F, 1, 2, 3}
                       : UsbDeviceDescriptor{0x1D6B, 0x0002, 0, 0, 0};
        return kUsbSuccess;
    }
    int active_configuration(UsbConfiguration& out) override {
        std::lock_guard lk(s_->mu);
        const SimUsbKnobs& k = s_->knobs;
        // Type 3 is USB's interrupt endpoint type and 2 is bulk. So the first layout offers no
        // bulk endpoint, and the second puts the bulk pair only on interface 1's second alt
        // setting.
        if (k.no_bulk_endpoints)
            out.interfaces = {{UsbAltSetting{0, {{0x81, 3}, {0x02, 3}}}}};
        else if (k.endpoints_on_alt_setting)
            out.interfaces = {{UsbAltSetting{0, {{0x81, 2}}}},
                              {UsbAltSetting{1, {}}, UsbAltSetting{1, {{0x83, 2}, {0x04, 2}}}}};
        else
            out.interfaces = {{UsbAltSetting{0, {{0x81, 2}, {0x02, 2}}}}};
        return kUsbSuccess;
    }
    uint8_t bus_number() override { return 3; }
    uint8_t device_address() override { return address_; }
    int open(std::unique_ptr<UsbDeviceHandle>& out) override {
        {
            std::lock_guard lk(s_->mu);
            // `access_denied` is checked only here; handles that are already open keep working.
            if (s_->knobs.access_denied) return kUsbErrorAccess;
        }
        out = std::make_unique<SimHandle>(s_);
        return kUsbSuccess;
    }

  private:
    std::shared_ptr<State> s_;
    bool adapter_;
    uint8_t address_;
};

class SimContext final : public UsbContext {
  public:
    explicit SimContext(std::shared_ptr<State> s) : s_(std::move(s)) {}
    int device_list(std::vector<std::shared_ptr<UsbDevice>>& out) override {
        // `adapters` is read on each call, so a knob change shows in the next list.
        size_t adapters;
        {
            std::lock_guard lk(s_->mu);
            adapters = s_->knobs.adapters;
        }
        out.clear();
        // The non-adapter device comes first at address 1, then the adapters at addresses 5, 6 and
        // so on, all on bus 3.
        out.push_back(std::make_shared<SimDevice>(s_, false, 1));
        for (size_t i = 0; i < adapters; ++i)
            out.push_back(std::make_shared<SimDevice>(s_, true, static_cast<uint8_t>(5 + i)));
        return kUsbSuccess;
    }

  private:
    std::shared_ptr<State> s_;
};

}  // namespace

SimUsbAdapter::SimUsbAdapter() : state_(std::make_shared<State>()) {}

SimUsbAdapter::~SimUsbAdapter() {
    // Contexts already made keep the State alive through their own shared_ptr.
    if (installed_) set_usb_context_factory(std::nullopt);
}

CanFdWire& SimUsbAdapter::canfd(uint8_t channel) {
    // Channels above 1 throw std::out_of_range from `at`.
    return state_->canfd.at(channel);
}
Can20Wire& SimUsbAdapter::can20(uint8_t channel) {
    return state_->can20.at(channel);
}

void SimUsbAdapter::set_knobs(SimUsbKnobs knobs) {
    std::lock_guard lk(state_->mu);
    state_->knobs = knobs;
}

void SimUsbAdapter::install() {
    std::shared_ptr<State> s = state_;
    // The factory holds its own shared_ptr copy, so each new context shares this adapter's State.
    set_usb_context_factory([s](std::shared_ptr<UsbContext>& out) {
        out = std::make_shared<SimContext>(s);
        return kUsbSuccess;
    });
    installed_ = true;
}

std::vector<SimUsbControl> SimUsbAdapter::controls() const {
    std::lock_guard lk(state_->mu);
    return state_->controls;
}
std::vector<MorvaneHostFrame> SimUsbAdapter::written() const {
    std::lock_guard lk(state_->mu);
    std::vector<MorvaneHostFrame> out;
    // Each logged record is decoded again on every call.
    for (const auto& r : state_->written) out.push_back(*decode_host_frame(r));
    return out;
}
std::vector<std::vector<uint8_t>> SimUsbAdapter::raw_written() const {
    std::lock_guard lk(state_->mu);
    return state_->written;
}
std::vector<SimUsbTransfer> SimUsbAdapter::transfers() const {
    std::lock_guard lk(state_->mu);
    return state_->transfers;
}
size_t SimUsbAdapter::opens() const {
    std::lock_guard lk(state_->mu);
    return state_->opens;
}
size_t SimUsbAdapter::handles_held() const {
    std::lock_guard lk(state_->mu);
    return state_->handles;
}
size_t SimUsbAdapter::detaches() const {
    std::lock_guard lk(state_->mu);
    return state_->detaches;
}
std::vector<uint8_t> SimUsbAdapter::claimed() const {
    std::lock_guard lk(state_->mu);
    return state_->claimed;
}
size_t SimUsbAdapter::frames_held() const {
    std::lock_guard lk(state_->mu);
    return state_->holding.size();
}
size_t SimUsbAdapter::replies_waiting() const {
    std::lock_guard lk(state_->mu);
    const auto now = State::now();
    // Counts late units not yet due; units already due but not yet released are not counted.
    return static_cast<size_t>(std::count_if(state_->late.begin(), state_->late.end(),
                                             [&](const auto& r) { return r.first > now; }));
}

void SimUsbAdapter::inject(std::vector<uint8_t> record) {
    std::lock_guard lk(state_->mu);
    // Bypasses stamping and every queue. The notify wakes a bulk IN read that is waiting.
    state_->bulk_in.push_back(std::move(record));
    state_->arrived.notify_all();
}

void SimUsbAdapter::set_clock(uint32_t micros) {
    std::lock_guard lk(state_->mu);
    state_->clock_base = micros;
    state_->clock_set = State::now();
    // One frame's time below `micros`, so the next stamp can be exactly `micros`.
    state_->last_stamp = int64_t{micros} - kSimUsbFrameMicros;
}

void SimUsbAdapter::set_clock_rate(double rate) {
    std::lock_guard lk(state_->mu);
    // Rebases first, so the new rate applies only from now on and the reading does not jump. For
    // example, at 5000 with rate 2.0, 1 ms later the clock reads 7000.
    state_->clock_base = state_->clock_now();  // the clock goes on from where it is
    state_->clock_set = State::now();
    state_->clock_rate = rate;
}

}  // namespace velmo::sim
