/*
 * Opens one channel of the USB adapter, installs send and receive callbacks for it through a
 * CanBackendRegistration, and adapts a channel to the shared receive engine. Every device step
 * goes through the one MorvaneSlot from MORVANE_DEVICE() and is taken under its mutex. As a
 * result, the free functions here and the per-call MorvaneReads views share one open device, its
 * queues and its echo state. Callbacks are installed only at the end of a successful morvane_open.
 * Each callback builds a MorvaneReads for its channel and hands it, with the kMorvaneReceive
 * profile, to can_send_request, can20_receive or canfd_receive.
 */
#include "transport/can/adapters/usb/morvane_backend.h"

#include <atomic>
#include <thread>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/usb/morvane_usb_device.h"
#include "transport/can/can_receive_profiles.h"

namespace velmo {

namespace {

// Pause in milliseconds between starting a channel and the final purge in morvane_open. It is
// atomic so set_morvane_start_settle can change it while another thread opens.
std::atomic<int64_t> g_start_settle_ms{100};

// Builds one write record. The identifier is cut to 29 bits and marked extended only when it
// exceeds the 11-bit range: 0x123 stays standard, 0x800 goes extended. The length code is the
// smallest that holds the payload, so 9 bytes get code 9, which carries 12 bytes. echo_id is 0 on
// every write.
MorvaneHostFrame host_frame(uint8_t channel, uint32_t can_id, std::vector<uint8_t> data,
                            uint8_t flags) {
    MorvaneHostFrame f;
    f.echo_id = 0;
    f.can_id = can_id & 0x1FFFFFFF;
    f.extended = can_id > 0x7FF;
    f.dlc = canfd_dlc_for_length(data.size());
    f.data = std::move(data);
    f.channel = channel;
    f.flags = flags;
    return f;
}

// The engine's view of one channel of the adapter: each call under its lock.
class MorvaneReads final : public CanReceiveDevice {
  public:
    explicit MorvaneReads(uint8_t channel) : channel_(channel) {}

    // On success the device takes this frame as the channel's request in hand, so its echo can be
    // matched later. On failure the device's message is kept behind a prefix naming CAN or CAN FD.
    Status write_one(bool fd, uint32_t can_id, std::vector<uint8_t> data) override {
        auto frame = host_frame(channel_, can_id, std::move(data),
                                fd ? kMorvaneFlagsCanFd : kMorvaneFlagsCan20);
        MorvaneSlot& slot = MORVANE_DEVICE();
        std::lock_guard lk(slot.mu);
        if (Status s = slot.device.write_frame(frame); !s.ok())
            return Error::format("{}: {}", fd ? "Morvane CANFD send error" : "Morvane send error",
                                 s.error().message());
        return {};
    }
    // Drops this channel's queued frames whose identifier `stale` accepts. The device also keeps
    // `stale` as the identifiers that answer the request. A closed device gives 0 without being
    // touched.
    size_t drop_held(const std::function<bool(uint32_t can_id)>& stale) override {
        MorvaneSlot& slot = MORVANE_DEVICE();
        std::lock_guard lk(slot.mu);
        if (!slot.device.is_open()) return 0;
        return slot.device.drop_queued(channel_, stale);
    }

    // The first argument is ignored because the same read serves CAN and CAN FD. A read that finds
    // nothing returns nothing() rather than an error, leaving the wait to the caller's loop.
    Result<CanDeviceRead> read_one(bool, std::optional<uint32_t> id_filter) override {
        MorvaneSlot& slot = MORVANE_DEVICE();
        std::lock_guard lk(slot.mu);
        if (!slot.device.is_open()) return morvane_not_open();
        // true restricts the read to channel_. The 0 from value_or is not used, because filter_id
        // is then false.
        VELMO_TRY(auto frame, slot.device.read_frame(true, channel_, id_filter.has_value(),
                                                     id_filter.value_or(0)));
        return frame ? CanDeviceRead::of(std::move(*frame)) : CanDeviceRead::nothing();
    }
    size_t queued_frames() override {
        MorvaneSlot& slot = MORVANE_DEVICE();
        std::lock_guard lk(slot.mu);
        return slot.device.queued_frames();
    }
    void purge() override {
        MorvaneSlot& slot = MORVANE_DEVICE();
        std::lock_guard lk(slot.mu);
        slot.device.purge_queues();
    }

  private:
    uint8_t channel_;
};

// Checks the rates against the timing tables before anything touches the device. The data rate is
// checked only for CAN FD, so a CAN 2.0 open accepts any data_rate.
Status check_rates(bool canfd, uint32_t arbitration_rate, uint32_t data_rate) {
    if (!morvane_arbitration_timing(arbitration_rate))
        return Error::format("Unsupported arbitration baudrate: {}", arbitration_rate);
    if (canfd && !morvane_data_timing(data_rate))
        return Error::format("Unsupported data baudrate: {}", data_rate);
    return {};
}

}  // namespace

void set_morvane_start_settle(std::chrono::milliseconds pause) {
    g_start_settle_ms.store(pause.count());
}

Status morvane_open(uint8_t channel, bool canfd, uint32_t arbitration_rate, uint32_t data_rate) {
    // A rate the adapter cannot run would put the bus at a rate nobody asked
    // for: refused before our route is released or the adapter touched.
    VELMO_CHECK(check_rates(canfd, arbitration_rate, data_rate));
    // Callbacks are installed on this registration only after every device step below has
    // succeeded.
    CanBackendRegistration registration(kCanOwnerMorvane);
    {
        MorvaneSlot& slot = MORVANE_DEVICE();
        std::lock_guard lk(slot.mu);
        // An open device is reused and only its queues emptied, so the USB open and reset are not
        // repeated.
        if (slot.device.is_open()) {
            LOG_INFO(kMorvaneTarget, "Morvane device already open, reusing connection");
            slot.device.purge_queues();
        } else {
            VELMO_CHECK(slot.device.open());
        }
        // On a CAN 2.0 open an unchecked data_rate can reach here, and configure_baudrate then
        // uses its default data timing.
        VELMO_CHECK(slot.device.configure_baudrate(channel, arbitration_rate, data_rate));
        // Hardware timestamps are always requested. Echo matching and dropping replies stamped
        // before a request depend on them.
        VELMO_CHECK(slot.device.start_channel(channel, canfd, true));
        // Frames the bus carried while the channel came up are not replies.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_start_settle_ms.load()));
        slot.device.purge_queues();
    }
    LOG_INFO(kMorvaneTarget, "Morvane {} device initialized: channel={}, arb_baud={}, data_baud={}",
             canfd ? "CANFD" : "CAN", channel, arbitration_rate, data_rate);
    // The CAN FD receive passes the slave id on. The CAN 2.0 receive ignores it and passes the
    // receive flag instead.
    if (canfd) {
        registration.install(
            [channel](uint8_t slave, uint32_t id, std::vector<uint8_t> data) {
                return morvane_canfd_send(channel, slave, id, std::move(data));
            },
            [channel](uint8_t slave, uint32_t id, uint8_t) -> Result<CanFrame> {
                return morvane_canfd_receive(channel, slave, id);
            });
    } else {
        registration.install(
            [channel](uint8_t slave, uint32_t id, std::vector<uint8_t> data) {
                return morvane_can_send(channel, slave, id, std::move(data));
            },
            [channel](uint8_t, uint32_t id, uint8_t flag) -> Result<CanFrame> {
                return morvane_can_receive(channel, id, flag);
            });
    }
    return {};
}

// Closes the whole device, not just one channel, so every channel's queues and echo state go with
// it.
void morvane_close() {
    CanBackendRegistration registration(kCanOwnerMorvane);
    MorvaneSlot& slot = MORVANE_DEVICE();
    std::lock_guard lk(slot.mu);
    slot.device.close();
    LOG_INFO(kMorvaneTarget, "Morvane CAN device closed");
}

// Enumerates adapters by vendor and product id in a fresh USB context, without using the open
// slot. An adapter that cannot be opened is still listed, with its strings empty. A string index
// of 0 means the descriptor has no such string.
Result<std::vector<MorvaneDeviceInfo>> morvane_list_devices() {
    std::shared_ptr<UsbContext> context;
    if (int rc = new_usb_context(context); rc < 0) return morvane_usb_error(rc);
    std::vector<std::shared_ptr<UsbDevice>> devices;
    if (int rc = context->device_list(devices); rc < 0) return morvane_usb_error(rc);
    std::vector<MorvaneDeviceInfo> out;
    for (const auto& dev : devices) {
        UsbDeviceDescriptor d;
        if (dev->device_descriptor(d) < 0) continue;
        if (d.vendor_id != kMorvaneVendorId || d.product_id != kMorvaneProductId) continue;
        MorvaneDeviceInfo info;
        info.bus_number = dev->bus_number();
        info.device_address = dev->device_address();
        std::unique_ptr<UsbDeviceHandle> handle;
        if (dev->open(handle) >= 0) {
            auto text = [&](uint8_t index) -> std::optional<std::string> {
                std::string s;
                if (index == 0 || handle->string_ascii(index, s) < 0) return std::nullopt;
                return s;
            };
            info.manufacturer = text(d.manufacturer_index);
            info.product = text(d.product_index);
            info.serial_number = text(d.serial_number_index);
        }
        out.push_back(std::move(info));
    }
    return out;
}

// Opens the device if needed and leaves it open, because the count is read from the device config
// during open.
Result<uint8_t> morvane_channel_count() {
    MorvaneSlot& slot = MORVANE_DEVICE();
    std::lock_guard lk(slot.mu);
    if (!slot.device.is_open()) VELMO_CHECK(slot.device.open());
    return slot.device.channel_count();
}

// The CAN 2.0 payload limit is checked before any I/O. The slave id is unused here.
Status morvane_can_send(uint8_t channel, uint8_t, uint32_t can_id, std::vector<uint8_t> data) {
    VELMO_CHECK(check_can20_payload(data));
    MorvaneReads device(channel);
    return can_send_request(kMorvaneReceive, device, false, can_id, std::move(data));
}

// There is no payload check here. Over 64 bytes, encode_host_frame refuses the frame when it is
// written.
Status morvane_canfd_send(uint8_t channel, uint8_t slave_id, uint32_t can_id,
                          std::vector<uint8_t> data) {
    LOG_DEBUG(kMorvaneTarget, "Morvane CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}",
              slave_id, can_id, fmtx::hex_list(data));
    MorvaneReads device(channel);
    return can_send_request(kMorvaneReceive, device, true, can_id, std::move(data));
}

Result<CanFrame> morvane_can_receive(uint8_t channel, uint32_t expected_can_id, uint8_t flag) {
    // A MorvaneReads holds only the channel number, so a fresh one per call loses nothing: all
    // state lives in the shared slot.
    MorvaneReads device(channel);
    return can20_receive(kMorvaneReceive, device, expected_can_id, flag, can_receive_sleeper());
}

CanFrame morvane_canfd_receive(uint8_t channel, uint8_t slave_id, uint32_t expected_can_id) {
    MorvaneReads device(channel);
    return canfd_receive(kMorvaneReceive, device, slave_id, expected_can_id, can_receive_sleeper());
}

}  // namespace velmo
