// Bulk reads of the USB CAN FD adapter as any bytes: cutting them gives frames
// whose payloads stay inside what arrived, and each frame re-encodes; the
// record of a frame, read back as its echo, copies that frame, whatever flag
// bits the adapter set on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/can/adapters/usb/morvane_echoes.h"
#include "transport/can/adapters/usb/morvane_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmo;
    const auto frames = split_bulk_records(std::span<const uint8_t>(data, size));
    if (frames.size() > size / kMorvaneMinRecord) std::abort();
    for (const MorvaneHostFrame& f : frames) {
        if (f.data.size() > kMorvaneMaxPayload) std::abort();
        auto record = encode_host_frame(f);
        if (!record.ok()) std::abort();
        auto echo = decode_host_frame(*record);
        if (!echo.ok() || !morvane_echo_copies(*echo, f)) std::abort();
        echo->flags = static_cast<uint8_t>(~f.flags);
        if (!morvane_echo_copies(*echo, f)) std::abort();
    }
    return 0;
}
