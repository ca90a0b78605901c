// Loading a second-generation firmware image: the whole file in memory, checked
// before any upgrade starts. Only a regular file is read (a FIFO or a device
// must not block or feed an endless image), and its size must fit the
// protocol's 24-bit size and offset fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace velmo {

// Smallest image the bootloader takes: one full chunk and one more byte.
inline constexpr uint64_t kMinDfuImageSize = 61;
// 16 MiB and above: the 24-bit fields would carry wrong values.
inline constexpr uint64_t kMaxDfuImageSize = (uint64_t{1} << 24) - 1;

Result<std::vector<uint8_t>> load_dfu_file(const std::string& path);

}  // namespace velmo
