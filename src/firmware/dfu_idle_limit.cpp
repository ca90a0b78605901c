/*
 * Resolves the upgrade idle limit: a test override in an atomic (negative means unset) wins,
 * otherwise the environment variable parsed once as whole seconds.
 */
#include "firmware/dfu_idle_limit.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velmo {

namespace {
std::atomic<int64_t> g_idle_override_ms{-1};
}  // namespace

std::chrono::seconds parse_dfu_idle_timeout(const char* value) {
    if (value == nullptr || *value == '\0') return kDefaultDfuIdleTimeout;
    uint32_t v = 0;
    const char* end = value + std::strlen(value);
    auto [p, ec] = std::from_chars(value, end, v);
    // Leading spaces, signs, trailing text or values beyond uint32 give the default: "30s" and
    // "-1" both yield 30 seconds.
    if (ec != std::errc() || p != end) return kDefaultDfuIdleTimeout;
    return std::chrono::seconds(v);
}

std::chrono::milliseconds dfu_idle_timeout() {
    const int64_t o = g_idle_override_ms.load();
    if (o >= 0) return std::chrono::milliseconds(o);
    // A function-local static: the environment is read on the first call made without an override,
    // and later changes to it are never seen.
    static const std::chrono::seconds limit =
        parse_dfu_idle_timeout(std::getenv(kDfuIdleTimeoutVariable));
    return limit;
}

void set_dfu_idle_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) {
    g_idle_override_ms.store(limit ? limit->count() : -1);
}

}  // namespace velmo
