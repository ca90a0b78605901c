/*
 * Keeps two 65536-word register spaces behind one mutex; each accessor picks its space through
 * space() and takes the lock before touching it. read and write check the range before locking,
 * widening to size_t so nothing partial is ever copied or written. set_text packs a string into
 * words and stores them through write.
 */
#include "sim/register_bank.h"

namespace velmo::sim {

namespace {
// One word for every 16-bit address, so get and set can index with any uint16_t without a range
// check.
constexpr size_t kSpace = 65536;
}

RegisterBank::RegisterBank() : holding_(kSpace, 0), input_(kSpace, 0) {}

std::vector<uint16_t>& RegisterBank::space(RegisterKind kind) {
    return kind == RegisterKind::Holding ? holding_ : input_;
}
const std::vector<uint16_t>& RegisterBank::space(RegisterKind kind) const {
    return kind == RegisterKind::Holding ? holding_ : input_;
}

uint16_t RegisterBank::get(RegisterKind kind, uint16_t address) const {
    std::lock_guard lk(mu_);
    return space(kind)[address];
}

void RegisterBank::set(RegisterKind kind, uint16_t address, uint16_t value) {
    std::lock_guard lk(mu_);
    space(kind)[address] = value;
}

std::optional<std::vector<uint16_t>> RegisterBank::read(RegisterKind kind, uint16_t address,
                                                        size_t count) const {
    // Widening to size_t keeps the sum from wrapping: address 65535 with count 2 gives 65537,
    // which is over 65536, so nullopt; a count of 0 gives an empty vector.
    if (size_t{address} + count > kSpace) return std::nullopt;
    std::lock_guard lk(mu_);
    const auto& regs = space(kind);
    return std::vector<uint16_t>(regs.begin() + address, regs.begin() + address + count);
}

bool RegisterBank::write(RegisterKind kind, uint16_t address, std::span<const uint16_t> values) {
    if (size_t{address} + values.size() > kSpace) return false;
    std::lock_guard lk(mu_);
    auto& regs = space(kind);
    for (size_t i = 0; i < values.size(); ++i) regs[address + i] = values[i];
    return true;
}

void RegisterBank::set_text(RegisterKind kind, uint16_t address, size_t count,
                            std::string_view text) {
    // Words start at zero, so unused bytes become NUL padding: "ABC" in 2 registers gives 0x4142,
    // 0x4300.
    std::vector<uint16_t> words(count, 0);
    for (size_t i = 0; i < text.size() && i < 2 * count; ++i) {
        auto byte = static_cast<uint8_t>(text[i]);
        words[i / 2] |= (i % 2 == 0) ? static_cast<uint16_t>(byte << 8) : byte;
    }
    // The result of write is dropped: a range past the top writes nothing.
    write(kind, address, words);
}

}  // namespace velmo::sim
