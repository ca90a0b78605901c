// libFuzzer target over the six top-level decoders: decode -> encode -> decode is stable and
// nothing faults on any input. Run: protobuf_decode_fuzz fuzz/corpus/protobuf_decode
#include <cstdio>
#include <cstdlib>

#include "protobuf_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto why = velmo::proto::fuzz::check_input({data, size})) {
        std::fprintf(stderr, "%s\n", why->c_str());
        std::abort();
    }
    return 0;
}
