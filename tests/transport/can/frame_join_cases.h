// Tables for the functions that join a reply's frames into one payload: each case
// names the bytes received and either the bytes they join to or the error's text.
//
//   const FrameJoinCase cases[] = {{"two frames", received, joined, ""}, ...};
//   expect_frame_joins(cases, [](const auto& r) { return join_them(r); });
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo::testing {

struct FrameJoinCase {
    const char* name;
    std::vector<uint8_t> received;
    std::optional<std::vector<uint8_t>> joined;  // nullopt: the error below
    std::string error;
};

// Runs every case through `join` (bytes -> Result<std::vector<uint8_t>>).
template <typename Join>
void expect_frame_joins(std::span<const FrameJoinCase> cases, Join&& join) {
    for (const FrameJoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = join(c.received);
        if (c.joined) {
            ASSERT_TRUE(joined.ok()) << joined.error().message();
            EXPECT_EQ(*joined, *c.joined);
        } else {
            ASSERT_FALSE(joined.ok());
            EXPECT_EQ(joined.error().message(), c.error);
        }
    }
}

}  // namespace velmo::testing
