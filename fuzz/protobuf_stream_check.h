// The property the stream fuzz target checks, shared with the test that replays its corpus:
// the stream parser fed in chunks whose size the first byte picks (1 to 256), and the one-shot
// frame reader over the rest. The parser's buffer stays within its room and never holds more
// than the longest frame a hand sends and one chunk; every item it publishes can be taken; a
// frame the reader accepts has the length its header states, and a fresh parser fed that frame
// either publishes it or refuses it, nothing else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protobuf/frame.h"
#include "protobuf/frame_reader.h"
#include "protobuf/msg_parser.h"

namespace velmo::proto::fuzz {

inline std::optional<std::string> check_stream(std::span<const uint8_t> input) {
    if (input.empty()) return std::nullopt;
    const size_t chunk = size_t{input[0]} + 1;
    std::span<const uint8_t> stream = input.subspan(1);

    MsgParser parser("fuzz", BuilderType::Velmo);
    auto sub = parser.subscribe();
    for (size_t at = 0; at < stream.size(); at += chunk) {
        parser.add_data("fuzz", stream.subspan(at, std::min(chunk, stream.size() - at)));
        if (parser.buffered() > MsgParser::BUFFER_MAX_SIZE) return "buffer beyond its room";
        // What is held waits for one frame a hand may send, or is the rest of this chunk.
        if (parser.buffered() >= kMaxHandFrameLength + chunk)
            return "waiting beyond the longest frame a hand sends";
    }
    for (;;) {
        auto got = sub.try_recv();
        if (got.status == rt::RecvStatus::TimedOut) break;
        if (got.status != rt::RecvStatus::Item) return "channel not open with items only";
    }

    auto frame = parse_protobuf_frame(stream);
    if (frame) {
        if (frame->raw.size() != frame_length(frame->length)) return "frame length";
        MsgParser fresh("fuzz", BuilderType::Velmo);
        auto got = fresh.subscribe();
        fresh.add_data("fuzz", frame->raw);
        const auto first = got.try_recv().status;
        if (first != rt::RecvStatus::Item && first != rt::RecvStatus::TimedOut)
            return "unexpected channel state";
        if (fresh.buffered() != 0 && first == rt::RecvStatus::Item)
            return "bytes left after a published frame";
    }
    return std::nullopt;
}

}  // namespace velmo::proto::fuzz
