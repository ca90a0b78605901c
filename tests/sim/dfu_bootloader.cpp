/*
 * Simulates a bootloader at payload level. on_command logs each command and answers by its first
 * byte: get-info, start, transfer-data, transfer-done and exit. Knobs can replace or withhold
 * answers. A start sets the image size and zeroes the image. Each chunk is copied in at its offset
 * and answered with the offset to send next. Transfer-done compares the given checksum with
 * dfu_image_crc32 of the image. All state sits under one mutex; the test hook runs before the
 * mutex is taken.
 */
#include "sim/dfu_bootloader.h"

#include <algorithm>

#include "firmware/dfu_protocol.h"

namespace velmo::sim {

namespace {

// Command byte, then a 24-bit big-endian value: next offset 0x012345 gives {0xF2, 0x01, 0x23,
// 0x45}.
std::vector<uint8_t> u24(uint8_t cmd, uint32_t v) {
    return {cmd, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

}  // namespace

void DfuBootloader::set_knobs(DfuBootloaderKnobs knobs) {
    std::lock_guard lk(mu_);
    knobs_ = knobs;
}

void DfuBootloader::on_each_command(std::function<void(std::span<const uint8_t>)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
}

size_t DfuBootloader::deliveries() const {
    std::lock_guard lk(mu_);
    // Only a count: the link itself repeats the response that many times.
    return knobs_.reply_twice ? 2 : 1;
}

std::vector<uint8_t> DfuBootloader::image() const {
    std::lock_guard lk(mu_);
    return image_;
}

bool DfuBootloader::accepted() const {
    std::lock_guard lk(mu_);
    return accepted_;
}

size_t DfuBootloader::commands() const {
    std::lock_guard lk(mu_);
    return log_.size();
}

std::vector<uint8_t> DfuBootloader::command_log() const {
    std::lock_guard lk(mu_);
    return log_;
}

std::vector<std::vector<uint8_t>> DfuBootloader::payload_log() const {
    std::lock_guard lk(mu_);
    return payloads_;
}

// The hook is copied under the lock and called outside it, so a hook that calls this object's
// accessors does not block on mu_.
std::optional<std::vector<uint8_t>> DfuBootloader::on_command(std::span<const uint8_t> p) {
    std::function<void(std::span<const uint8_t>)> hook;
    {
        std::lock_guard lk(mu_);
        hook = hook_;
    }
    if (hook) hook(p);
    std::lock_guard lk(mu_);
    // An empty payload still reaches the hook, but it is neither logged nor answered.
    if (p.empty()) return std::nullopt;
    log_.push_back(p[0]);
    payloads_.emplace_back(p.begin(), p.end());
    // Each get-info opens a new upgrade: the knobs count from there.
    if (p[0] == 0xF0) {
        since_info_ = 0;
        repeated_.reset();
        asked_past_end_ = false;
        asked_again_ = false;
        chunks_ = 0;
    }
    // since_info_ counts commands from the last get-info, the get-info included. With silent_after
    // 2, get-info and start are answered and the first chunk is not, though it is still logged.
    if (knobs_.silent_after && ++since_info_ > *knobs_.silent_after) return std::nullopt;
    switch (p[0]) {
        case 0xF0:
            if (knobs_.info_answer) return *knobs_.info_answer;
            return std::vector<uint8_t>{0xF0, 1, 2, 3, 4, 5, 6};
        case 0xF1: {
            // The size is bytes 1..3 big-endian and the guard code bytes 4..5. The knob answers
            // below come before the guard check.
            if (p.size() < 7) return std::vector<uint8_t>{0xF1, 2};
            if (knobs_.start_answer) return *knobs_.start_answer;
            if (knobs_.exit_reason) return std::vector<uint8_t>{0xF4, *knobs_.exit_reason};
            const uint16_t code = static_cast<uint16_t>(p[4] << 8 | p[5]);
            if (code != guard_code_) return std::vector<uint8_t>{0xF1, 1};
            if (knobs_.start_status) return std::vector<uint8_t>{0xF1, *knobs_.start_status};
            // A start of size 0x000400 makes a 1024-byte zero image and expects offset 0 first.
            size_ = uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
            image_.assign(size_, 0);
            accepted_ = false;
            asked_ = 0;
            return std::vector<uint8_t>{0xF1, 0};
        }
        case 0xF2: {
            // chunks_ counts transfer-data commands since the last get-info, wrongly answered ones
            // included: with wrong_answer_at_chunk 2 the third chunk gets wrong_answer.
            if (knobs_.wrong_answer_at_chunk && chunks_++ == *knobs_.wrong_answer_at_chunk)
                return knobs_.wrong_answer;
            if (p.size() < 5) return std::vector<uint8_t>{0xF4, 3};
            const uint32_t offset = uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
            // An unasked chunk gets no answer and leaves the image unchanged.
            if (knobs_.only_asked_offset && offset != asked_) return std::nullopt;
            const auto data = p.subspan(4);
            // A chunk reaching past the declared size is refused with exit reason 3 and not
            // copied.
            if (offset + data.size() > size_) return std::vector<uint8_t>{0xF4, 3};
            std::copy(data.begin(), data.end(), image_.begin() + offset);
            // Example: 128 bytes at offset 256 ask next for 384.
            uint32_t next = offset + static_cast<uint32_t>(data.size());
            if (knobs_.ask_offset_zero_always) {
                next = 0;
            } else if (knobs_.ask_past_end && !asked_past_end_) {
                asked_past_end_ = true;
                next = size_ + 100;
            } else if (knobs_.repeat_offsets && repeated_ != offset) {
                repeated_ = offset;
                next = offset;
            }
            asked_ = next;
            return u24(0xF2, next);
        }
        case 0xF3: {
            if (p.size() < 5) return std::vector<uint8_t>{0xF3, 2};
            // Only once per upgrade, and only for an offset inside the image. Zeroing the tail
            // makes the checksum fail unless those chunks are sent again.
            if (knobs_.ask_again_at_done && !asked_again_ && *knobs_.ask_again_at_done < size_) {
                asked_again_ = true;
                asked_ = *knobs_.ask_again_at_done;
                std::fill(image_.begin() + asked_, image_.end(), uint8_t{0});
                return u24(0xF2, asked_);
            }
            const uint32_t crc =
                uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
            // A mismatch gives status 2. done_status overrides even a match, and accepted_ follows
            // the final status.
            uint8_t status = crc == dfu::dfu_image_crc32(image_) ? 0 : 2;
            if (knobs_.done_status) status = *knobs_.done_status;
            accepted_ = status == 0;
            return std::vector<uint8_t>{0xF3, status};
        }
        case 0xF4:
            // Echoes the exit reason, or 4 when the payload carries none.
            return std::vector<uint8_t>{0xF4, p.size() > 1 ? p[1] : uint8_t{4}};
        default:
            return std::nullopt;
    }
}

}  // namespace velmo::sim
