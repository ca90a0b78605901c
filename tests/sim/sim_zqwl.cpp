/*
 * Simulates a ZQWL adapter. Bytes from the library build up in a buffer that the stream parser
 * reads. The parser sends configuration frames to on_config and data frames to on_data, and both
 * add to the one outgoing list that the link gets back. Configuration frames update the
 * configured, started and rate-code state under mu_ and are echoed. Data frames go to the CAN FD
 * or CAN 2.0 hands only once the channel is started. Each reply becomes a wire frame, preceded by
 * whatever noise the knobs ask for, and emit then splits, joins or delays the writes.
 */
#include "sim/sim_zqwl.h"

#include "transport/zqwl_device.h"
#include "transport/zqwl_stream_parser.h"

namespace velmo::sim {

namespace {

using std::chrono::milliseconds;
// Each half of a split unit goes out this much after the one before, so later units stay in order.
constexpr milliseconds kSplitGap{3};

std::vector<uint8_t> heartbeat(bool quad) {
    // Only the header and type bytes are set; the rest stays 0x11, at the short or the quad
    // heartbeat size.
    std::vector<uint8_t> hb(quad ? kZqwlQuadHeartbeatSize : kZqwlHeartbeatSize, 0x11);
    hb[0] = kZqwlHeader;
    hb[1] = quad ? kZqwlQuadHeartbeat : kZqwlHeartbeat;
    return hb;
}

// Queues the units of one answer as the knobs say.
void emit(std::vector<std::vector<uint8_t>> units, const SimZqwlKnobs& knobs, milliseconds delay,
          std::vector<Outgoing>& out) {
    // Joining wins over split_units: every unit goes out in one write at the answer's delay.
    if (knobs.one_write) {
        std::vector<uint8_t> all;
        for (auto& u : units) all.insert(all.end(), u.begin(), u.end());
        out.push_back({std::move(all), delay});
        return;
    }
    for (auto& u : units) {
        // A 10-byte unit at delay 0 goes out as bytes 0-4 at 0 ms and bytes 5-9 at 3 ms, and the
        // next unit goes at 6 ms. A 7-byte unit splits 3 + 4. One-byte units stay whole but keep
        // the delay that earlier splits pushed forward.
        if (knobs.split_units && u.size() > 1) {
            const auto half = static_cast<ptrdiff_t>(u.size() / 2);
            out.push_back({std::vector<uint8_t>(u.begin(), u.begin() + half), delay});
            delay += kSplitGap;
            out.push_back({std::vector<uint8_t>(u.begin() + half, u.end()), delay});
            delay += kSplitGap;
        } else {
            out.push_back({std::move(u), delay});
        }
    }
}

}  // namespace

std::vector<uint8_t> zqwl_wire_frame(uint32_t can_id, std::vector<uint8_t> data, bool canfd) {
    auto encoded = encode_zqwl_frame(zqwl_data_frame(can_id, std::move(data), canfd));
    // std::get throws std::bad_variant_access if the encoder returns its other alternative instead
    // of bytes.
    return std::get<std::vector<uint8_t>>(encoded);
}

void SimZqwlServer::set_knobs(SimZqwlKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = knobs;
}

void SimZqwlServer::on_line_rate(uint32_t bits_per_second) {
    std::lock_guard lk(mu_);
    line_rate_ = bits_per_second;
}

std::vector<Outgoing> SimZqwlServer::on_bytes(std::span<const uint8_t> bytes) {
    {
        std::lock_guard lk(mu_);
        // At another line rate the adapter hears only noise.
        if (line_rate_ != 0 && line_rate_ != kZqwlLineRate) return {};
    }
    // buffer_ lasts across calls, so a frame that arrives over several writes can still be parsed;
    // only the serving thread touches it, so it needs no lock.
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<Outgoing> out;
    ZqwlParseSink sink;
    // The callbacks fill out by reference. mu_ is not held here because on_config and on_data each
    // lock it, and std::mutex is not recursive.
    sink.on_config = [&](ZqwlConfigFrame f) { on_config(f, out); };
    sink.on_frame = [&](ZqwlCanFrame f) { on_data(f, out); };
    parse_zqwl_stream(buffer_, sink);
    return out;
}

void SimZqwlServer::on_config(const ZqwlConfigFrame& frame, std::vector<Outgoing>& out) {
    std::lock_guard lk(mu_);
    configs_.push_back(encode_zqwl_config(frame));
    // Only channel 0 changes the state. Set-up for other channels is recorded and echoed and
    // nothing more.
    if (frame.func_code == kZqwlFuncConfigChannel && frame.payload[0] == 0) {
        configured_ = true;
        started_ = false;  // a new configuration stops the channel until the next start
        codes_ = frame.payload[2];
    } else if (frame.func_code == kZqwlFuncStart) {
        // A start whose payload[2] is not 1 clears started_ rather than leaving it as it was.
        started_ = configured_ && frame.payload[2] == 1 && !knobs_.never_starts;
    }
    if (knobs_.config_silent) return;
    // Every configuration frame is echoed, even one with an unknown function code.
    ZqwlConfigFrame reply = frame;  // the adapter echoes what it applied
    auto bytes = encode_zqwl_config(reply);
    out.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), knobs_.config_late_by});
}

void SimZqwlServer::on_data(const ZqwlCanFrame& frame, std::vector<Outgoing>& out) {
    // The knobs are copied under the lock so the hands run without mu_ held.
    SimZqwlKnobs knobs;
    {
        std::lock_guard lk(mu_);
        data_.push_back(frame);
        // Frames sent before start are recorded but never reach the hands.
        if (!started_) return;
        knobs = knobs_;
    }
    const bool fd = frame.fd_marker;
    auto replies =
        fd ? canfd_.on_frame(frame.can_id, frame.data) : can20_.on_frame(frame.can_id, frame.data);
    std::vector<std::vector<uint8_t>> units;
    for (const CanFrame& reply : replies) {
        // Heartbeats alternate short and quad: with 3 heartbeats, short, quad, short.
        for (size_t i = 0; i < knobs.heartbeats; ++i) units.push_back(heartbeat(i % 2 == 1));
        if (knobs.garbage > 0) {
            std::vector<uint8_t> junk(knobs.garbage);
            for (size_t i = 0; i < junk.size(); ++i)
                junk[i] = static_cast<uint8_t>(0x10 + i % 0x40);
            units.push_back(std::move(junk));
        }
        if (knobs.bad_footer) {
            auto broken = zqwl_wire_frame(0x123, {0, 0, 0}, false);
            broken.back() = 0x00;
            units.push_back(std::move(broken));
        }
        for (size_t i = 0; i < knobs.other_ids; ++i) {
            // In CAN FD bit 23 of the identifier is flipped; in classic CAN the identifier is the
            // reply's plus one.
            const uint32_t other = fd ? reply.can_id ^ 0x00800000u : reply.can_id + 1;
            units.push_back(zqwl_wire_frame(other, reply.data, fd));
        }
        units.push_back(zqwl_wire_frame(reply.can_id, reply.data, fd));
    }
    // The units for every reply to this frame are emitted together, starting late_by after now.
    emit(std::move(units), knobs, knobs.late_by, out);
}

std::vector<std::array<uint8_t, kZqwlConfigSize>> SimZqwlServer::config_frames() const {
    std::lock_guard lk(mu_);
    return configs_;
}

std::vector<ZqwlCanFrame> SimZqwlServer::data_frames() const {
    std::lock_guard lk(mu_);
    return data_;
}

uint32_t SimZqwlServer::line_rate() const {
    std::lock_guard lk(mu_);
    return line_rate_;
}

bool SimZqwlServer::started() const {
    std::lock_guard lk(mu_);
    return started_;
}

uint8_t SimZqwlServer::codes() const {
    std::lock_guard lk(mu_);
    return codes_;
}

// Knobs, recorded frames and the line rate survive a power cycle.
void SimZqwlServer::power_cycle() {
    std::lock_guard lk(mu_);
    configured_ = started_ = false;
    codes_ = 0;
}

}  // namespace velmo::sim
