// Helpers of the message-set tests: payloads written as hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf/messages.h"
#include "runtime/fmt_helpers.h"

namespace velmo::proto::testing {

// "22 02 08 01" -> {0x22, 0x02, 0x08, 0x01}; blanks are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string hex_text(const std::vector<uint8_t>& bytes) {
    return fmtx::hex_list(bytes);
}

// Calls `f` with a default record of the message type `desc` describes.
template <typename F>
void with_record(const MessageDesc& desc, F&& f) {
#define VELMO_WITH_RECORD(M, display) \
    if (&desc == &k##M##Desc) {       \
        M record{};                   \
        f(record);                    \
        return;                       \
    }
    VELMO_MESSAGES(VELMO_WITH_RECORD)
#undef VELMO_WITH_RECORD
}

}  // namespace velmo::proto::testing
