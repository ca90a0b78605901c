// The gathered frames of a CAN 2.0 multi-frame read, joined into one text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hand/can_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)velmo::hand::join_multi_frame_chunks(std::span<const uint8_t>(data, size));
    return 0;
}
