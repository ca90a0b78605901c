/*
 * Masks only payloads that start with 0xF1 and hold at least seven bytes; every other payload
 * prints as a plain hex list.
 */
#include "transport/can/can_payload_text.h"

#include "runtime/fmt_helpers.h"

namespace velmo {

std::string can_payload_for_log(std::span<const uint8_t> data) {
    constexpr uint8_t kStartUpgrade = 0xF1;
    constexpr size_t kStartLength = 7;
    if (data.size() >= kStartLength && data[0] == kStartUpgrade)
        return fmtx::hex_list_masked(data, 4, 2);
    return fmtx::hex_list(data);
}

}  // namespace velmo
