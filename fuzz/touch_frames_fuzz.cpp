// CAN 2.0 touch replies as a hand or a host callback may hand them over: any
// bytes go through the reassembly, and any split of them through the channel
// parse. Either gives an error or a result that stays inside what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "touch/can_touch_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmo::touch;
    const std::span<const uint8_t> input(data, size);

    auto joined = reassemble_can_touch_frames(input);
    if (joined.ok() && joined->size() > size / kTouchFrameBytes * kTouchFrameData) std::abort();

    // Byte 0: the channel; bytes 1 and 2: where the force and proximity data end.
    if (size < 3) return 0;
    const std::span<const uint8_t> rest = input.subspan(3);
    const size_t force_end = rest.empty() ? 0 : data[1] % (rest.size() + 1);
    const size_t proximity_end =
        force_end + (rest.size() - force_end == 0 ? 0 : data[2] % (rest.size() - force_end + 1));
    auto item = parse_can_touch_channels(data[0], rest.first(force_end),
                                         rest.subspan(force_end, proximity_end - force_end),
                                         rest.subspan(proximity_end));
    (void)item;
    return 0;
}
