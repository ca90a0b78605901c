// The one-line text form of messages, of ExtraInfo's choice `extra` and of enumeration values,
// as log lines print them: GenericReq { req: true },
// MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: OkFwDataAccepted,
// cmd_extra_info: Some(ExtraInfo { extra: Some(NextOffsetExpected(500)) }) }.
// Every field is printed, defaults included, in declaration order; `operation_key` never is.
// Rendering never fails.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "protobuf/messages.h"

namespace velmo::proto {

// How integers print: the sink may ask for hexadecimal digits (no prefix).
enum class IntFormat : uint8_t { Decimal, LowerHex, UpperHex };

void append_text(std::string& out, const MessageDesc& desc, const void* message,
                 IntFormat ints = IntFormat::Decimal);

// A member's text name, or the number when it is not a member.
void append_enum_text(std::string& out, const EnumDesc& e, int32_t number,
                      IntFormat ints = IntFormat::Decimal);

// None, Some(NextOffsetExpected(500)) or Some(FirmwareInfoErrcode(FwCrc)).
void append_extra_text(std::string& out, const Extra& extra, IntFormat ints = IntFormat::Decimal);

template <Message T>
std::string to_text(const T& message, IntFormat ints = IntFormat::Decimal) {
    std::string out;
    append_text(out, descriptor<T>(), &message, ints);
    return out;
}

template <typename E>
requires std::is_enum_v<E> std::string to_text(E member, IntFormat ints = IntFormat::Decimal) {
    std::string out;
    append_enum_text(out, enum_desc(member), static_cast<int32_t>(member), ints);
    return out;
}

inline std::string to_text(const Extra& extra, IntFormat ints = IntFormat::Decimal) {
    std::string out;
    append_extra_text(out, extra, ints);
    return out;
}

}  // namespace velmo::proto

// Log lines print messages through fmt: "{}" or "{:?}" decimal, "{:x}" / "{:x?}" lower-case and
// "{:X}" / "{:X?}" upper-case hexadecimal integers.
template <velmo::proto::Message T>
struct fmt::formatter<T, char> {
    velmo::proto::IntFormat ints = velmo::proto::IntFormat::Decimal;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it) {
            if (*it == 'x') ints = velmo::proto::IntFormat::LowerHex;
            if (*it == 'X') ints = velmo::proto::IntFormat::UpperHex;
        }
        return it;
    }

    auto format(const T& message, fmt::format_context& ctx) const {
        const std::string text = velmo::proto::to_text(message, ints);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
