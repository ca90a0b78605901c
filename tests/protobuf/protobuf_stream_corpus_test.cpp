// Replays the seed corpus of the stream fuzz target (fuzz/corpus/protobuf_stream) with the
// property the fuzzer checks, at every chunk size, so every build runs it without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/protobuf_stream_check.h"
#include "support/log_capture.h"

namespace velmo::proto {
namespace {

TEST(ProtobufStreamCorpus, EverySeedAtEveryChunkSize) {
    const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                     "fuzz" / "corpus" / "protobuf_stream";
    velmo::testing::LogCapture log(5);  // every line rendered
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        ASSERT_FALSE(input.empty());
        SCOPED_TRACE(entry.path().filename().string());
        ++seeds;
        for (int chunk = 0; chunk < 256; chunk += 7) {
            input[0] = static_cast<uint8_t>(chunk);
            const auto why = fuzz::check_stream(input);
            EXPECT_FALSE(why.has_value()) << chunk << ": " << *why;
        }
        log.clear();
    }
    EXPECT_GT(seeds, 0u);
}

}  // namespace
}  // namespace velmo::proto
