/*
 * Connects a simulated CAN bus to the library either through the host's C callbacks or through a
 * back-end registration. The C callbacks reach the bus through one global atomic pointer. The
 * registration's lambdas capture `this` directly. A mutex guards the installed flag, the back-end
 * tag and the record of sent frames. uninstall takes and clears both markers under the lock, then
 * undoes each one outside it.
 */
#include "sim/host_can_bridge.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "qz_velmo_sdk.h"

namespace velmo::sim {

namespace {

// The bus the host's C callbacks lead to (C callbacks carry no user pointer).
std::atomic<HostCanBridge*> g_host_bus{nullptr};

// Returns -1 when no bus is installed or when the data pointer is null with a nonzero length.
// Otherwise it copies the bytes and returns 0 only if the bus's send succeeds.
int host_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
    HostCanBridge* bus = g_host_bus.load();
    if (bus == nullptr || (data == nullptr && len != 0)) return -1;
    std::vector<uint8_t> bytes(data, data + len);
    return bus->send(slave_id, can_id, std::move(bytes)).ok() ? 0 : -1;
}

int host_rx(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag, uint32_t* out_can_id,
            uint8_t* out_data, size_t* out_len) {
    HostCanBridge* bus = g_host_bus.load();
    if (bus == nullptr) return -1;
    Result<CanFrame> frame = bus->receive(slave_id, expected_can_id, flag);
    // Frames longer than VELMO_CAN_RX_BUFFER_SIZE are rejected before any copy, so out_data needs
    // room for at most that many bytes.
    if (!frame.ok() || frame->data.size() > VELMO_CAN_RX_BUFFER_SIZE) return -1;
    *out_can_id = frame->can_id;
    // An empty frame skips memcpy and reports length 0.
    if (!frame->data.empty()) std::memcpy(out_data, frame->data.data(), frame->data.size());
    *out_len = frame->data.size();
    return 0;
}

}  // namespace

HostCanBridge::~HostCanBridge() {
    uninstall();
}

void HostCanBridge::install_host_callbacks() {
    // The global pointer is stored before the callbacks are set, replacing whatever bus was there
    // before.
    g_host_bus.store(this);
    {
        std::lock_guard lk(mu_);
        host_installed_ = true;
    }
    ::set_can_tx_callback(&host_tx);
    ::set_can_rx_callback(&host_rx);
}

void HostCanBridge::register_backend(std::string tag) {
    // The lambdas capture `this`. The tag is recorded only after install, so uninstall releases
    // only a registration that was made.
    CanBackendRegistration registration(tag);
    registration.install(
        [this](uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
            return send(slave_id, can_id, std::move(data));
        },
        [this](uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
            return receive(slave_id, expected_can_id, flag);
        });
    std::lock_guard lk(mu_);
    backend_tag_ = std::move(tag);
}

void HostCanBridge::uninstall() {
    bool host = false;
    std::optional<std::string> tag;
    {
        std::lock_guard lk(mu_);
        // Exchanging both markers makes a second uninstall a no-op, so the destructor can run
        // after an explicit uninstall.
        host = std::exchange(host_installed_, false);
        tag = std::exchange(backend_tag_, std::nullopt);
    }
    if (host) {
        HostCanBridge* self = this;
        // The callbacks are cleared only if the global still points at this bus. If another bus
        // has been installed since, its callbacks stay in place.
        if (g_host_bus.compare_exchange_strong(self, nullptr)) {
            ::set_can_tx_callback(nullptr);
            ::set_can_rx_callback(nullptr);
        }
    }
    if (tag) release_can_backend(*tag);
}

// Returns a copy taken under the lock, so callers can read it while the bus keeps recording
// frames.
std::vector<SentCanFrame> HostCanBridge::sent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

void HostCanBridge::clear_sent() {
    std::lock_guard lk(mu_);
    sent_.clear();
}

void HostCanBridge::record_sent(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::lock_guard lk(mu_);
    sent_.push_back({slave_id, can_id, std::move(data)});
}

}  // namespace velmo::sim
