/*
 * Decodes each CAN 2.0 frame addressed to one simulated hand from its identifier (command in bits
 * 3..6, finger target in bits 0..2, slave id in bits 7..10) and sends it to a handler that changes
 * state or builds reply frames. Parameter reads and writes go through the params_ map, seeded from
 * the profile's CAN defaults. State reads and motion commands read and write the register bank
 * through the motion model, scaling between protocol bytes and hand values by ten. The parameter
 * map, counters and recorded writes sit behind mu_, while the slave id is atomic so a
 * StoreAndReboot can change which identifiers the hand answers.
 */
#include "sim/can20_hand.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/config_model.h"
#include "sim/motion_model.h"

namespace velmo::sim {

namespace {

// Command codes and parameter addresses of the protocol.
enum Command : uint8_t {
    kPosition = 1,
    kSpeed = 2,
    kCurrent = 3,
    kPwm = 4,
    kPositionRead = 5,
    kSpeedRead = 6,
    kCurrentRead = 7,
    kStateRead = 8,
    kParamConfig = 9,
    kParamRead = 10,
    kMultiRead = 11,
    kPositionWithDuration = 12,
    kTouchSensorRead = 13,
};
constexpr uint8_t kDeviceId = 2;
constexpr uint8_t kStoreAndReboot = 7;
constexpr uint8_t kLockCurrentThumbAux = 12;
constexpr uint8_t kProtectedCurrentFirst = 16;
constexpr uint8_t kTouchCalibration = 32;
constexpr uint8_t kTouchReset = 34;
constexpr uint8_t kResetSettings = 11;
constexpr uint8_t kDefaultGesture = 22;

// Target 6 addresses all six fingers at once; targets 0..5 address one finger.
constexpr uint8_t kWholeHand = 6;
constexpr size_t kFingers = 6;
constexpr uint8_t kReadFirmwareVersion = 1;
constexpr uint8_t kReadSerialNumber = 2;

// For 0x0D6 (slave 1, command 10, target 6) this gives 10, and target_of gives 6.
uint8_t command_of(uint32_t can_id) {
    return (can_id >> 3) & 0x0F;
}
uint8_t target_of(uint32_t can_id) {
    return can_id & 0x07;
}

// One tenth of a hand value, as the byte the protocol carries.
uint8_t tenth_unsigned(uint16_t v) {
    // Integer division truncates, then caps at 255: 1000 gives 100, and 2600 gives 255 rather than
    // wrapping.
    return static_cast<uint8_t>(std::min(v / 10, 255));
}
uint8_t tenth_signed(int16_t v) {
    // Clamps to the int8 range before reinterpreting as a byte, so -250 becomes -25 and goes out
    // as 0xE7; 2000 saturates at 127.
    return static_cast<uint8_t>(static_cast<int8_t>(std::clamp(v / 10, -128, 127)));
}
uint16_t ten_times_unsigned(uint8_t b) {
    return static_cast<uint16_t>(b * 10);
}
int16_t ten_times_signed(uint8_t b) {
    return static_cast<int16_t>(static_cast<int8_t>(b) * 10);
}

// The do-while yields one chunk even for empty text, [type, 0x80, zeros]; a 10-character text
// gives [type, 6, six characters] then [type, 0x84, four characters, 0, 0].
std::vector<uint8_t> text_chunks(uint8_t read_type, const std::string& text) {
    std::vector<uint8_t> out;
    size_t offset = 0;
    do {
        const size_t n = std::min<size_t>(6, text.size() - offset);
        const bool last = offset + n >= text.size();
        std::vector<uint8_t> chunk(8, 0);
        chunk[0] = read_type;
        chunk[1] = static_cast<uint8_t>(n | (last ? 0x80 : 0));
        std::copy_n(text.begin() + static_cast<ptrdiff_t>(offset), n, chunk.begin() + 2);
        out.insert(out.end(), chunk.begin(), chunk.end());
        offset += n;
    } while (offset < text.size());
    return out;
}

}  // namespace

Can20Hand::Can20Hand(uint8_t slave_id, const HandProfile& profile)
    : slave_id_(slave_id), profile_(profile), touch_(profile.hardware_type) {
    // Only four identifier bits carry the slave id, so an id above 15 could never be addressed.
    if (slave_id > 15)
        throw std::invalid_argument("CAN 2.0 hands have slave ids 0..15, not " +
                                    std::to_string(slave_id));
    profile_.apply(bank_);
    touch_.fill(bank_, 0);
    params_ = config::can_defaults(profile, slave_id);
    // try_emplace keeps any default already present for the touch addresses 32..34 and otherwise
    // adds a one-byte zero, so their reads answer and their writes store one byte.
    for (uint8_t a : {32, 33, 34}) params_.try_emplace(a, std::vector<uint8_t>{0});
}

std::vector<uint8_t> Can20Hand::param(uint8_t address) const {
    std::lock_guard lk(mu_);
    auto it = params_.find(address);
    return it == params_.end() ? std::vector<uint8_t>{} : it->second;
}

void Can20Hand::set_param(uint8_t address, std::vector<uint8_t> value) {
    std::lock_guard lk(mu_);
    params_[address] = std::move(value);
}

void Can20Hand::set_touch_knobs(TouchFrameKnobs knobs) {
    std::lock_guard lk(mu_);
    touch_knobs_ = knobs;
}

std::vector<TouchParamWrite> Can20Hand::touch_writes() const {
    std::lock_guard lk(mu_);
    return touch_writes_;
}

size_t Can20Hand::reboots() const {
    std::lock_guard lk(mu_);
    return reboots_;
}

std::vector<uint8_t> Can20Hand::runs() const {
    std::lock_guard lk(mu_);
    return runs_;
}

bool Can20Hand::addressed(uint32_t can_id) const {
    // Uses the current id, which a StoreAndReboot may have changed; an id above 15 never matches.
    return ((can_id >> 7) & 0x0F) == slave_id_.load();
}

std::vector<CanFrame> Can20Hand::on_frame(uint32_t can_id, std::span<const uint8_t> data) {
    const uint8_t command = command_of(can_id);
    switch (command) {
        case kParamRead:
            return param_read(can_id, data);
        case kParamConfig:
            return param_write(can_id, data);
        case kPositionRead:
        case kSpeedRead:
        case kCurrentRead:
        case kStateRead:
            return state_read(can_id, command);
        case kMultiRead:
            return multi_read(can_id, data);
        case kTouchSensorRead:
            return touch_read(can_id, data);
        default:
            // Every other command, unknown codes included, is treated as motion and never
            // answered.
            motion(command, target_of(can_id), data);
            return {};
    }
}

std::vector<CanFrame> Can20Hand::param_read(uint32_t can_id, std::span<const uint8_t> data) const {
    if (data.empty()) return {};
    std::vector<uint8_t> reply{data[0]};
    std::vector<uint8_t> value = param(data[0]);
    // An address the hand does not know still answers, with a single zero value byte.
    if (value.empty()) value = {0};
    reply.insert(reply.end(), value.begin(), value.end());
    return {CanFrame{can_id, std::move(reply)}};
}

std::vector<CanFrame> Can20Hand::param_write(uint32_t can_id, std::span<const uint8_t> data) {
    if (data.empty()) return {};
    const uint8_t address = data[0];
    std::lock_guard lk(mu_);
    // The StoreAndReboot address itself is never stored.
    if (address == kStoreAndReboot) {
        ++reboots_;
        // operator[] inserts an empty DeviceId entry when none exists, in which case the id stays
        // as it was.
        const std::vector<uint8_t>& id = params_[kDeviceId];
        // Any id is taken; one above 15 matches no identifier's four id bits, so
        // the hand no longer answers on this bus.
        if (!id.empty()) slave_id_.store(id[0]);
        return {};  // restarting: no answer
    }
    // Writes to 32..34 are logged with their target and value (0 when the frame has no value byte)
    // and are then stored like any other parameter.
    if (address >= kTouchCalibration && address <= kTouchReset)
        touch_writes_.push_back(
            {target_of(can_id), address, data.size() > 1 ? data[1] : uint8_t{0}});
    // A reset echoes the request without storing address 11; any other value falls through and is
    // stored as an ordinary parameter.
    if (address == kResetSettings && data.size() > 1 && data[1] == 1) {
        params_ = config::can_defaults(profile_, slave_id_.load());
        return {CanFrame{can_id, std::vector<uint8_t>(data.begin(), data.end())}};
    }
    if (address == kDefaultGesture && data.size() > 1) runs_.push_back(data[1]);
    // The frame is padded to 8 bytes; the value is as long as the parameter's.
    std::vector<uint8_t>& value = params_[address];
    // A new address gets a one-byte value and an existing one keeps its length: writing [a, 5] to
    // a two-byte parameter stores {5, 0}, and surplus frame bytes are ignored.
    const size_t length = std::max<size_t>(value.size(), 1);
    value.assign(length, 0);
    for (size_t i = 0; i < length && i + 1 < data.size(); ++i) value[i] = data[i + 1];
    return {CanFrame{can_id, std::vector<uint8_t>(data.begin(), data.end())}};
}

std::vector<CanFrame> Can20Hand::state_read(uint32_t can_id, uint8_t command) const {
    // A read aimed at one finger gets no reply.
    if (target_of(can_id) != kWholeHand) return {};
    std::vector<uint8_t> reply(8, 0);
    for (size_t f = 0; f < kFingers; ++f) {
        switch (command) {
            case kPositionRead:
                reply[2 + f] = tenth_unsigned(motion::position(bank_, f));
                break;
            case kSpeedRead:
                // Speeds and currents use bytes 0..5, leaving bytes 6 and 7 zero.
                reply[f] = tenth_signed(motion::speed(bank_, f));
                break;
            case kCurrentRead:
                reply[f] = tenth_signed(motion::current(bank_, f));
                break;
            case kStateRead:
                reply[2 + f] = static_cast<uint8_t>(motion::state(bank_, f) & 0xFF);
                break;
        }
    }
    return {CanFrame{can_id, std::move(reply)}};
}

std::vector<CanFrame> Can20Hand::multi_read(uint32_t can_id, std::span<const uint8_t> data) const {
    if (data.empty()) return {};
    const uint8_t read_type = data[0];
    const std::string* text = read_type == kReadFirmwareVersion ? &profile_.firmware_version
                              : read_type == kReadSerialNumber  ? &profile_.serial_number
                                                                : nullptr;
    if (text == nullptr) return {};
    const std::vector<uint8_t> chunks = text_chunks(read_type, *text);
    std::vector<CanFrame> frames;
    for (size_t i = 0; i < chunks.size(); i += 8)
        frames.push_back(
            CanFrame{can_id, std::vector<uint8_t>(chunks.begin() + i, chunks.begin() + i + 8)});
    return frames;
}

void Can20Hand::motion(uint8_t command, uint8_t target, std::span<const uint8_t> data) {
    // Frames shorter than eight bytes move nothing, so the indexes below never run past the data.
    if (data.size() < 8) return;
    // Whole-hand commands take one byte per finger from first_byte on (always 0 here); a single
    // finger 0..5 takes byte 2, and target 7 is ignored.
    auto each_finger = [&](size_t first_byte, auto apply) {
        if (target == kWholeHand) {
            for (size_t f = 0; f < kFingers; ++f) apply(f, data[first_byte + f]);
        } else if (target < kFingers) {
            apply(target, data[2]);
        }
    };
    switch (command) {
        case kPosition:
            each_finger(0, [&](size_t f, uint8_t b) {
                motion::set_position(bank_, f, ten_times_unsigned(b));
            });
            break;
        case kSpeed:
            each_finger(
                0, [&](size_t f, uint8_t b) { motion::set_speed(bank_, f, ten_times_signed(b)); });
            break;
        case kCurrent:
            each_finger(0, [&](size_t f, uint8_t b) {
                motion::set_current(bank_, f, ten_times_signed(b));
            });
            break;
        // Header 0x11 with one finger takes its position from byte 1, 0x12 with the whole hand
        // takes bytes 2..7, and any other combination is ignored.
        case kPositionWithDuration:
            // Byte 0: frame number and frame count; the positions come in frame 1.
            if (data[0] == 0x11 && target < kFingers)
                motion::set_position(bank_, target, ten_times_unsigned(data[1]));
            else if (data[0] == 0x12 && target == kWholeHand)
                for (size_t f = 0; f < kFingers; ++f)
                    motion::set_position(bank_, f, ten_times_unsigned(data[2 + f]));
            break;
        case kPwm:
        default:
            break;
    }
}

std::vector<CanFrame> Can20Hand::touch_read(uint32_t can_id, std::span<const uint8_t> data) {
    const uint8_t t = profile_.hardware_type;
    // Hardware types other than 2 and 4, and empty requests, get no reply.
    if (data.empty() || (t != 2 && t != 4)) return {};
    const uint8_t channel = target_of(can_id);
    const uint8_t kind = data[0];
    // Only kind 1 on channel 0 takes a fresh sample; every other request reads the values last
    // sampled.
    if (channel == 0 && kind == 1) touch_.refresh(bank_, 4000);
    const std::vector<uint8_t> bytes = can_touch_data(bank_, channel, kind);
    if (bytes.empty()) return {};
    TouchFrameKnobs knobs;
    {
        std::lock_guard lk(mu_);
        knobs = touch_knobs_;
    }
    // Six data bytes per frame, rounded up: 14 bytes give total 3, with headers 0x31, 0x32, 0x33,
    // the last frame holding bytes 12 and 13 and then four zeros.
    const size_t total = (bytes.size() + 5) / 6;
    const uint32_t reply_id = knobs.reply_id.value_or(can_id);
    std::vector<CanFrame> frames;
    for (size_t i = 0; i < total; ++i) {
        std::vector<uint8_t> f(8, 0);
        f[0] = static_cast<uint8_t>(total << 4 | (i + 1));
        f[1] = kind;
        for (size_t b = 0; b < 6 && 6 * i + b < bytes.size(); ++b) f[2 + b] = bytes[6 * i + b];
        frames.push_back(CanFrame{reply_id, std::move(f)});
    }
    if (knobs.foreign_total) {
        CanFrame foreign = frames.front();
        // The extra frame repeats the first payload with total + 1 in both nibbles, e.g. 0x44
        // after a run of three.
        foreign.data[0] = static_cast<uint8_t>(((total + 1) & 0x0F) << 4 | (total + 1));
        frames.push_back(std::move(foreign));
    }
    // Dropping comes after the foreign frame is added, so with both knobs set the foreign frame is
    // the one removed; reversing comes last.
    if (knobs.drop_one) frames.pop_back();
    if (knobs.reorder) std::reverse(frames.begin(), frames.end());
    return frames;
}

}  // namespace velmo::sim
