// Process-wide logging. A record below the threshold costs one load and nothing
// else: the message is only formatted once the level is admitted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmo::log {

// Scale values: off 0, error 1, warn 2, info 3, debug 4, trace 5.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

extern std::atomic<uint8_t> g_threshold;

inline bool enabled(Level level) {
    // Acquire pairs with the set-up's release: a thread admitted by the threshold
    // also sees the outputs installed before it.
    return static_cast<uint8_t>(level) <= g_threshold.load(std::memory_order_acquire);
}

// Records of outside components' targets pass only at error and warn.
bool target_admitted(std::string_view target, Level level);

// Writes one formatted record to the installed outputs.
void write(Level level, std::string_view target, std::string message);

// Test hook: every admitted record is also handed to `capture` (null removes it).
// With a capture installed, records are admitted up to `threshold` even before set-up.
using CaptureFn = void (*)(Level level, std::string_view target, std::string_view message,
                           void* user);
void set_capture(CaptureFn capture, void* user, uint8_t threshold = 5);

// Set-up as the two logging exports do it: once per process, then the banner.
void init(uint8_t level_code, bool file_output);

// Pure line formatters (the time is passed in so tests can pin it).
std::string console_line(Level level, std::chrono::system_clock::time_point t,
                         std::string_view message);
std::string file_line(Level level, std::chrono::system_clock::time_point t,
                      std::string_view message);
// "logs/tavo2_%Y%m%d_%H%M%S_%3f.log" in local time.
std::string log_file_path(std::chrono::system_clock::time_point t);
// Name of a level code as the banner prints it ("Error" .. "Trace").
std::string_view level_code_name(uint8_t code);

namespace detail {
// How the set-up opens the log file: a descriptor open for appending, or -1.
// Tests put a failing opener in place (null restores the real one).
using LogFileOpener = int (*)(const char* path);
void set_log_file_opener(LogFileOpener opener);
}  // namespace detail

}  // namespace velmo::log

#define VELMO_LOG(level, target, ...)                                       \
    do {                                                                    \
        if (::velmo::log::enabled(level))                                   \
            ::velmo::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_ERROR(target, ...) VELMO_LOG(::velmo::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VELMO_LOG(::velmo::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VELMO_LOG(::velmo::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VELMO_LOG(::velmo::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) VELMO_LOG(::velmo::log::Level::Trace, target, __VA_ARGS__)
