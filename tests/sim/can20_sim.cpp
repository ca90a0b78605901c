#include "sim/can20_sim.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "qz_velmo_sdk.h"

namespace velmo::sim {

namespace {

constexpr uint8_t kParamRead = 10;

// The bus the host's C callbacks lead to (C callbacks carry no user pointer).
std::atomic<Can20Sim*> g_host_bus{nullptr};

int host_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
    Can20Sim* bus = g_host_bus.load();
    if (bus == nullptr || (data == nullptr && len != 0)) return -1;
    std::vector<uint8_t> bytes(data, data + len);
    return bus->send(slave_id, can_id, std::move(bytes)).ok() ? 0 : -1;
}

int host_rx(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag, uint32_t* out_can_id,
            uint8_t* out_data, size_t* out_len) {
    Can20Sim* bus = g_host_bus.load();
    if (bus == nullptr) return -1;
    CanFrame frame = bus->receive(slave_id, expected_can_id, flag);
    if (frame.data.size() > VELMO_CAN_RX_BUFFER_SIZE) return -1;
    *out_can_id = frame.can_id;
    if (!frame.data.empty()) std::memcpy(out_data, frame.data.data(), frame.data.size());
    *out_len = frame.data.size();
    return 0;
}

}  // namespace

Can20Sim::~Can20Sim() {
    uninstall();
}

Can20Hand& Can20Sim::add_hand(uint8_t slave_id, const HandProfile& profile) {
    auto hand = std::make_unique<Can20Hand>(slave_id, profile);
    std::lock_guard lk(mu_);
    auto& slot = hands_[slave_id];
    slot = std::move(hand);
    return *slot;
}

Can20Hand* Can20Sim::hand(uint8_t slave_id) {
    std::lock_guard lk(mu_);
    auto it = hands_.find(slave_id);
    return it == hands_.end() ? nullptr : it->second.get();
}

void Can20Sim::set_knobs(Can20BusKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = knobs;
}

std::vector<SentCanFrame> Can20Sim::sent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

void Can20Sim::clear_sent() {
    std::lock_guard lk(mu_);
    sent_.clear();
}

void Can20Sim::inject(CanFrame frame) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(frame));
}

size_t Can20Sim::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

size_t Can20Sim::receives() const {
    std::lock_guard lk(mu_);
    return receives_;
}

uint8_t Can20Sim::last_receive_flag() const {
    std::lock_guard lk(mu_);
    return last_flag_;
}

Status Can20Sim::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::lock_guard lk(mu_);
    sent_.push_back({slave_id, can_id, data});
    if (knobs_.silent) return {};
    for (auto& [id, hand] : hands_) {
        if (!hand->addressed(can_id)) continue;
        for (CanFrame& reply : hand->on_frame(can_id, data)) {
            const bool param_reply = ((can_id >> 3) & 0x0F) == kParamRead;
            if (param_reply && knobs_.echo_address && !reply.data.empty())
                reply.data[0] = *knobs_.echo_address;
            if (knobs_.reply_length) reply.data.resize(*knobs_.reply_length, 0);
            queue_.push_back(std::move(reply));
        }
    }
    return {};
}

CanFrame Can20Sim::receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    std::lock_guard lk(mu_);
    ++receives_;
    last_flag_ = flag;
    CanFrame out;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (expected_can_id != 0 && it->can_id != expected_can_id) {
            ++it;
            continue;
        }
        out.can_id = it->can_id;
        out.data.insert(out.data.end(), it->data.begin(), it->data.end());
        it = queue_.erase(it);
        if (flag != 0) break;  // one frame awaited
    }
    return out;
}

void Can20Sim::install_host_callbacks() {
    g_host_bus.store(this);
    {
        std::lock_guard lk(mu_);
        host_installed_ = true;
    }
    ::set_can_tx_callback(&host_tx);
    ::set_can_rx_callback(&host_rx);
}

void Can20Sim::register_backend(std::string tag) {
    CanBackendRegistration registration(tag);
    registration.install(
        [this](uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
            return send(slave_id, can_id, std::move(data));
        },
        [this](uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) -> Result<CanFrame> {
            return receive(slave_id, expected_can_id, flag);
        });
    std::lock_guard lk(mu_);
    backend_tag_ = std::move(tag);
}

void Can20Sim::uninstall() {
    bool host = false;
    std::optional<std::string> tag;
    {
        std::lock_guard lk(mu_);
        host = std::exchange(host_installed_, false);
        tag = std::exchange(backend_tag_, std::nullopt);
    }
    if (host) {
        Can20Sim* self = this;
        if (g_host_bus.compare_exchange_strong(self, nullptr)) {
            ::set_can_tx_callback(nullptr);
            ::set_can_rx_callback(nullptr);
        }
    }
    if (tag) release_can_backend(*tag);
}

}  // namespace velmo::sim
