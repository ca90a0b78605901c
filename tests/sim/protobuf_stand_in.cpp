#include "sim/protobuf_stand_in.h"

#include <algorithm>
#include <array>

namespace velmo::sim {

namespace {
constexpr std::array<uint8_t, 4> kMagic{'Q', 'z', 'V', 'P'};
constexpr size_t kHeader = 8;  // magic, destination, source, length
}  // namespace

// Empty input, or input shorter than four bytes, returns 0xFFFFFFFF unchanged.
uint32_t protobuf_frame_crc32(std::span<const uint8_t> bytes) {
    uint32_t reg = 0xFFFFFFFF;
    // i + 4 <= size stops before a partial group, so a tail of one to three bytes never enters the
    // CRC.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        reg ^= uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
               uint32_t{bytes[i + 3]} << 24;
        for (int bit = 0; bit < 32; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

std::vector<uint8_t> protobuf_frame(uint8_t destination, uint8_t source,
                                    std::span<const uint8_t> payload) {
    std::vector<uint8_t> f(kMagic.begin(), kMagic.end());
    f.push_back(destination);
    f.push_back(source);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    while (f.size() % 4 != 0) f.push_back(0);
    uint32_t crc = protobuf_frame_crc32(f);
    // The CRC is appended big-endian, which is the order on_bytes in both far ends reads it back.
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
    return f;
}

void ProtobufStandIn::set_reply(std::vector<uint8_t> reply) {
    std::lock_guard lk(mu_);
    reply_ = std::move(reply);
}

std::vector<std::vector<uint8_t>> ProtobufStandIn::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}

std::vector<Outgoing> ProtobufStandIn::on_bytes(std::span<const uint8_t> bytes) {
    std::vector<Outgoing> out;
    // A rate of 0 hears anything. Otherwise bytes sent at another rate are dropped along with any
    // partial frame.
    uint32_t wanted = answer_rate_.load();
    if (wanted != 0 && line_rate_ != wanted) {
        pending_.clear();
        return out;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
        // Resynchronise on the magic; whatever precedes it is noise (Modbus probes).
        auto start = std::search(pending_.begin(), pending_.end(), kMagic.begin(), kMagic.end());
        // With no magic in the buffer, everything is dropped, including a magic's first bytes at
        // the end of the chunk.
        pending_.erase(pending_.begin(), start);
        if (pending_.size() < kHeader) break;
        size_t payload = size_t{pending_[6]} << 8 | pending_[7];
        size_t total = kHeader + payload + (4 - payload % 4) % 4 + 4;
        // No CRC check is made: any span of the stated length is recorded and answered.
        if (pending_.size() < total) break;
        std::lock_guard lk(mu_);
        frames_.emplace_back(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(total));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(total));
        // One copy of the reply per whole frame, due at once.
        if (!reply_.empty()) out.push_back({reply_, std::chrono::milliseconds(0)});
    }
    return out;
}

}  // namespace velmo::sim
