#include "sim/touch_model.h"

#include <array>

namespace velmo::sim {

namespace {

struct Block {
    uint16_t address;
    uint16_t count;
};

// Each register of a block gets a value of its own that moves with the sample.
uint16_t sample_value(uint16_t offset, uint32_t n) {
    return static_cast<uint16_t>(offset * 3 + n * 11 + 1);
}

void fill_block(RegisterBank& bank, Block b, uint32_t n) {
    std::vector<uint16_t> values(b.count);
    for (uint16_t i = 0; i < b.count; ++i) values[i] = sample_value(i, n);
    bank.write(RegisterKind::Input, b.address, values);
}

// Status words stay small, as sensors report them.
void fill_status_words(RegisterBank& bank, std::initializer_list<uint16_t> addresses, uint32_t n) {
    for (uint16_t a : addresses) bank.set(RegisterKind::Input, a, static_cast<uint16_t>(n % 3));
}

// First-generation status block: each finger's contiguous registers from 4000.
constexpr std::array<Block, 5> kFirstGenFingers = {
    {{4000, 9}, {4009, 16}, {4025, 16}, {4041, 16}, {4057, 11}}};
// Offsets within a finger's block: force first (normal, tangential, direction
// per sensor), then proximity pairs (low word first), then the status word.
constexpr uint16_t kProximityOffset[5] = {6, 9, 9, 9, 6};
constexpr uint16_t kStatusOffset[5] = {8, 15, 15, 15, 10};

size_t finger_of_channel(uint8_t channel) {
    switch (channel) {
        case 0:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        case 4:
            return 3;
        case 5:
            return 4;
        default:
            return 5;
    }
}

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Where the library's touch reads start.
bool starts_a_read(uint16_t address) {
    static constexpr uint16_t kStarts[] = {4000, 4009, 4025, 4041, 4057, 4200, 4250,
                                           4256, 4262, 4268, 4274, 4300, 6001, 6010,
                                           7100, 7200, 7300, 7400, 7500, 8020};
    for (uint16_t a : kStarts)
        if (a == address) return true;
    return false;
}

}  // namespace

void TouchSampler::refresh(RegisterBank& bank, uint16_t address) {
    if (pinned_ || !starts_a_read(address)) return;
    fill(bank, samples_++);
}

void TouchSampler::fill(RegisterBank& bank, uint32_t n) const {
    const uint8_t t = hardware_type_;
    if (t == 2 || t == 4) {
        fill_block(bank, {4000, 68}, n);
        fill_status_words(bank, {4008, 4024, 4040, 4056, 4067}, n);
        fill_block(bank, {4300, 94}, n);
        return;
    }
    if (t < 11 || t > 14) return;
    fill_block(bank, {4200, 30}, n);
    fill_status_words(bank, {4225, 4226, 4227, 4228, 4229}, n);
    // The single-finger blocks repeat the status block: the proximity words
    // byte-reversed, as the hand keeps them there.
    for (uint16_t f = 0; f < 5; ++f) {
        auto get = [&](uint16_t a) { return bank.get(RegisterKind::Input, a); };
        const uint32_t proximity = uint32_t{get(4215 + 2 * f)} << 16 | get(4216 + 2 * f);
        const uint32_t reversed = __builtin_bswap32(proximity);
        const uint16_t block[] = {get(4200 + 3 * f),
                                  get(4201 + 3 * f),
                                  get(4202 + 3 * f),
                                  static_cast<uint16_t>(reversed >> 16),
                                  static_cast<uint16_t>(reversed),
                                  get(4225 + f)};
        bank.write(RegisterKind::Input, static_cast<uint16_t>(4250 + 6 * f), block);
    }
    switch (t) {
        case 11:
            fill_block(bank, {4300, 60}, n);
            break;
        case 12:
            fill_block(bank, {6001, 6}, n);
            fill_block(bank, {6010, 91}, n);
            break;
        case 13:
            fill_block(bank, {7100, 8}, n);
            for (uint16_t f = 0; f < 4; ++f)
                fill_block(bank, {static_cast<uint16_t>(7200 + 100 * f), 62}, n + f);
            break;
        case 14:
            bank.set(RegisterKind::Input, 8020, static_cast<uint16_t>(n % 4));
            bank.set(RegisterKind::Input, 8021, static_cast<uint16_t>(n % 2));
            fill_block(bank, {8100, 25}, n);
            break;
    }
}

std::vector<uint8_t> can_touch_data(const RegisterBank& bank, uint8_t channel, uint8_t kind) {
    const size_t finger = finger_of_channel(channel);
    if (finger >= kFirstGenFingers.size()) return {};
    const Block b = kFirstGenFingers[finger];
    const bool three_sensors = b.count == 16;
    auto reg = [&](uint16_t offset) {
        return bank.get(RegisterKind::Input, static_cast<uint16_t>(b.address + offset));
    };
    std::vector<uint8_t> out;
    switch (kind) {
        case 1:  // force: normal, tangential, direction of each sensor
            for (uint16_t i = 0; i < (three_sensors ? 9 : 6); ++i) put_le16(out, reg(i));
            break;
        case 2:  // proximity: u32 values, low word first in the registers
            for (uint16_t i = 0; i < (three_sensors ? 6 : 2); ++i)
                put_le16(out, reg(static_cast<uint16_t>(kProximityOffset[finger] + i)));
            break;
        case 3:
            put_le16(out, reg(kStatusOffset[finger]));
            break;
        default:
            break;
    }
    return out;
}

}  // namespace velmo::sim
