#include "runtime/log.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <shared_mutex>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace velmo::log {

std::atomic<uint8_t> g_threshold{0};

namespace {

constexpr std::string_view kVersionTarget = "qz_velmo_sdk::utils::logging_desktop";
constexpr std::string_view kConfigTarget = "qz_velmo_sdk::velmo::config";

// Outside components (runtime, I/O, Modbus, HTTP, TLS, WebSocket, tracing crates)
// whose records are only written at error and warn. The library's own targets all
// begin with "qz_velmo_sdk" and never match.
constexpr std::array<std::string_view, 12> kQuietPrefixes = {
    "tokio", "tokio_modbus", "tokio_tungstenite", "mio",     "hyper", "reqwest", "h2", "want",
    "tower", "rustls",       "tungstenite",       "tracing",
};

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

int level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return 31;
        case Level::Warn:
            return 33;
        case Level::Info:
            return 32;
        case Level::Debug:
            return 34;
        case Level::Trace:
            return 37;
    }
    return 37;
}

// A time point split into calendar fields (UTC or local) and microseconds.
struct SplitTime {
    struct tm tm {};
    long long micros = 0;
};

SplitTime split_time(std::chrono::system_clock::time_point t, bool local) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    auto secs = floor<seconds>(since);
    SplitTime out;
    out.micros = duration_cast<microseconds>(since - secs).count();
    time_t tt = static_cast<time_t>(secs.count());
    if (local)
        localtime_r(&tt, &out.tm);
    else
        gmtime_r(&tt, &out.tm);
    return out;
}

// RFC 3339 UTC time with milliseconds (3 digits) or microseconds (6) and "Z".
std::string utc_stamp(std::chrono::system_clock::time_point t, int digits) {
    SplitTime st = split_time(t, false);
    long long fraction = digits == 3 ? st.micros / 1000 : st.micros;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", st.tm.tm_year + 1900,
                       st.tm.tm_mon + 1, st.tm.tm_mday, st.tm.tm_hour, st.tm.tm_min, st.tm.tm_sec,
                       fraction, digits);
}

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::debug:
            return Level::Debug;
        default:
            return Level::Trace;
    }
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

// spdlog's pattern flags cannot print "WARN" or always-on colours, so each
// output gets a formatter of its own that calls the pure line functions.
class LineFormatter final : public spdlog::formatter {
  public:
    explicit LineFormatter(bool file) : file_(file) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string_view payload(msg.payload.data(), msg.payload.size());
        Level level = from_spdlog(msg.level);
        std::string line =
            file_ ? file_line(level, msg.time, payload) : console_line(level, msg.time, payload);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(file_);
    }

  private:
    bool file_;
};

std::once_flag g_setup_once;
// Published with release before the threshold admits anything, read with acquire:
// a thread that sees the threshold also sees the whole logger. Never destroyed:
// records may come from any thread until exit.
std::atomic<spdlog::logger*> g_logger{nullptr};

int open_log_file_for_append(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}
std::atomic<detail::LogFileOpener> g_log_file_opener{&open_log_file_for_append};

// The log file as the set-up opened it. spdlog's own file sink opens the file
// itself, retrying with sleeps; here the set-up makes exactly its two attempts.
class OpenedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit OpenedFileSink(int fd) : fd_(fd) {}
    ~OpenedFileSink() override { ::close(fd_); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses the line, never the process
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    void flush_() override {}  // every line is written through at once

  private:
    int fd_;
};

std::shared_ptr<spdlog::sinks::sink> console_sink() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(false));
    return sink;
}

std::shared_ptr<spdlog::sinks::sink> open_file_sink() {
    std::string path = log_file_path(std::chrono::system_clock::now());
    std::error_code ec;
    std::filesystem::create_directories("logs", ec);  // a failure shows in the open below
    // When the open fails, once more at once; then the console alone.
    detail::LogFileOpener opener = g_log_file_opener.load();
    int fd = opener(path.c_str());
    if (fd < 0) fd = opener(path.c_str());
    if (fd < 0) return nullptr;
    auto sink = std::make_shared<OpenedFileSink>(fd);
    sink->set_formatter(std::make_unique<LineFormatter>(true));
    return sink;
}

void setup(uint8_t threshold, bool file_output) {
    std::vector<spdlog::sink_ptr> sinks{console_sink()};
    bool file_failed = false;
    if (file_output) {
        if (auto file = open_file_sink())
            sinks.push_back(std::move(file));
        else
            file_failed = true;
    }
    auto* logger = new spdlog::logger("qz_velmo_sdk", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);  // the threshold is applied before formatting
    logger->flush_on(spdlog::level::trace);
    g_logger.store(logger, std::memory_order_release);
    g_threshold.store(threshold, std::memory_order_release);
    if (file_failed) LOG_ERROR(kVersionTarget, "Failed to create log file");
}

}  // namespace

bool target_admitted(std::string_view target, Level level) {
    if (level <= Level::Warn) return true;
    for (auto prefix : kQuietPrefixes) {
        if (target.substr(0, prefix.size()) == prefix &&
            (target.size() == prefix.size() || target[prefix.size()] == ':'))
            return false;
    }
    return true;
}

std::atomic<CaptureFn> g_capture{nullptr};
std::atomic<void*> g_capture_user{nullptr};

// Held shared while a capture runs and exclusively while one is swapped, so that
// once set_capture returns no thread is still inside the capture it replaced
// (a background task may log just as a test's capture goes away).
std::shared_mutex g_capture_mu;

void set_capture(CaptureFn capture, void* user, uint8_t threshold) {
    {
        std::unique_lock lk(g_capture_mu);
        g_capture_user.store(user);
        g_capture.store(capture);
    }
    if (capture != nullptr && g_logger.load(std::memory_order_acquire) == nullptr)
        g_threshold.store(threshold, std::memory_order_release);
}

void write(Level level, std::string_view target, std::string message) {
    if (!target_admitted(target, level)) return;
    if (g_capture.load() != nullptr) {
        std::shared_lock lk(g_capture_mu);
        if (CaptureFn capture = g_capture.load())
            capture(level, target, message, g_capture_user.load());
    }
    spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr) logger->log(to_spdlog(level), std::string_view(message));
}

std::string console_line(Level level, std::chrono::system_clock::time_point t,
                         std::string_view message) {
    return fmt::format("{}[\x1b[{}m{}\x1b[0m] {}\n", utc_stamp(t, 3), level_colour(level),
                       level_name(level), message);
}

std::string file_line(Level level, std::chrono::system_clock::time_point t,
                      std::string_view message) {
    return fmt::format("{}[{}] {}\n", utc_stamp(t, 6), level_name(level), message);
}

std::string log_file_path(std::chrono::system_clock::time_point t) {
    SplitTime st = split_time(t, true);
    return fmt::format("logs/tavo2_{:04}{:02}{:02}_{:02}{:02}{:02}_{:03}.log", st.tm.tm_year + 1900,
                       st.tm.tm_mon + 1, st.tm.tm_mday, st.tm.tm_hour, st.tm.tm_min, st.tm.tm_sec,
                       st.micros / 1000);
}

std::string_view level_code_name(uint8_t code) {
    static constexpr std::array<std::string_view, 5> kNames = {"Error", "Warn", "Info", "Debug",
                                                               "Trace"};
    // Codes above 4 are taken as Trace: the most the logger can admit.
    return kNames[code < kNames.size() ? code : kNames.size() - 1];
}

void init(uint8_t level_code, bool file_output) {
    uint8_t code = level_code > 4 ? 4 : level_code;
    uint8_t threshold = static_cast<uint8_t>(code + 1);
    std::call_once(g_setup_once, [&] { setup(threshold, file_output); });
    LOG_INFO(kVersionTarget, "qz_velmo_sdk version: 2.0.9");
    LOG_INFO(kConfigTarget, "Logging initialized with level: {}", level_code_name(code));
}

namespace detail {
void set_log_file_opener(LogFileOpener opener) {
    g_log_file_opener.store(opener ? opener : &open_log_file_for_append);
}
}  // namespace detail

}  // namespace velmo::log
