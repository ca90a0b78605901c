// Splitting a long register run into requests of a back end's size: CAN FD
// frames (29 registers read, 27 written) and operation-callback frames (1024
// input registers read).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/register_attempts.h"
#include "runtime/result.h"

namespace velmo::regs {

struct Chunk {
    uint16_t address = 0;  // first register of this request
    uint16_t count = 0;    // registers in this request
    size_t offset = 0;     // index of its first value in the whole run
};

// Consecutive requests of at most `max` registers covering `count` registers
// from `address`, in address order; addresses wrap modulo 65536. A run of at
// most `max` registers (0 included) is one request.
inline std::vector<Chunk> plan_chunks(uint16_t address, size_t count, uint16_t max) {
    if (count <= max) return {Chunk{address, static_cast<uint16_t>(count), 0}};
    std::vector<Chunk> chunks;
    chunks.reserve((count + max - 1) / max);
    for (size_t offset = 0; offset < count; offset += max) {
        chunks.push_back(Chunk{static_cast<uint16_t>(address + offset),
                               static_cast<uint16_t>(std::min<size_t>(max, count - offset)),
                               offset});
    }
    return chunks;
}

// Reads `count` registers in requests of at most `max`, one after the other;
// `read_one(address, count)` makes one request. The first error ends the read
// with that error and the values already read are dropped. A request answered
// with the wrong number of registers is an error when the run was split, since
// the values after it would land at the wrong registers; a single request's
// reply is returned as it is, for the caller to judge.
template <typename ReadOne>
Result<std::vector<uint16_t>> read_in_chunks(uint8_t slave_id, uint16_t address, uint16_t count,
                                             uint16_t max, ReadOne&& read_one) {
    if (count <= max) return read_one(address, count);  // one request, no plan to build
    auto chunks = plan_chunks(address, count, max);
    std::vector<uint16_t> values;
    values.reserve(count);
    for (const Chunk& c : chunks) {
        VELMO_TRY(std::vector<uint16_t> part, read_one(c.address, c.count));
        VELMO_CHECK(check_reply_size(slave_id, c.address, c.count, part.size()));
        values.insert(values.end(), part.begin(), part.end());
    }
    return values;
}

}  // namespace velmo::regs
