#include "sim/sim_bus.h"

#include "transport/modbus_frame.h"

namespace velmo::sim {

std::vector<Outgoing> SimBus::on_bytes(std::span<const uint8_t> bytes) {
    std::vector<Outgoing> out;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
        auto length = request_frame_length(pending_);
        // Unknown function: only the frame gap tells where it ends (on_idle).
        if (!length || *length == 0 || pending_.size() < *length) break;
        std::span<const uint8_t> frame(pending_.data(), *length);
        if (!modbus_crc_ok(frame)) {
            // Lost sync: a real slave waits for the next gap; drop everything.
            frames_dropped_.fetch_add(1);
            pending_.clear();
            break;
        }
        dispatch(frame, out);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(*length));
    }
    return out;
}

std::vector<Outgoing> SimBus::on_idle() {
    std::vector<Outgoing> out;
    if (pending_.empty()) return out;
    if (pending_.size() >= 4 && modbus_crc_ok(pending_))
        dispatch(pending_, out);
    else
        frames_dropped_.fetch_add(1);
    pending_.clear();
    return out;
}

void SimBus::dispatch(std::span<const uint8_t> frame, std::vector<Outgoing>& out) {
    uint8_t target = frame[0];
    hands_.for_each([&](uint8_t, SimHand& hand) {
        // The hand's own id: a renumbered hand answers under its new one.
        if (target != 0 && target != hand.slave_id()) return;
        if (auto reply = hand.serve(frame)) out.push_back(std::move(*reply));
    });
}

}  // namespace velmo::sim
