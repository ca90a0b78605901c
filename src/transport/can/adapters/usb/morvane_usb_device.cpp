/*
 * Drives the adapter over USB. It opens and claims the interface, configures and starts channels
 * with vendor control requests, writes frames as 80-byte bulk records and splits bulk reads back
 * into frames. Every read passes through sort_frames, which does the following: feeds stamps to
 * the clock estimate, hands echoes to MorvaneEchoes, skips error frames and replies stamped before
 * the request's echo, and returns the one wanted frame while queueing the rest by channel and
 * identifier. write_frame makes each sent frame its channel's request. On an adapter that stamps,
 * reads hold frames in the queue until that request's echo has come. No method here takes a lock,
 * so callers hold the slot's mutex around each call.
 */
#include "transport/can/adapters/usb/morvane_usb_device.h"

#include <algorithm>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr uint8_t kRequestTypeVendorIn = 0xC1;   // device to host, vendor, interface
constexpr uint8_t kRequestTypeVendorOut = 0x41;  // host to device, vendor, interface
// Control requests may take up to a second; each bulk write attempt gets 100 ms.
constexpr unsigned kControlTimeoutMs = 1000;
constexpr unsigned kWriteTimeoutMs = 100;
constexpr size_t kDeviceConfigSize = 12;
constexpr size_t kBulkReadSize = 4096;
constexpr uint8_t kTransferTypeMask = 3;
constexpr uint8_t kTransferTypeBulk = 2;
constexpr uint8_t kEndpointIn = 0x80;
constexpr int kReadsPerCall = 2;  // the second only after a read of echoes or queued frames
// Taking in what an adapter without stamps holds before a request: reads this
// short (a zero time-out would mean no limit to libusb), at most this many.
constexpr std::chrono::milliseconds kDrainReadTimeout{1};
constexpr int kDrainReads = 8;

// A transfer that ended early but moved bytes: those bytes count.
bool partial(int rc, int moved) {
    // A timeout or interrupt that still moved bytes counts as progress. For example, a write that
    // times out after 64 of 80 bytes continues from byte 64.
    return (rc == kUsbErrorTimeout || rc == kUsbErrorInterrupted) && moved > 0;
}

}  // namespace

Error morvane_usb_error(int code) {
    return Error::format("USB error: {}", usb_error_text(code));
}
Error morvane_not_found() {
    return Error("Morvane ZIR2OZEDA device not found");
}
Error morvane_not_open() {
    return Error("Device not open");
}

MorvaneSlot& MORVANE_DEVICE() {
    static MorvaneSlot* slot = new MorvaneSlot();  // never destroyed: handlers may run at exit
    return *slot;
}

// Takes the first alternate setting with both a bulk IN and a bulk OUT endpoint. Within one
// setting, a later endpoint of the same direction replaces an earlier one.
std::optional<MorvaneEndpoints> find_bulk_endpoints(const UsbConfiguration& config) {
    for (const auto& settings : config.interfaces) {
        for (const UsbAltSetting& alt : settings) {
            std::optional<uint8_t> in, out;
            for (const UsbEndpoint& ep : alt.endpoints) {
                if ((ep.attributes & kTransferTypeMask) != kTransferTypeBulk) continue;
                if (ep.address & kEndpointIn)
                    in = ep.address;
                else
                    out = ep.address;
            }
            if (in && out) return MorvaneEndpoints{alt.interface_number, *in, *out};
        }
    }
    return std::nullopt;
}

MorvaneUsbDevice::MorvaneUsbDevice() : queue_(kMorvaneTarget) {}

// Only the interface is released here. The handle and context close as their owners drop.
MorvaneUsbDevice::~MorvaneUsbDevice() {
    if (handle_) (void)handle_->release_interface(interface_);
}

Status MorvaneUsbDevice::open() {
    std::shared_ptr<UsbContext> context;
    if (int rc = new_usb_context(context); rc < 0) return morvane_usb_error(rc);
    std::vector<std::shared_ptr<UsbDevice>> devices;
    if (int rc = context->device_list(devices); rc < 0) return morvane_usb_error(rc);

    std::shared_ptr<UsbDevice> adapter;
    // The first device with the adapter's vendor and product id is used, even when several are
    // attached.
    for (const auto& dev : devices) {
        UsbDeviceDescriptor d;
        if (dev->device_descriptor(d) < 0) continue;
        if (d.vendor_id == kMorvaneVendorId && d.product_id == kMorvaneProductId) {
            adapter = dev;
            break;
        }
    }
    if (!adapter) return morvane_not_found();

    UsbConfiguration config;
    if (int rc = adapter->active_configuration(config); rc < 0) return morvane_usb_error(rc);
    auto endpoints = find_bulk_endpoints(config);
    if (!endpoints) return Error("USB error: No bulk endpoints found");

    std::unique_ptr<UsbDeviceHandle> handle;
    if (int rc = adapter->open(handle); rc < 0) return morvane_usb_error(rc);
    // From here on a failure drops `handle`, which closes it again.
    if (int rc = handle->reset(); rc < 0)
        LOG_WARN(kMorvaneTarget, "Device reset failed (may be OK): {}", usb_error_text(rc));
    const uint8_t itf = endpoints->interface_number;
    // A result of 1 means a kernel driver holds the interface, and it must be detached before the
    // claim. A negative result aborts the open.
    int active = handle->kernel_driver_active(itf);
    if (active < 0) return morvane_usb_error(active);
    if (active == 1) {
        if (int rc = handle->detach_kernel_driver(itf); rc < 0) return morvane_usb_error(rc);
    }
    if (int rc = handle->claim_interface(itf); rc < 0) return morvane_usb_error(rc);

    std::array<uint8_t, kDeviceConfigSize> answer{};
    int rc = handle->control_transfer(kRequestTypeVendorIn, kMorvaneRequestDeviceConfig, 0, 0,
                                      answer, kControlTimeoutMs);
    // The claimed interface is released before the local handle drops.
    if (rc < 0) {
        (void)handle->release_interface(itf);
        return morvane_usb_error(rc);
    }
    // Byte 3 holds the count minus one (a short answer leaves it 0).
    const auto channels = static_cast<uint8_t>(answer[3] + 1);
    LOG_INFO(kMorvaneTarget,
             "Morvane ZIR2OZEDA opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, "
             "channels={}",
             itf, endpoints->in, endpoints->out, channels);

    // A previous handle is released and the fields are replaced only after the new handle is fully
    // set up. Any failure above leaves the member state untouched.
    if (handle_) (void)handle_->release_interface(interface_);
    handle_ = std::move(handle);
    context_ = std::move(context);
    // A new connection owes no echoes, and its clock and stamping are unknown until records
    // arrive.
    forget_echoes();
    interface_ = itf;
    ep_in_ = endpoints->in;
    ep_out_ = endpoints->out;
    channel_count_ = channels;
    return {};
}

void MorvaneUsbDevice::close() {
    if (handle_) {
        (void)handle_->release_interface(interface_);
        handle_.reset();
    }
    context_.reset();
    queue_.purge();
    forget_echoes();
    LOG_INFO(kMorvaneTarget, "Morvane ZIR2OZEDA closed");
}

Status MorvaneUsbDevice::control_out(uint8_t request, uint8_t channel, std::span<uint8_t> data) {
    if (!handle_) return morvane_not_open();
    // The channel number goes in the request's value field; the index field is 0.
    int rc = handle_->control_transfer(kRequestTypeVendorOut, request, channel, 0, data,
                                       kControlTimeoutMs);
    if (rc < 0) return morvane_usb_error(rc);
    return {};
}

Status MorvaneUsbDevice::set_bittiming(uint8_t channel, const MorvaneBitTiming& timing) {
    auto bytes = timing.bytes();
    VELMO_CHECK(control_out(kMorvaneRequestBitTiming, channel, bytes));
    LOG_DEBUG(kMorvaneTarget, "Morvane set_bittiming: channel={}, timing={}", channel,
              fmtx::hex_list(bytes));
    return {};
}

Status MorvaneUsbDevice::set_data_bittiming(uint8_t channel, const MorvaneBitTiming& timing) {
    auto bytes = timing.bytes();
    VELMO_CHECK(control_out(kMorvaneRequestDataBitTiming, channel, bytes));
    LOG_DEBUG(kMorvaneTarget, "Morvane set_data_bittiming: channel={}, timing={}", channel,
              fmtx::hex_list(bytes));
    return {};
}

Status MorvaneUsbDevice::start_channel(uint8_t channel, bool canfd, bool hardware_timestamp) {
    auto record = morvane_start_record(canfd, hardware_timestamp);
    VELMO_CHECK(control_out(kMorvaneRequestStart, channel, record));
    echoes_.forget(channel);  // a started channel owes no echo of what went before
    clock_.forget();          // and its stamps may start again from zero
    LOG_INFO(kMorvaneTarget, "Morvane channel {} started (fd={}, hw_ts={})", channel, canfd,
             hardware_timestamp);
    return {};
}

// Unsupported rates fall back to 1 Mbit/s arbitration and 5 Mbit/s data, with a warning. The data
// timing is sent even for a channel that will run CAN 2.0.
Status MorvaneUsbDevice::configure_baudrate(uint8_t channel, uint32_t arbitration_rate,
                                            uint32_t data_rate) {
    auto arbitration = morvane_arbitration_timing(arbitration_rate);
    if (!arbitration) {
        LOG_WARN(kMorvaneTarget, "Unsupported arbitration baudrate: {}, using 1Mbps",
                 arbitration_rate);
        arbitration = morvane_arbitration_timing(1'000'000);
    }
    VELMO_CHECK(set_bittiming(channel, *arbitration));
    auto data = morvane_data_timing(data_rate);
    if (!data) {
        LOG_WARN(kMorvaneTarget, "Unsupported data baudrate: {}, using 5Mbps", data_rate);
        data = morvane_data_timing(5'000'000);
    }
    VELMO_CHECK(set_data_bittiming(channel, *data));
    LOG_INFO(kMorvaneTarget, "Morvane baudrate configured: arb={}Mbps, data={}Mbps",
             arbitration_rate / 1'000'000, data_rate / 1'000'000);
    return {};
}

Status MorvaneUsbDevice::write_frame(const MorvaneHostFrame& frame) {
    if (!handle_) return morvane_not_open();
    // The frame cannot be on the bus before its write starts.
    const std::optional<uint32_t> earliest = clock_.earliest(morvane_host_now());
    VELMO_TRY(MorvaneRecord record, encode_host_frame(frame));
    LOG_DEBUG(kMorvaneTarget, "Morvane TX: can_id=0x{:08X}, channel={}, data={}", frame.can_id,
              frame.channel, fmtx::hex_list(frame.data));
    // An OUT endpoint address with the IN bit set is refused before any transfer.
    if (ep_out_ & kEndpointIn) return morvane_usb_error(kUsbErrorInvalidParam);
    size_t written = 0;
    while (written < record.size()) {
        int moved = 0;
        int rc = handle_->bulk_transfer(ep_out_, std::span(record).subspan(written), moved,
                                        kWriteTimeoutMs);
        // The clamp keeps a reported count from pushing `written` past the record.
        moved = std::clamp(moved, 0, static_cast<int>(record.size() - written));
        if (rc < 0 && !partial(rc, moved)) return morvane_usb_error(rc);
        // A success that moved nothing would loop for ever: the adapter stalls.
        if (moved == 0) return morvane_usb_error(kUsbErrorIo);
        written += static_cast<size_t>(moved);
    }
    // Only a fully sent record becomes the channel's request. A failed write leaves the echo
    // bookkeeping as it was.
    echoes_.on_write(frame, earliest);
    return {};
}

Result<std::vector<MorvaneHostFrame>> MorvaneUsbDevice::read_bulk() {
    return read_bulk(read_timeout_);
}

Result<std::vector<MorvaneHostFrame>> MorvaneUsbDevice::read_bulk(
    std::chrono::milliseconds timeout) {
    if (!handle_) return morvane_not_open();
    if (!(ep_in_ & kEndpointIn)) return morvane_usb_error(kUsbErrorInvalidParam);
    std::array<uint8_t, kBulkReadSize> buffer{};
    int moved = 0;
    int rc = handle_->bulk_transfer(ep_in_, buffer, moved, static_cast<unsigned>(timeout.count()));
    moved = std::clamp(moved, 0, static_cast<int>(buffer.size()));
    if (rc < 0 && !partial(rc, moved)) {
        // A timeout that moved nothing is an empty read, not an error.
        if (rc == kUsbErrorTimeout) return std::vector<MorvaneHostFrame>{};
        return morvane_usb_error(rc);
    }
    // Only the moved bytes are split, and one transfer can carry several records.
    return split_bulk_records(std::span(buffer).first(static_cast<size_t>(moved)));
}

void MorvaneUsbDevice::forget_echoes() {
    echoes_.forget();
    clock_.forget();
    stamped_ = false;
}

bool MorvaneUsbDevice::awaits_echo(bool only_channel, uint8_t channel) const {
    // Until a stamped record has arrived, the adapter is treated as unstamped: reads do not hold
    // frames back for echoes.
    if (!stamped_) return false;
    return only_channel ? echoes_.awaits(channel) : echoes_.awaits_any();
}

// A frame counts as before the request when its stamp precedes the stamp of the request's echo on
// the wrapping clock, and its identifier answers the request. For example, with since = 1000, an
// answering identifier stamped 990 is dropped and one stamped 1010 is kept.
bool MorvaneUsbDevice::before_request(uint8_t channel, uint32_t can_id, uint32_t stamp) const {
    if (!stamped_) return false;
    const std::optional<uint32_t> since = echoes_.since(channel);
    // Stamp 0 is no stamp (a record cut short before it): such a frame is not judged.
    return stamp != 0 && since && morvane_stamp_earlier(stamp, *since) &&
           echoes_.answers(channel, can_id);
}

void MorvaneUsbDevice::on_echo(const MorvaneHostFrame& echo) {
    switch (echoes_.on_echo(echo)) {
        case MorvaneEchoes::EchoOf::Nothing:
            return;
        case MorvaneEchoes::EchoOf::EarlierWrite:
            LOG_DEBUG(kMorvaneTarget,
                      "Morvane RX: late echo of an earlier can_id=0x{:X} on channel {}",
                      echo.can_id, echo.channel);
            return;
        case MorvaneEchoes::EchoOf::Request:
            break;
    }
    if (!echoes_.since(echo.channel)) return;  // without its stamp nothing is judged by it
    // Replies queued before the echo arrived can be judged now that its stamp is known.
    const size_t dropped = queue_.drop_frames([&](const CanQueueKey& key, uint32_t stamp) {
        return key.channel == echo.channel && before_request(key.channel, key.can_id, stamp);
    });
    if (dropped > 0)
        LOG_DEBUG(kMorvaneTarget,
                  "Morvane dropped {} queued frames received before the request on channel {}",
                  dropped, echo.channel);
}

void MorvaneUsbDevice::sort_frames(std::vector<MorvaneHostFrame>& frames, bool only_channel,
                                   uint8_t channel, bool filter_id, uint32_t can_id,
                                   std::optional<CanFrame>& taken) {
    // One receive time for the whole batch, since all its records came in one transfer.
    const auto received = morvane_host_now();
    for (MorvaneHostFrame& f : frames) {
        if (f.timestamp != 0) {
            // stamped_ stays set until forget_echoes, so a single stamped record switches the
            // device to echo ordering.
            stamped_ = true;
            clock_.note(f.timestamp, received);
        }
        if (f.echo_id != kMorvaneBusEchoId) {  // the echo of a frame we sent
            // Read before on_echo so the change from awaiting to not awaiting can be seen. Only
            // that change lets a queued frame be taken from inside the batch.
            const bool awaited = awaits_echo(only_channel, channel);
            on_echo(f);
            // Frames queued while the echo was awaited may be taken now.
            if (awaited && !taken && !awaits_echo(only_channel, channel))
                taken = take_queued(only_channel, channel, filter_id, can_id);
            continue;
        }
        if (f.can_id & kMorvaneErrorBit) {
            LOG_DEBUG(kMorvaneTarget, "CAN RX: skipping error frame can_id=0x{:X}, data={}",
                      f.can_id, fmtx::hex_list(f.data));
            continue;
        }
        if (before_request(f.channel, f.can_id, f.timestamp)) {
            LOG_DEBUG(kMorvaneTarget,
                      "Morvane RX: dropping can_id=0x{:X} on channel {}, received before the "
                      "request",
                      f.can_id, f.channel);
            continue;
        }
        // The frame is returned only when it matches the channel and identifier rules, nothing has
        // been taken yet, and no echo is owed. Everything else, including later matches, is queued
        // under its channel and identifier.
        const bool wanted = !(only_channel && f.channel != channel) &&
                            (!filter_id || f.can_id == can_id) && !taken &&
                            !awaits_echo(only_channel, channel);
        if (wanted)
            taken = CanFrame{f.can_id, std::move(f.data)};
        else
            queue_.push({f.channel, f.can_id}, CanFrame{f.can_id, std::move(f.data)}, f.timestamp);
    }
}

size_t MorvaneUsbDevice::drop_queued(uint8_t channel, std::function<bool(uint32_t can_id)> stale) {
    // Without stamps a frame still in the adapter cannot be told from the
    // answer once the request is out: it is taken in and dropped before.
    for (int read = 0; !stamped_ && read < kDrainReads; ++read) {
        auto frames = read_bulk(kDrainReadTimeout);
        if (!frames.ok() || frames->empty()) break;
        std::optional<CanFrame> none_taken = CanFrame{};  // set: every frame is queued
        sort_frames(*frames, false, 0, false, 0, none_taken);
    }
    const size_t dropped = queue_.drop_keys(
        [&](const CanQueueKey& key) { return key.channel == channel && stale(key.can_id); });
    // Kept for before_request, which only drops frames whose identifiers answer the request.
    echoes_.set_answers(channel, std::move(stale));
    return dropped;
}

// Without an identifier filter, the queue's first frame passing the channel rule is taken. With a
// filter across all channels, the lowest channel number wins.
std::optional<CanFrame> MorvaneUsbDevice::take_queued(bool only_channel, uint8_t channel,
                                                      bool filter_id, uint32_t can_id) {
    if (!filter_id)
        return queue_.take_first(
            [&](const CanQueueKey& key) { return !only_channel || key.channel == channel; });
    if (only_channel) return queue_.take({channel, can_id});
    for (unsigned c = 0; c < channel_count_; ++c)
        if (auto f = queue_.take({static_cast<uint8_t>(c), can_id})) return f;
    return std::nullopt;
}

Result<std::optional<CanFrame>> MorvaneUsbDevice::read_frame(bool only_channel, uint8_t channel,
                                                             bool filter_id, uint32_t can_id) {
    // Queued frames are served first, except while the request's echo is still owed.
    if (!awaits_echo(only_channel, channel))
        if (auto f = take_queued(only_channel, channel, filter_id, can_id)) return f;

    // The adapter echoes every frame we send in a transfer of its own, ahead of
    // the reply: a read that brought records but nothing to take is followed
    // by one more read at once, rather than a pause of the receive loop.
    std::optional<CanFrame> taken;
    for (int read = 0; read < kReadsPerCall && !taken; ++read) {
        VELMO_TRY(auto frames, read_bulk());
        // A read that timed out empty ends the call, and the caller's loop decides whether to
        // wait.
        if (frames.empty()) break;
        sort_frames(frames, only_channel, channel, filter_id, can_id, taken);
    }
    return taken;
}

}  // namespace velmo
