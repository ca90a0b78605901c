/*
 * Simulates a serial hand that speaks Modbus RTU until holding register 900 := 1 arrives, then the
 * bootloader's framed protocol. on_bytes buffers incoming bytes and passes them to modbus or
 * framed, chosen by ota_. framed gives each good frame's payload to the bootloader, and send wraps
 * each response. Knobs can add noise, a broken frame, byte-by-byte splitting, repeats, or a flood
 * that stalls the reader. One mutex guards buffer and state, and a knob change wakes a stalled
 * reader.
 */
#include "sim/dfu_serial_hand.h"

#include "transport/modbus/modbus_frame.h"

namespace velmo::sim {

namespace {

constexpr size_t kModbusRequest = 8;
constexpr uint16_t kRateRegister = 1001;
constexpr uint16_t kEnterOtaRegister = 900;

std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
    append_modbus_crc(f);
    return f;
}

}  // namespace

DfuSerialHand::DfuSerialHand(uint8_t slave_id, uint8_t rate_code, uint32_t rate_bps,
                             uint16_t guard_code)
    : slave_id_(slave_id), rate_code_(rate_code), rate_bps_(rate_bps), bootloader_(guard_code) {}

void DfuSerialHand::set_knobs(DfuSerialKnobs knobs) {
    {
        std::lock_guard lk(mu_);
        knobs_ = knobs;
        // Clearing flooded_ is what lets a reader stalled in on_bytes return.
        flooded_ = false;
    }
    knobs_changed_.notify_all();
}

bool DfuSerialHand::in_bootloader() const {
    std::lock_guard lk(mu_);
    return ota_;
}

size_t DfuSerialHand::bytes_at_wrong_rate() const {
    std::lock_guard lk(mu_);
    return wrong_rate_bytes_;
}

void DfuSerialHand::on_line_rate(uint32_t bits_per_second) {
    std::lock_guard lk(mu_);
    line_rate_ = bits_per_second;
}

std::vector<Outgoing> DfuSerialHand::on_bytes(std::span<const uint8_t> bytes) {
    std::unique_lock lk(mu_);
    if (flooded_) {
        // Stops reading: the serving thread waits here until the knobs change.
        knobs_changed_.wait(lk, [&] { return !flooded_; });
        // After waking, the bytes passed in this call are dropped.
        return {};
    }
    // In the bootloader, bytes at a reported line rate other than rate_bps_ are counted and
    // dropped; rate 0, not yet reported, is accepted.
    if (ota_ && line_rate_ != 0 && line_rate_ != rate_bps_) {
        wrong_rate_bytes_ += bytes.size();
        return {};
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    std::vector<Outgoing> out;
    return ota_ ? framed(std::move(out)) : modbus(std::move(out));
}

std::vector<Outgoing> DfuSerialHand::modbus(std::vector<Outgoing> out) {
    // Requests are a fixed eight bytes: slave, function, address, value, CRC.
    while (buf_.size() >= kModbusRequest) {
        std::vector<uint8_t> req(buf_.begin(), buf_.begin() + kModbusRequest);
        // On a bad CRC or another slave, one byte is dropped and the scan retries, so a shifted
        // stream falls back into step.
        if (!modbus_crc_ok(req) || req[0] != slave_id_) {
            buf_.erase(buf_.begin());
            continue;
        }
        buf_.erase(buf_.begin(), buf_.begin() + kModbusRequest);
        const uint16_t address = static_cast<uint16_t>(req[2] << 8 | req[3]);
        const uint16_t value = static_cast<uint16_t>(req[4] << 8 | req[5]);
        // A read of one register at 1001 answers with the rate code as the value: byte count 2,
        // high byte 0.
        if (req[1] == 0x03 && address == kRateRegister && value == 1 && !knobs_.rate_read_fails) {
            out.push_back({with_crc({slave_id_, 0x03, 2, 0, rate_code_})});
        } else if (req[1] == 0x06 && address == kEnterOtaRegister && value == 1) {
            // The write is echoed and the hand switches; bytes left in the buffer are dropped
            // rather than read as frames.
            out.push_back({req});
            ota_ = true;
            buf_.clear();
            return out;
        } else {
            // Any other request gets an exception reply: function | 0x80 with code 2.
            out.push_back({with_crc({slave_id_, static_cast<uint8_t>(req[1] | 0x80), 2})});
        }
    }
    return out;
}

std::vector<Outgoing> DfuSerialHand::framed(std::vector<Outgoing> out) {
    for (;;) {
        while (!buf_.empty() && buf_[0] != 0xA5) buf_.erase(buf_.begin());
        // Waits for the whole frame: n = 5 needs 9 bytes.
        if (buf_.size() < 4 || buf_.size() < size_t{buf_[2]} + 4) return out;
        const size_t n = buf_[2];
        uint8_t sum = 0;
        for (size_t i = 0; i < 3 + n; ++i) sum = static_cast<uint8_t>(sum + buf_[i]);
        const bool good = sum == buf_[3 + n] && buf_[1] == slave_id_;
        std::vector<uint8_t> payload(buf_.begin() + 3, buf_.begin() + 3 + static_cast<long>(n));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n + 4));
        // A bad sum or another slave drops the frame's bytes, and the scan goes on after them.
        if (!good) continue;
        // The bootloader may call back into the library (a test's hook): not under our lock.
        mu_.unlock();
        auto reply = bootloader_.on_command(payload);
        mu_.lock();
        if (!reply || knobs_.silent) continue;
        // At most one flood per knob setting, on a transfer-data reply. After the copies are sent,
        // flooded_ makes the next on_bytes block.
        const bool flood = knobs_.flood > 0 && payload[0] == 0xF2 && !flooded_;
        const size_t times = flood ? knobs_.flood : bootloader_.deliveries();
        for (size_t i = 0; i < times; ++i) {
            auto more = send(*reply);
            out.insert(out.end(), more.begin(), more.end());
        }
        if (flood) {
            flooded_ = true;
            return out;
        }
    }
}

std::vector<Outgoing> DfuSerialHand::send(std::vector<uint8_t> payload) {
    std::vector<uint8_t> f{0xA5, slave_id_, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f.push_back(sum);
    std::vector<Outgoing> out;
    // Noise goes in front of the frame, in the same piece.
    if (!knobs_.noise.empty()) f.insert(f.begin(), knobs_.noise.begin(), knobs_.noise.end());
    if (knobs_.garbage) {
        // Noise, then a frame with a wrong sum, then the real one.
        std::vector<uint8_t> broken = f;
        // Flipping bits of the sum byte makes the checksum fail.
        broken.back() ^= 0x5A;
        out.push_back({{0x00, 0x13, 0x37}});
        out.push_back({broken});
    }
    if (knobs_.split_frames) {
        // Each byte becomes its own piece, the i-th tagged with i milliseconds.
        for (size_t i = 0; i < f.size(); ++i) out.push_back({{f[i]}, std::chrono::milliseconds(i)});
    } else {
        out.push_back({f});
    }
    return out;
}

}  // namespace velmo::sim
