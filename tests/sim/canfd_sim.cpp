#include "sim/canfd_sim.h"

#include <atomic>
#include <cstring>

#include "qz_velmo_sdk.h"
#include "transport/modbus_frame.h"

namespace velmo::sim {

namespace {

constexpr uint8_t kIllegalDataValue = 0x03;

// The bus the host's C callbacks lead to (C callbacks carry no user pointer).
std::atomic<CanFdSim*> g_host_bus{nullptr};

int host_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
    CanFdSim* bus = g_host_bus.load();
    if (bus == nullptr || (data == nullptr && len != 0)) return -1;
    std::vector<uint8_t> bytes(data, data + len);
    return bus->send(slave_id, can_id, std::move(bytes)).ok() ? 0 : -1;
}

int host_rx(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag, uint32_t* out_can_id,
            uint8_t* out_data, size_t* out_len) {
    CanFdSim* bus = g_host_bus.load();
    if (bus == nullptr) return -1;
    CanFrame frame = bus->receive(slave_id, expected_can_id, flag);
    if (frame.data.size() > VELMO_CAN_RX_BUFFER_SIZE) return -1;
    *out_can_id = frame.can_id;
    if (!frame.data.empty()) std::memcpy(out_data, frame.data.data(), frame.data.size());
    *out_len = frame.data.size();
    return 0;
}

size_t padded_length(size_t n) {
    for (size_t len : {8, 12, 16, 20, 24, 32, 48, 64})
        if (n <= len) return n <= 8 ? n : len;
    return n;
}

}  // namespace

CanFdSim::~CanFdSim() {
    uninstall();
}

SimHand& CanFdSim::add_hand(uint8_t slave_id, const HandProfile& profile) {
    std::lock_guard lk(mu_);
    auto& slot = hands_[slave_id];
    slot = std::make_unique<SimHand>(slave_id, profile);
    return *slot;
}

SimHand* CanFdSim::hand(uint8_t slave_id) {
    std::lock_guard lk(mu_);
    auto it = hands_.find(slave_id);
    return it == hands_.end() ? nullptr : it->second.get();
}

void CanFdSim::set_knobs(CanFdBusKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = knobs;
}

std::vector<SentCanFrame> CanFdSim::sent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

void CanFdSim::clear_sent() {
    std::lock_guard lk(mu_);
    sent_.clear();
}

void CanFdSim::inject(CanFrame frame) {
    std::lock_guard lk(mu_);
    queue_.push_back({std::move(frame), 0});
}

size_t CanFdSim::queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

size_t CanFdSim::receives() const {
    std::lock_guard lk(mu_);
    return receives_;
}

size_t CanFdSim::empty_receives() const {
    std::lock_guard lk(mu_);
    return empty_receives_;
}

size_t CanFdSim::frames_dropped() const {
    std::lock_guard lk(mu_);
    return frames_dropped_;
}

Status CanFdSim::send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
    std::lock_guard lk(mu_);
    sent_.push_back({slave_id, can_id, data});
    const CanFdBusKnobs knobs = knobs_;
    if (knobs.silent) return {};
    // The request is as long as the identifier's low byte says; the rest is padding.
    const size_t length = can_id & 0xFF;
    if (length < 4 || length > data.size() ||
        !modbus_crc_ok(std::span<const uint8_t>(data.data(), length))) {
        ++frames_dropped_;
        return {};
    }
    answer(static_cast<uint8_t>((can_id >> 8) & 0xFF), std::span(data.data(), length), knobs);
    return {};
}

void CanFdSim::answer(uint8_t master_id, std::span<const uint8_t> request,
                      const CanFdBusKnobs& knobs) {
    const uint8_t target = request[0];
    for (auto& [id, hand] : hands_) {
        if (target != 0 && target != id) continue;
        auto out = hand->serve(request);
        if (!out) continue;
        std::vector<uint8_t> reply = std::move(out->bytes);
        // A reply that no CAN FD frame holds: the hand refuses the request instead.
        if (reply.size() > kCanFdMaxPayload)
            reply = build_modbus_rtu_exception_reply(id, request[1], kIllegalDataValue);
        if (knobs.bad_crc && reply.size() >= 2) reply[reply.size() - 2] ^= 0xFF;
        CanFrame frame = reply_frame(id, master_id, std::move(reply), knobs);
        for (size_t i = 0; i < knobs.stale_frames; ++i) {
            auto previous = last_reply_.find(id);
            CanFrame stale =
                previous != last_reply_.end()
                    ? previous->second
                    : reply_frame(id, master_id,
                                  build_modbus_rtu_read_reply(id, kFnReadHoldingRegisters, {}),
                                  knobs);
            queue_.push_back({std::move(stale), 0});
        }
        last_reply_[id] = frame;
        queue_.push_back({std::move(frame), knobs.late_by});
    }
}

CanFrame CanFdSim::reply_frame(uint8_t slave_id, uint8_t master_id, std::vector<uint8_t> reply,
                               const CanFdBusKnobs& knobs) const {
    const uint32_t can_id = uint32_t{knobs.reply_slave_id.value_or(slave_id)} << 16 |
                            uint32_t{knobs.reply_master_id.value_or(master_id)} << 8 |
                            static_cast<uint8_t>(reply.size());
    if (knobs.pad_replies) reply.resize(padded_length(reply.size()), 0x00);
    return CanFrame{can_id, std::move(reply)};
}

CanFrame CanFdSim::receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) {
    std::lock_guard lk(mu_);
    ++receives_;
    if (!queue_.empty() && queue_.front().hold == 0) {
        CanFrame frame = std::move(queue_.front().frame);
        queue_.pop_front();
        return frame;
    }
    if (!queue_.empty()) --queue_.front().hold;
    ++empty_receives_;
    return {};
}

void CanFdSim::install_host_callbacks() {
    g_host_bus.store(this);
    {
        std::lock_guard lk(mu_);
        host_installed_ = true;
    }
    ::set_can_tx_callback(&host_tx);
    ::set_can_rx_callback(&host_rx);
}

void CanFdSim::register_backend(std::string tag) {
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

void CanFdSim::uninstall() {
    bool host = false;
    std::optional<std::string> tag;
    {
        std::lock_guard lk(mu_);
        host = std::exchange(host_installed_, false);
        tag = std::exchange(backend_tag_, std::nullopt);
    }
    if (host) {
        CanFdSim* self = this;
        if (g_host_bus.compare_exchange_strong(self, nullptr)) {
            ::set_can_tx_callback(nullptr);
            ::set_can_rx_callback(nullptr);
        }
    }
    if (tag) release_can_backend(*tag);
}

}  // namespace velmo::sim
