// Random bytes, in random read sizes, into the serial data callback of an
// upgrade and into the frame parser: no crash, a frame never longer than a
// length byte can state, a frame taken only once every byte of it is in, and
// the receive buffer never holding more than one frame still arriving.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "firmware/dfu_protocol.h"
#include "firmware/dfu_serial_exchange.h"

namespace {

struct NullWriter final : velmo::DfuCommandWriter {
    bool write_spawn(std::vector<uint8_t>) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto session = std::make_shared<velmo::DfuSession>();
    {
        std::lock_guard lk(session->mu);
        (void)session->start_gate(1, nullptr, nullptr);
    }
    std::vector<uint8_t> image(61, 0x5A);
    velmo::DfuSerialExchange exchange(image, std::make_shared<NullWriter>(), session,
                                      std::make_shared<velmo::CancelToken>(), 1);
    size_t at = 0;
    while (at < size) {
        // The first byte of each chunk sets its length (1 to 256).
        const size_t n = std::min<size_t>(size - at, 1 + size_t{data[at]});
        const std::span<const uint8_t> chunk(data + at, n);
        const auto parsed = velmo::dfu::parse_dfu_serial_frame(chunk);
        if (parsed.ok() &&
            (parsed.consumed > chunk.size() || parsed.consumed > velmo::dfu::kMaxSerialFrame))
            std::abort();
        // Short of its last byte, a frame is still arriving.
        if (parsed.ok() &&
            !velmo::dfu::parse_dfu_serial_frame(chunk.first(parsed.consumed - 1)).incomplete)
            std::abort();
        if (parsed.incomplete && parsed.incomplete->expected > velmo::dfu::kMaxSerialFrame)
            std::abort();
        exchange.on_dfu_serial_data(chunk);
        at += n;
        if (exchange.buffered() >= velmo::dfu::kMaxSerialFrame) std::abort();
    }
    return 0;
}
