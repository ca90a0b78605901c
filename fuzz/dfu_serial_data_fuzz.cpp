// Random bytes, in random read sizes, into the serial data callback of an
// upgrade: no crash, and the receive buffer never holds more than one read and
// one incomplete frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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
    velmo::DfuSerialExchange exchange(image, std::make_shared<NullWriter>(), session, 1);
    size_t at = 0;
    while (at < size) {
        // The first byte of each piece sets its length (1 to 64).
        const size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
        exchange.on_dfu_serial_data({data + at, n});
        at += n;
        if (exchange.buffered() > 64 + 258) std::abort();
    }
    return 0;
}
