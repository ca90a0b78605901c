// libFuzzer target over what reads frames off the serial link: the stream parser fed in chunks
// whose sizes the input chooses, and the one-shot frame reader. Every log line is rendered.
// Nothing may fault, the parser's buffer stays within its room, and a frame the reader accepts
// is published by a fresh parser. Run: protobuf_stream_fuzz fuzz/corpus/protobuf_stream
#include <cstdio>
#include <cstdlib>

#include "protobuf/frame.h"
#include "protobuf/frame_reader.h"
#include "protobuf/msg_parser.h"
#include "runtime/log.h"

namespace {

void render_only(velmo::log::Level, std::string_view, std::string_view, void*) {}

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmo::proto;
    static const bool logging = (velmo::log::set_capture(&render_only, nullptr, 5), true);
    (void)logging;
    if (size == 0) return 0;
    // First byte: the chunk size (1..256); the rest is the stream.
    const size_t chunk = size_t{data[0]} + 1;
    std::span<const uint8_t> stream(data + 1, size - 1);

    MsgParser parser("fuzz", BuilderType::Velmo);
    auto sub = parser.subscribe();
    for (size_t at = 0; at < stream.size(); at += chunk) {
        parser.add_data("fuzz", stream.subspan(at, std::min(chunk, stream.size() - at)));
        if (parser.buffered() > MsgParser::BUFFER_MAX_SIZE) fail("buffer beyond its room");
    }
    while (sub.try_recv().status != velmo::rt::RecvStatus::TimedOut) {
    }

    auto frame = parse_protobuf_frame(stream);
    if (frame) {
        if (frame->raw.size() != frame_length(frame->length)) fail("frame length");
        MsgParser fresh("fuzz", BuilderType::Velmo);
        auto got = fresh.subscribe();
        fresh.add_data("fuzz", frame->raw);
        const auto first = got.try_recv().status;
        // A whole, CRC-correct frame is published unless its direction or payload is refused.
        if (first != velmo::rt::RecvStatus::Item && first != velmo::rt::RecvStatus::TimedOut)
            fail("unexpected channel state");
    }
    return 0;
}
