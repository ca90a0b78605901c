/*
 * Decodes register blocks read from the tactile sensors into finger items, raw channel lists,
 * force-3D points and array-pressure status. It also looks up the per-type write layouts used by
 * the touch commands. Each decoder checks that the block holds at least the registers it needs and
 * fails with a length error otherwise; longer blocks are accepted and the extra registers ignored.
 * Addresses in the first-generation layouts are absolute, so those decoders take the block's base
 * address and turn each address into an offset. The remaining helpers map masks to words, channels
 * to names and channels to CAN layouts.
 */
#include "touch/touch_layouts.h"

#include <numeric>

namespace velmo::touch {

namespace {

constexpr const char* kStatusLengthText = "get_touch_sensor_status: invalid values length";

// Register `address` of a block read from `base`; the caller checked the range.
uint16_t at(std::span<const uint16_t> block, uint16_t base, uint16_t address) {
    // Example: with base 100, address 103 reads block[3]; no bounds check is made here.
    return block[static_cast<size_t>(address - base)];
}

}  // namespace

Result<uint32_t> read_u32_at(std::span<const uint16_t> block, uint16_t address, uint16_t base) {
    // Both words must fit: with base 100 and a block of 10, address 108 reads block[8] and
    // block[9], while address 109 fails.
    if (address < base || static_cast<size_t>(address - base) + 1 >= block.size())
        return Error::format("register {} is outside the block of {} from {}", address,
                             block.size(), base);
    const size_t i = address - base;
    // The word at address is the low half and the next word the high half.
    return u32_low_word_first(block[i], block[i + 1]);
}

Result<TouchFingerItem> decode_first_gen_finger(std::span<const uint16_t> block, uint16_t base,
                                                size_t finger) {
    if (finger >= kFirstGenFingers.size()) return Error::format("invalid finger {}", finger);
    const FirstGenFingerLayout& f = kFirstGenFingers[finger];
    // The finger's whole range f.start..f.start+count-1 must lie inside the block, or nothing is
    // decoded.
    if (f.start < base || static_cast<size_t>(f.start - base) + f.count > block.size())
        return Error::format("registers {}..{} are outside the block of {} from {}", f.start,
                             f.start + f.count - 1, block.size(), base);
    TouchFingerItem item;
    uint16_t* normal[] = {&item.normal1, &item.normal2, &item.normal3};
    uint16_t* tangential[] = {&item.tangential1, &item.tangential2, &item.tangential3};
    uint16_t* dir[] = {&item.dir1, &item.dir2, &item.dir3};
    uint32_t* proximity[] = {&item.self_proximity1, &item.self_proximity2, &item.self_proximity3};
    for (size_t s = 0; s < 3; ++s) {
        // A zero address marks a slot the layout lacks; that field keeps its value from the
        // default-constructed item.
        if (f.normal[s] != 0) *normal[s] = at(block, base, f.normal[s]);
        if (f.tangential[s] != 0) *tangential[s] = at(block, base, f.tangential[s]);
        if (f.dir[s] != 0) *dir[s] = at(block, base, f.dir[s]);
        if (f.proximity[s] != 0) {
            // Proximity goes through the checked read_u32_at, so an address whose second word lies
            // past the block fails here.
            VELMO_TRY(*proximity[s], read_u32_at(block, f.proximity[s], base));
        }
    }
    item.status = at(block, base, f.status);
    return item;
}

Result<std::vector<TouchFingerItem>> decode_touch_status(std::span<const uint16_t> values,
                                                         bool first_generation) {
    // Both branches yield one item per first-generation layout entry.
    std::vector<TouchFingerItem> items(kFirstGenFingers.size());
    if (first_generation) {
        if (values.size() < kFirstGenStatusRegisters) return Error(kStatusLengthText);
        for (size_t i = 0; i < items.size(); ++i) {
            // Each finger is decoded with kFirstGenStatusAddress as base, the address the status
            // block was read from.
            VELMO_TRY(items[i], decode_first_gen_finger(values, kFirstGenStatusAddress, i));
        }
        return items;
    }
    // Second generation: words 0..14 hold normal, tangential and direction per finger, 15..24
    // proximity pairs, and 25 onward status. For finger 2 these are words 6, 7 and 8, proximity 19
    // and 20, and status 27.
    if (values.size() < kSecondGenStatusRegisters) return Error(kStatusLengthText);
    for (size_t i = 0; i < items.size(); ++i) {
        TouchFingerItem& item = items[i];
        item.normal1 = values[3 * i];
        item.tangential1 = values[3 * i + 1];
        item.dir1 = values[3 * i + 2];
        // High word first here, unlike the low-word-first read_u32_at of the first generation.
        item.self_proximity1 = u32_high_word_first(values[15 + 2 * i], values[16 + 2 * i]);
        item.status = values[25 + i];
    }
    return items;
}

Result<TouchFingerItem> decode_single_finger_block(std::span<const uint16_t> values) {
    if (values.size() < kSingleFingerRegisters)
        return Error::format("get_single_touch_sensor_status: invalid values length, {}",
                             values.size());
    TouchFingerItem item;
    item.normal1 = values[0];
    item.tangential1 = values[1];
    item.dir1 = values[2];
    // Proximity is built from words 3 and 4 by u32_byte_reversed, an ordering that differs from
    // both status layouts.
    item.self_proximity1 = u32_byte_reversed(values[3], values[4]);
    item.status = values[5];
    return item;
}

uint16_t raw_registers(bool first_generation) {
    const auto& shape = raw_shape(first_generation);
    // Two registers per channel: a shape summing to 10 channels needs 20 registers.
    return static_cast<uint16_t>(2 * std::accumulate(shape.begin(), shape.end(), size_t{0}));
}

Result<TouchRawData> decode_raw_data(std::span<const uint16_t> values, bool first_generation) {
    if (values.size() < raw_registers(first_generation)) return Error("invalid values length");
    TouchRawData raw;
    std::vector<uint32_t>* lists[] = {&raw.thumb, &raw.index, &raw.middle, &raw.ring, &raw.pinky};
    // k counts channels across all fingers, so each finger continues where the previous one ended:
    // a first finger with 3 channels uses registers 0..5, and the next starts at 6.
    size_t k = 0;
    const auto& shape = raw_shape(first_generation);
    for (size_t f = 0; f < shape.size(); ++f) {
        lists[f]->reserve(shape[f]);
        for (size_t c = 0; c < shape[f]; ++c, ++k)
            lists[f]->push_back(raw24(values[2 * k], values[2 * k + 1]));
    }
    return raw;
}

Result<Force3dTouchSummary> decode_force3d_summary(std::span<const uint16_t> values) {
    if (values.size() < kForce3dSummaryRegisters)
        return Error::format("Force3D summary: invalid values length {}", values.size());
    Force3dTouchSummary summary;
    // Point i is built from registers 2i and 2i+1.
    for (size_t i = 0; i < summary.points.size(); ++i)
        summary.points[i] = force3d_point(values[2 * i], values[2 * i + 1]);
    return summary;
}

Result<Force3dFingerArray> decode_force3d_finger_array(std::span<const uint16_t> values) {
    if (values.size() < kForce3dArrayRegisters)
        return Error::format("Force3D array: invalid values length {}", values.size());
    Force3dFingerArray points;
    points.reserve(kForce3dArrayPoints);
    for (size_t k = 0; k < kForce3dArrayPoints; ++k)
        points.push_back(force3d_point(values[2 * k], values[2 * k + 1]));
    return points;
}

std::vector<uint32_t> force3d_u32_values(std::span<const uint16_t> values, size_t first,
                                         size_t end) {
    std::vector<uint32_t> out;
    // Stops at the end of values instead of failing: with 7 values and first 0, only points 0..2
    // are returned.
    for (size_t k = first; k < end && 2 * k + 1 < values.size(); ++k)
        out.push_back(force3d_point(values[2 * k], values[2 * k + 1]).packed());
    return out;
}

Result<ArrayPressureStatus> decode_array_pressure_status(std::span<const uint16_t> values) {
    if (values.size() < kArrayStatusRegisters)
        return Error::format("ArrayPressure status: invalid values length {}", values.size());
    // Only a second word of exactly 1 sets the flag; 0, 2 or any other value gives false.
    return ArrayPressureStatus{values[0], values[1] == 1};
}

std::optional<TouchWriteRow> touch_write_row(uint8_t hardware_type) {
    // The first row with a matching hardware type is returned.
    for (const TouchWriteRow& row : kTouchWriteRows)
        if (row.hardware_type == hardware_type) return row;
    return std::nullopt;
}

std::vector<uint16_t> mask_words(uint8_t mask, uint16_t count) {
    std::vector<uint16_t> words(count, 0);
    // Only the first eight words can carry a mask bit, so any words past 8 stay 0; a count of 0
    // gives an empty vector.
    for (uint16_t i = 0; i < count && i < 8; ++i) words[i] = (mask >> i) & 1;
    return words;
}

std::string_view channel_name(uint8_t channel) {
    static constexpr std::string_view kNames[] = {"Thumb", "ThumbAux", "Index", "Middle",
                                                  "Ring",  "Pinky",    "All",   "Reserved"};
    // Channels 8 and above give an empty view instead of failing.
    return channel < std::size(kNames) ? kNames[channel] : std::string_view{};
}

std::optional<CanChannelLayout> can_channel_layout(uint8_t channel) {
    // Thumb and pinky share one layout, and index, middle and ring share another; every other
    // channel, including ThumbAux and All, has none.
    switch (static_cast<TouchChannel>(channel)) {
        case TouchChannel::Thumb:
        case TouchChannel::Pinky:
            return CanChannelLayout{2, 12, 4, 1};
        case TouchChannel::Index:
        case TouchChannel::Middle:
        case TouchChannel::Ring:
            return CanChannelLayout{3, 18, 12, 3};
        default:
            return std::nullopt;
    }
}

}  // namespace velmo::touch
