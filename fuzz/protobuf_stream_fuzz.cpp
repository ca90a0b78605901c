// libFuzzer target over what reads frames off the serial link: the stream parser and the
// one-shot frame reader (protobuf_stream_check.h), with every log line rendered.
// Run: protobuf_stream_fuzz fuzz/corpus/protobuf_stream
#include <cstdio>
#include <cstdlib>

#include "protobuf_stream_check.h"
#include "runtime/log.h"

namespace {
void render_only(velmo::log::Level, std::string_view, std::string_view, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logging = (velmo::log::set_capture(&render_only, nullptr, 5), true);
    (void)logging;
    if (auto why = velmo::proto::fuzz::check_stream({data, size})) {
        std::fprintf(stderr, "%s\n", why->c_str());
        std::abort();
    }
    return 0;
}
