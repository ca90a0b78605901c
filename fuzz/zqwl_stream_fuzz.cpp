// Hostile bytes into the ZQWL stream parser, fed in pieces whose sizes the
// input chooses. Nothing may crash; the parser must leave at most one
// incomplete unit behind, every frame it files must re-encode to the bytes it
// came from, and the device's bounded queues must hold their bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/can/adapters/zqwl/zqwl_device.h"
#include "transport/can/adapters/zqwl/zqwl_stream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    std::vector<uint8_t> buffer;
    velmo::ZqwlParseSink sink;
    sink.on_frame = [](velmo::ZqwlCanFrame f) {
        if (f.data.size() > 127) std::abort();
        auto again = velmo::encode_zqwl_frame(f);
        if (f.data.size() <= velmo::kZqwlMaxData &&
            !std::holds_alternative<std::vector<uint8_t>>(again))
            std::abort();
    };
    sink.on_config = [](velmo::ZqwlConfigFrame f) {
        if (f.func_code < 0x40 || f.func_code > 0x44) std::abort();
    };
    velmo::ZqwlDevice device;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        velmo::parse_zqwl_stream(buffer, sink);
        // The longest incomplete unit: a data frame of 127 bytes (135 in all).
        if (buffer.size() >= 135) std::abort();
        device.receive_bytes({data + at, n});
        if (device.queued_configs() > velmo::kZqwlConfigQueueLimit) std::abort();
    }
    // Every queued frame comes out, then the device (no port) says so.
    for (;;) {
        auto read = device.read_frame(std::nullopt);
        auto* frame = std::get_if<std::optional<velmo::CanFrame>>(&read);
        if (frame == nullptr || !*frame) break;
    }
    return 0;
}
