// Replays the seed corpus of the message-set fuzz target (fuzz/corpus/protobuf_decode) with
// the property the fuzzer checks, so every build runs it without clang's libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/protobuf_roundtrip.h"

namespace velmo::proto {
namespace {

std::filesystem::path corpus_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" /
           "corpus" / "protobuf_decode";
}

TEST(ProtobufFuzzCorpus, EverySeedRoundTripsStably) {
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        const auto why = fuzz::check_input(input);
        EXPECT_FALSE(why.has_value()) << *why;
        ++seeds;
        // Every prefix of a seed (a frame cut short) must fail cleanly or round-trip too.
        for (size_t n = 0; n < input.size(); ++n) {
            const auto cut = fuzz::check_input(std::span(input).first(n));
            EXPECT_FALSE(cut.has_value()) << n << ": " << *cut;
        }
    }
    EXPECT_GT(seeds, 0u);
}

}  // namespace
}  // namespace velmo::proto
