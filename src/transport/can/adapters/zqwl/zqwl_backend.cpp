/*
 * Opens, reconfigures and closes the process-wide serial CAN adapter, and routes its sends and
 * receives through the shared request engine. zqwl_open turns the two bit rates into one code
 * byte, reuses a port already open when the name matches and reconfigures only when the code byte
 * changed, then installs the CAN 2.0 or CAN FD send and receive pair. Every device access goes
 * through ZQWL_DEVICE() under its mutex, taken per call by ZqwlReads. zqwl_list_devices keeps only
 * USB serial ports with the adapter's vendor and a known product id.
 */
#include "transport/can/adapters/zqwl/zqwl_backend.h"

#include <array>
#include <thread>
#include <utility>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/can_receive_profiles.h"

namespace velmo {

namespace {

// The arbitration codes use the high nibble and the data codes the low nibble, so the two combine
// with a bitwise OR; 500 000 and 2 000 000 bit/s give 0x20 | 2 = 0x22.
constexpr std::array<std::pair<uint32_t, uint8_t>, 15> kArbitrationCodes{{
    {1'000'000, 0x00},
    {800'000, 0x10},
    {500'000, 0x20},
    {400'000, 0x30},
    {250'000, 0x40},
    {200'000, 0x50},
    {125'000, 0x60},
    {100'000, 0x70},
    {50'000, 0x80},
    {40'000, 0x90},
    {25'000, 0xA0},
    {20'000, 0xB0},
    {15'000, 0xC0},
    {10'000, 0xD0},
    {5'000, 0xE0},
}};
constexpr std::array<std::pair<uint32_t, uint8_t>, 11> kDataCodes{{
    {5'000'000, 0},
    {4'000'000, 1},
    {2'000'000, 2},
    {1'000'000, 3},
    {800'000, 4},
    {500'000, 5},
    {400'000, 6},
    {250'000, 7},
    {200'000, 8},
    {125'000, 9},
    {100'000, 10},
}};

constexpr std::array<ZqwlModel, 6> kModels{{
    {true, 2},   // 0x0100
    {true, 1},   // 0x0101
    {false, 2},  // 0x0102
    {false, 1},  // 0x0103
    {false, 4},  // 0x0104
    {true, 4},   // 0x0105
}};

// Linear search for an exact rate: there is no rounding to the nearest rate, so 999 999 bit/s
// gives nullopt.
template <size_t N>
std::optional<uint8_t> code_of(const std::array<std::pair<uint32_t, uint8_t>, N>& table,
                               uint32_t rate) {
    for (const auto& [r, code] : table)
        if (r == rate) return code;
    return std::nullopt;
}

Error error_of(const ZqwlError& e) {
    return e.to_error();
}

Error io_error(std::string text) {
    return ZqwlError{ZqwlError::IoError{std::move(text)}}.to_error();
}

// Settling after the start command: the adapter may still send replies and
// frames of the old configuration; everything received meanwhile is dropped.
void settle(ZqwlDevice& device) {
    LOG_INFO(kZqwlTarget, "⏳ Waiting for CAN to start...");
    // The queues and line are cleared after each of the two waits; the second clear drops what
    // arrived during the second wait.
    std::this_thread::sleep_for(zqwl_timings().open_settle);
    device.reset_queues_and_line();
    std::this_thread::sleep_for(zqwl_timings().open_settle_again);
    device.reset_queues_and_line();
    LOG_DEBUG(kZqwlTarget, "ZQWL buffers cleared, adapter ready to communicate");
}

// Channel 0 configured and started at `codes`, then the settle. A failure
// closes the port: an adapter left half configured must not be re-used as if
// it had started.
ZqwlStatus configure_and_start(ZqwlDevice& device, uint8_t arbitration, uint8_t data) {
    ZqwlStatus failed = config_can_channel(device, 0, arbitration, data);
    if (!failed) failed = start_can(device, true, false);
    if (failed) {
        device.close();
        return failed;
    }
    // Recorded only after both commands succeed, so a later open of the same port compares its
    // requested codes with what the adapter really runs.
    device.configured_codes = static_cast<uint8_t>(arbitration | data);
    settle(device);
    return std::nullopt;
}

// The engine's view of the process-wide device: each call under its lock.
class ZqwlReads final : public CanReceiveDevice {
  public:
    // Each method takes the slot's lock for its own call only, so the engine's waits between calls
    // do not hold the device.
    Status write_one(bool fd, uint32_t can_id, std::vector<uint8_t> data) override {
        const ZqwlCanFrame frame = zqwl_data_frame(can_id, std::move(data), fd);
        ZqwlSlot& slot = ZQWL_DEVICE();
        std::lock_guard lk(slot.mu);
        if (auto err = slot.device.write_frame(frame))
            return Error::format("{}: {}", fd ? "ZQWL CANFD send error" : "ZQWL send error",
                                 err->display());
        return {};
    }
    size_t drop_held(const std::function<bool(uint32_t can_id)>& stale) override {
        ZqwlSlot& slot = ZQWL_DEVICE();
        std::lock_guard lk(slot.mu);
        return slot.device.drop_queued(stale);
    }
    // The first argument is ignored; a device error becomes an Error, and an empty read becomes
    // nothing rather than a failure.
    Result<CanDeviceRead> read_one(bool, std::optional<uint32_t> id_filter) override {
        ZqwlSlot& slot = ZQWL_DEVICE();
        std::lock_guard lk(slot.mu);
        auto got = slot.device.read_frame(id_filter);
        if (auto* err = std::get_if<ZqwlError>(&got)) return error_of(*err);
        auto& frame = std::get<std::optional<CanFrame>>(got);
        return frame ? CanDeviceRead::of(std::move(*frame)) : CanDeviceRead::nothing();
    }
    size_t queued_frames() override {
        ZqwlSlot& slot = ZQWL_DEVICE();
        std::lock_guard lk(slot.mu);
        return slot.device.queued_frames();
    }
    void purge() override {
        ZqwlSlot& slot = ZQWL_DEVICE();
        std::lock_guard lk(slot.mu);
        slot.device.purge_frames();
    }
};

}  // namespace

std::optional<ZqwlModel> zqwl_model(uint16_t product_id) {
    // The model's index is the product id's offset from the first product id; ids outside the
    // range give nullopt.
    if (product_id < kZqwlFirstProduct || product_id > kZqwlLastProduct) return std::nullopt;
    return kModels[product_id - kZqwlFirstProduct];
}

std::optional<uint8_t> zqwl_arbitration_code(uint32_t bits_per_second) {
    return code_of(kArbitrationCodes, bits_per_second);
}

std::optional<uint8_t> zqwl_data_code(uint32_t bits_per_second) {
    return code_of(kDataCodes, bits_per_second);
}

Status zqwl_open(const std::string& port, uint32_t arbitration_rate, uint32_t data_rate,
                 bool canfd) {
    // Checked before our route is released: a mistyped rate must not cut off
    // the hands the adapter serves now.
    const auto arbitration = zqwl_arbitration_code(arbitration_rate);
    if (!arbitration)
        return io_error(fmt::format("Unsupported arbitration baudrate: {}", arbitration_rate));
    const auto data = zqwl_data_code(data_rate);
    if (!data) return io_error(fmt::format("Unsupported data baudrate: {}", data_rate));
    const uint8_t codes = static_cast<uint8_t>(*arbitration | *data);

    CanBackendRegistration registration(kCanOwnerZqwl);
    {
        ZqwlSlot& slot = ZQWL_DEVICE();
        std::lock_guard lk(slot.mu);
        ZqwlDevice& device = slot.device;
        // Only the same port name is reused; any other port, or no open port, closes the device
        // and opens the requested one.
        if (device.is_open() && device.port_name() == port) {
            LOG_INFO(kZqwlTarget, "ZQWL device already open on {}, reusing connection", port);
            // Cleared before any reconfiguration, so frames left from earlier users of the
            // connection are not taken as replies.
            device.reset_queues_and_line();
            // Other rates than the adapter runs at: configure it anew, or the
            // bus would stay at the old rates while the host believes the new.
            if (device.configured_codes != codes)
                if (auto err = configure_and_start(device, *arbitration, *data))
                    return error_of(*err);
        } else {
            device.close();
            // The port itself runs at the fixed line rate; the CAN rates are set afterwards by the
            // configure commands.
            if (auto err = device.open_port(port, kZqwlLineRate)) return error_of(*err);
            if (auto err = configure_and_start(device, *arbitration, *data)) return error_of(*err);
        }
    }
    LOG_INFO(kZqwlTarget, "ZQWL {} device initialized: port={}, arb_baud={}, data_baud={}",
             canfd ? "CANFD" : "CAN", port, arbitration_rate, data_rate);
    // Installed only after the lock is released and only on success; each early return above
    // leaves the send and receive pair uninstalled.
    if (canfd)
        registration.install(&zqwl_canfd_send, &zqwl_canfd_receive);
    else
        registration.install(&zqwl_can_send, &zqwl_can_receive);
    return {};
}

void zqwl_close() {
    CanBackendRegistration registration(kCanOwnerZqwl);
    ZqwlSlot& slot = ZQWL_DEVICE();
    std::lock_guard lk(slot.mu);
    // Closing a device that is not open does nothing and logs nothing.
    if (!slot.device.is_open()) return;
    slot.device.close();
    LOG_INFO(kZqwlTarget, "ZQWL CAN device closed");
}

// Enumeration failures are wrapped with their message; a port is kept only when it is USB, has the
// adapter's vendor id and has a product id that zqwl_model knows.
Result<std::vector<ZqwlDeviceInfo>> zqwl_list_devices(const PortEnumeration& enumerate) {
    auto ports = enumerate();
    if (!ports.ok()) return Error::format("Failed to list ports: {}", ports.error().message());
    std::vector<ZqwlDeviceInfo> out;
    for (const auto& p : *ports) {
        if (p.kind != SerialPortKind::Usb || p.vendor_id != kZqwlVendorId) continue;
        if (!zqwl_model(p.product_id)) continue;
        out.push_back({p.port_name, p.serial_number, p.vendor_id, p.product_id});
    }
    return out;
}

// The same listing over the system's serial ports; the other overload takes any enumerator.
Result<std::vector<ZqwlDeviceInfo>> zqwl_list_devices() {
    return zqwl_list_devices(&enumerate_system_serial_ports);
}

Status zqwl_can_send(uint8_t, uint32_t can_id, std::vector<uint8_t> data) {
    // Only the CAN 2.0 path checks the payload here, before the request is sent; the CAN FD path
    // passes it on unchecked.
    if (Status s = check_can20_payload(data); !s.ok()) return s;
    ZqwlReads device;
    return can_send_request(kZqwlReceive, device, false, can_id, std::move(data));
}

Status zqwl_canfd_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    LOG_DEBUG(kZqwlTarget, "ZQWL CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave_id,
              can_id, fmtx::hex_list(data));
    ZqwlReads device;
    return can_send_request(kZqwlReceive, device, true, can_id, std::move(data));
}

Result<CanFrame> zqwl_can_receive(uint8_t, uint32_t expected_can_id, uint8_t flag) {
    ZqwlReads device;
    return can20_receive(kZqwlReceive, device, expected_can_id, flag, can_receive_sleeper());
}

// The slave id goes to the FD receive, and the flag is ignored, while the CAN 2.0 receive uses the
// flag and ignores the slave id.
Result<CanFrame> zqwl_canfd_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t) {
    ZqwlReads device;
    return canfd_receive(kZqwlReceive, device, slave_id, expected_can_id, can_receive_sleeper());
}

}  // namespace velmo
