// The holding and input registers of one simulated hand: the full 16-bit
// address space of each kind, zero until set. Safe to use from the serving
// thread and a test thread at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmo::sim {

enum class RegisterKind { Holding, Input };

class RegisterBank {
  public:
    RegisterBank();

    uint16_t get(RegisterKind kind, uint16_t address) const;
    void set(RegisterKind kind, uint16_t address, uint16_t value);

    // `count` registers from `address`; nullopt when the range runs past 65535.
    std::optional<std::vector<uint16_t>> read(RegisterKind kind, uint16_t address,
                                              size_t count) const;
    // Writes consecutive registers; false (nothing written) past 65535.
    bool write(RegisterKind kind, uint16_t address, std::span<const uint16_t> values);

    // Lays `text` into `count` registers, two bytes each, high byte first, padded
    // with NUL bytes (and cut when longer): the hand's register text form.
    void set_text(RegisterKind kind, uint16_t address, size_t count, std::string_view text);

  private:
    std::vector<uint16_t>& space(RegisterKind kind);
    const std::vector<uint16_t>& space(RegisterKind kind) const;

    mutable std::mutex mu_;
    std::vector<uint16_t> holding_;
    std::vector<uint16_t> input_;
};

}  // namespace velmo::sim
