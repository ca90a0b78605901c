// The gathered frames of a CAN 2.0 multi-frame read, joined into one text. A
// join never yields more chunks than the reply holds, nor more than six data
// bytes a chunk, and stops at the first chunk with the last bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "hand/can_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto joined = velmo::hand::join_multi_frame_chunks(std::span<const uint8_t>(data, size));
    if (!joined.ok()) return 0;
    const size_t chunks = joined->chunks;
    if (chunks * velmo::hand::kMultiFrameChunk > size ||
        joined->data.size() > chunks * velmo::hand::kMultiFrameChunkData)
        throw std::logic_error("joined more than the reply holds");
    if (!joined->last_seen && chunks * velmo::hand::kMultiFrameChunk != size)
        throw std::logic_error("stopped before the end without a last chunk");
    return 0;
}
