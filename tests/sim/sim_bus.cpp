#include "sim/sim_bus.h"

#include "transport/modbus/modbus_frame.h"

namespace velmo::sim {

std::vector<Outgoing> SimBus::on_bytes(std::span<const uint8_t> bytes) {
    std::vector<Outgoing> out;
    uint32_t wanted = answer_rate_.load();
    if (wanted != 0 && line_rate_ != wanted) {
        // At another rate every byte is garbled: nothing the hands could frame.
        chunks_at_other_rates_.fetch_add(1);
        pending_.clear();
        return out;
    }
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
    uint8_t absent = absent_reply_.load();
    if (absent != 0 && target != 0 && hands_.find(target) == nullptr) {
        out.push_back({build_modbus_rtu_exception_reply(target, frame[1], absent), {}});
        return;
    }
    hands_.for_each([&](uint8_t, SimHand& hand) {
        // The hand's own id: a renumbered hand answers under its new one.
        if (target != 0 && target != hand.slave_id()) return;
        if (auto reply = hand.serve(frame)) out.push_back(std::move(*reply));
    });
}

}  // namespace velmo::sim
