// Hand replies over CAN 2.0, as bytes from the wire: a parameter reply decoded
// by each settings row, a multi-frame reply joined, a text decoded. None may
// crash or read past the bytes given; errors are fine.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hand/can_protocol.h"
#include "hand/device_info.h"
#include "hand/settings.h"

using namespace velmo::hand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Setting* rows[] = {&setting::kLedEnabled,          &setting::kUnitMode,
                             &setting::kThumbAuxLockCurrent, &setting::kProtectedCurrent,
                             &setting::kTurboConfig,         &setting::kAutoCalibration};
    const uint8_t selector = data[0];
    std::span<const uint8_t> bytes(data + 1, size - 1);
    const Setting& row = *rows[selector % std::size(rows)];
    (void)decode_can_setting(row, static_cast<uint8_t>(selector % 8), bytes);
    (void)join_multi_frame_chunks(bytes);
    (void)text_from_can_bytes(bytes);
    return 0;
}
