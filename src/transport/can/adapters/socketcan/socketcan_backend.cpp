/*
 * Runs SocketCAN as the CAN back end over one process-wide device slot guarded by its own mutex.
 * Init checks the interface name, takes the SocketCAN registration, opens the socket, swaps it
 * into the slot and installs the send and receive pair of the chosen mode. Close takes the
 * registration and empties the slot. Each of the four handlers wraps the slot in a SocketCanReads
 * and passes it to the shared CAN engine. The engine then calls write_one, drop_held and read_one,
 * and each of these locks the slot for one operation only, so a close made between calls shows up
 * as "no device".
 */
#include "transport/can/adapters/socketcan/socketcan_backend.h"

#include <cstdlib>

#include "exports/c_strings.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/socketcan/socketcan_device.h"
#include "transport/can/can_deadline.h"
#include "transport/can/can_payload_text.h"
#include "transport/can/can_receive_profiles.h"

namespace velmo {

namespace {

constexpr const char* kDefaultInterface = "can0";

// Most frames one drop of stale replies reads off the socket: a bus flooding
// it must not keep a request from going out.
constexpr size_t kMaxFramesDropped = 1024;

// The engine's view of the process-wide device: each call under its lock.
class SocketCanReads final : public CanReceiveDevice {
  public:
    // On failure the message names the mode, "SocketCAN CANFD send error: " or "SocketCAN send
    // error: ", followed by the device's own message.
    Status write_one(bool fd, uint32_t can_id, std::vector<uint8_t> data) override {
        SocketCanSlot& slot = SOCKETCAN_DEVICE();
        std::lock_guard lk(slot.mu);
        if (!slot.device) return Error("SocketCAN device not open");
        Status s =
            fd ? slot.device->write_fd_frame(can_id, data) : slot.device->write_frame(can_id, data);
        if (!s.ok())
            return Error::format("{}: {}",
                                 fd ? "SocketCAN CANFD send error" : "SocketCAN send error",
                                 s.error().message());
        return {};
    }
    size_t drop_held(const std::function<bool(uint32_t can_id)>& stale) override {
        SocketCanSlot& slot = SOCKETCAN_DEVICE();
        std::lock_guard lk(slot.mu);
        if (!slot.device) return 0;
        size_t dropped = 0;
        // Every pending frame read here is discarded. Only frames with a nonzero id that the
        // predicate calls stale are counted. The loop stops at the first empty read or after 1024
        // frames.
        for (size_t n = 0; n < kMaxFramesDropped; ++n) {
            std::optional<uint32_t> id = slot.device->discard_pending_frame();
            if (!id) break;
            if (*id != 0 && stale(*id)) ++dropped;
        }
        return dropped;
    }
    // The expected id is not used, so the read takes whatever frame arrives next. No device gives
    // no_device() and an empty read gives nothing().
    Result<CanDeviceRead> read_one(bool fd, std::optional<uint32_t>) override {
        SocketCanSlot& slot = SOCKETCAN_DEVICE();
        std::lock_guard lk(slot.mu);
        if (!slot.device) return CanDeviceRead::no_device();
        if (!fd) {
            // The whole read timeout: no caller's deadline shortens a CAN 2.0 read.
            auto frame = slot.device->read_frame(socketcan_read_timeout());
            return frame ? CanDeviceRead::of(std::move(*frame)) : CanDeviceRead::nothing();
        }
        // Unlike the CAN 2.0 read, this read can fail, and its error is returned as it is. Its
        // wait is bounded by can_wait_within applied to the read timeout.
        VELMO_TRY(std::optional<CanFrame> frame,
                  slot.device->read_fd_frame(can_wait_within(socketcan_read_timeout())));
        return frame ? CanDeviceRead::of(std::move(*frame)) : CanDeviceRead::nothing();
    }
};

Result<std::string> socketcan_init(std::optional<std::string> iface, bool canfd) {
    std::string name = iface ? std::move(*iface) : socketcan_interface_name();
    // Refused before our route is released: a name that can only fail must not
    // take the bus away from the hands using it.
    if (!valid_interface_name(name))
        return Error::format("Interface not found: {}: invalid interface name",
                             fmtx::escaped(name));
    // This is created only after the name check. If open_can_socket fails, the function returns
    // here and the slot keeps its old device. install() at the end registers this mode's handlers.
    CanBackendRegistration registration(kCanOwnerSocketCan);
    VELMO_TRY(SocketCanDevice device, open_can_socket(name, canfd));
    {
        SocketCanSlot& slot = SOCKETCAN_DEVICE();
        std::lock_guard lk(slot.mu);
        slot.device.reset();  // "SocketCAN closed: {}" of the old socket, after the new one opened
        slot.device.emplace(std::move(device));
    }
    if (canfd) {
        LOG_INFO(kSocketCanTarget, "SocketCAN CANFD device initialized: {}", name);
        registration.install(&socketcan_canfd_send, &socketcan_canfd_receive);
    } else {
        LOG_INFO(kSocketCanTarget, "SocketCAN CAN device initialized: {}", name);
        registration.install(&socketcan_can_send, &socketcan_can_receive);
    }
    return name;
}

}  // namespace

// A value that utf8_repair would change counts as unusable and gives "can0". A variable that is
// set but empty is returned as "", and init then checks it with valid_interface_name.
std::string socketcan_interface_name() {
    const char* value = std::getenv("VELMO_SOCKETCAN_IFACE");
    if (value == nullptr) return kDefaultInterface;
    std::string text(value);
    if (cexp::utf8_repair(text) != text) return kDefaultInterface;
    return text;
}

Result<std::string> socketcan_init_can(std::optional<std::string> iface) {
    return socketcan_init(std::move(iface), false);
}

Result<std::string> socketcan_init_canfd(std::optional<std::string> iface) {
    return socketcan_init(std::move(iface), true);
}

// This takes the registration even when nothing is open, so the slot is emptied and the log line
// is written in every case.
void socketcan_close() {
    CanBackendRegistration registration(kCanOwnerSocketCan);
    SocketCanSlot& slot = SOCKETCAN_DEVICE();
    std::lock_guard lk(slot.mu);
    slot.device.reset();
    LOG_INFO(kSocketCanTarget, "SocketCAN device closed");
}

// The CAN 2.0 payload check runs before any device access, so a payload that fails it never
// reaches the bus. The slave id is unused here.
Status socketcan_can_send(uint8_t, uint32_t can_id, std::vector<uint8_t> data) {
    if (Status s = check_can20_payload(data); !s.ok()) return s;
    SocketCanReads device;
    return can_send_request(kSocketCanReceive, device, false, can_id, std::move(data));
}

// The slave id appears only in the debug log line.
Status socketcan_canfd_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    LOG_DEBUG(kSocketCanTarget, "SocketCAN CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}",
              slave_id, can_id, can_payload_for_log(data));
    SocketCanReads device;
    return can_send_request(kSocketCanReceive, device, true, can_id, std::move(data));
}

// The flag is passed to can20_receive; the slave id is not.
Result<CanFrame> socketcan_can_receive(uint8_t, uint32_t expected_can_id, uint8_t flag) {
    SocketCanReads device;
    return can20_receive(kSocketCanReceive, device, expected_can_id, flag, can_receive_sleeper());
}

// This is the reverse of the CAN 2.0 receive: the slave id is passed on and the flag is dropped.
Result<CanFrame> socketcan_canfd_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t) {
    SocketCanReads device;
    return canfd_receive(kSocketCanReceive, device, slave_id, expected_can_id,
                         can_receive_sleeper());
}

}  // namespace velmo
