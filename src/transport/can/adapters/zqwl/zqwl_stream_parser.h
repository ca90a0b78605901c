// Cuts the byte stream the ZQWL adapter sends into its units: configuration
// frames (recognised only at the start of the buffer), heartbeats (dropped) and
// data frames. Malformed input never fails: bytes before a 0x5A header are
// skipped, a buffer without one is emptied, a wrong footer costs one byte, and
// an incomplete unit stays in the buffer until more bytes come.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "transport/can/adapters/zqwl/zqwl_frames.h"

namespace velmo {

struct ZqwlParseSink {
    std::function<void(ZqwlConfigFrame)> on_config;
    std::function<void(ZqwlCanFrame)> on_frame;
};

// Consumes every complete unit at the front of `buffer`, handing each to the
// sink; what remains is at most one incomplete unit.
void parse_zqwl_stream(std::vector<uint8_t>& buffer, const ZqwlParseSink& sink);

}  // namespace velmo
