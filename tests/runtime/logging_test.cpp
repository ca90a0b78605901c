// Line formats, the quiet-target rule and the once-per-process set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"

using namespace velmo::log;
using namespace std::chrono;

namespace {
// 2025-01-31T06:25:01.123456Z
system_clock::time_point pinned() {
    // The microsecond part 123456 shows the difference in precision: console lines print .123 and
    // file lines print .123456.
    return system_clock::time_point(seconds(1738304701) + microseconds(123456));
}
}  // namespace

// Console lines cut the time to milliseconds and wrap the level name in an ANSI colour escape,
// from red for Error down to white for Trace. File lines keep microseconds and contain no escapes.
TEST(LogLines, ConsoleAndFileFormats) {
    struct Case {
        Level level;
        const char* console;
        const char* file;
    };
    const Case cases[] = {
        {Level::Error, "2025-01-31T06:25:01.123Z[\x1b[31mERROR\x1b[0m] m\n",
         "2025-01-31T06:25:01.123456Z[ERROR] m\n"},
        {Level::Warn, "2025-01-31T06:25:01.123Z[\x1b[33mWARN\x1b[0m] m\n",
         "2025-01-31T06:25:01.123456Z[WARN] m\n"},
        {Level::Info, "2025-01-31T06:25:01.123Z[\x1b[32mINFO\x1b[0m] m\n",
         "2025-01-31T06:25:01.123456Z[INFO] m\n"},
        {Level::Debug, "2025-01-31T06:25:01.123Z[\x1b[34mDEBUG\x1b[0m] m\n",
         "2025-01-31T06:25:01.123456Z[DEBUG] m\n"},
        {Level::Trace, "2025-01-31T06:25:01.123Z[\x1b[37mTRACE\x1b[0m] m\n",
         "2025-01-31T06:25:01.123456Z[TRACE] m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_line(c.level, pinned(), "m"), c.console);
        EXPECT_EQ(file_line(c.level, pinned(), "m"), c.file);
    }
}

// TZ is set to UTC so that local time equals the pinned instant. The file name takes the date, the
// time and only the milliseconds.
TEST(LogLines, FileNameCarriesLocalTimeToTheMillisecond) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(log_file_path(pinned()), "logs/tavo2_20250131_062501_123.log");
}

// The quiet prefixes here (tokio, hyper, rustls) admit only Error and Warn. Any other target, the
// SDK's own included, passes even Trace.
TEST(LogFilter, QuietTargetsPassOnlyErrorAndWarn) {
    struct Case {
        const char* target;
        Level level;
        bool admitted;
    };
    const Case cases[] = {
        {"tokio::runtime", Level::Trace, false},
        {"tokio::runtime", Level::Warn, true},
        {"hyper", Level::Info, false},
        {"rustls::client", Level::Error, true},
        {"qz_velmo_sdk::modbus::device_ctx", Level::Trace, true},
        {"tokiox", Level::Trace, true},  // a prefix match must end at a path separator
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_admitted(c.target, c.level), c.admitted) << c.target;
}

// Codes 0 to 4 name the levels in order; any code above 4, such as 9, is named Trace.
TEST(LogLevels, BannerNames) {
    const char* names[] = {"Error", "Warn", "Info", "Debug", "Trace"};
    for (uint8_t code = 0; code < 5; ++code) EXPECT_EQ(level_code_name(code), names[code]);
    EXPECT_EQ(level_code_name(9), "Trace");
}

namespace {

// Runs `body` in a child process whose stdout and working directory are the
// given ones, and returns what it printed.
std::string run_in_child(const std::filesystem::path& dir, void (*body)()) {
    std::string out_path = (dir / "stdout.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
        // Exit codes 2 and 3 tell a failed chdir from a failed freopen. Either one fails the check
        // below, since only exit status 0 passes.
        if (chdir(dir.c_str()) != 0) _exit(2);
        if (!freopen(out_path.c_str(), "w", stdout)) _exit(3);
        // The logger set up inside the child dies with it, so each test starts with no logger.
        // _exit skips stdio flushing, hence the explicit fflush.
        body();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path fresh_dir(const char* name) {
    // The process id in the name keeps concurrent runs apart. Any leftover directory is removed
    // first, so each test sees an empty directory.
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("velmo_log_") + name + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search restarts one past each match, so overlapping matches count: "aa" occurs 3 times
    // in "aaaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// Before init, nothing is printed, not even at Error.
TEST(LogSetup, NothingIsWrittenBeforeSetUp) {
    auto out = run_in_child(fresh_dir("none"), [] { LOG_ERROR("qz_velmo_sdk::test", "never"); });
    EXPECT_EQ(out, "");
}

// Level 2 is Info. Each init prints the version line, and each prints its own level banner. Only
// the first call sets the threshold and outputs, so no logs directory appears and debug lines stay
// hidden.
TEST(LogSetup, InfoThresholdAndBannerThenSecondCallChangesNothing) {
    auto dir = fresh_dir("info");
    auto out = run_in_child(dir, [] {
        init(2, false);
        LOG_DEBUG("qz_velmo_sdk::test", "hidden debug");
        LOG_WARN("qz_velmo_sdk::test", "shown warn");
        init(4, true);  // changes neither threshold nor outputs
        LOG_DEBUG("qz_velmo_sdk::test", "still hidden");
    });
    EXPECT_EQ(count(out, "qz_velmo_sdk version: 2.0.9"), 2u);
    EXPECT_EQ(count(out, "Logging initialized with level: Info"), 1u);
    EXPECT_EQ(count(out, "Logging initialized with level: Trace"), 1u);
    EXPECT_EQ(count(out, "shown warn"), 1u);
    EXPECT_EQ(count(out, "hidden"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

// At level 0 the Info banners fall below the threshold, so not even the version line is printed.
TEST(LogSetup, ErrorOnlyWritesNoBanner) {
    auto out = run_in_child(fresh_dir("error"), [] {
        init(0, false);
        LOG_WARN("qz_velmo_sdk::test", "no warn");
        LOG_ERROR("qz_velmo_sdk::test", "an error");
    });
    EXPECT_EQ(count(out, "version"), 0u);
    EXPECT_EQ(count(out, "no warn"), 0u);
    EXPECT_EQ(count(out, "an error"), 1u);
}

// Trace-level init with file output on sends each record to both stdout and one new file under
// logs.
TEST(LogSetup, FileOutputWritesPlainLinesWithMicroseconds) {
    auto dir = fresh_dir("file");
    auto out = run_in_child(dir, [] {
        init(4, true);
        LOG_TRACE("qz_velmo_sdk::test", "to both");
    });
    EXPECT_EQ(count(out, "to both"), 1u);
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(dir / "logs")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("tavo2_", 0), 0u);
    std::ifstream in(files[0]);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_EQ(count(text, "[TRACE] to both\n"), 1u);
    EXPECT_EQ(count(text, "\x1b["), 0u);
    // yyyy-mm-ddThh:mm:ss.uuuuuuZ[
    EXPECT_EQ(text.find("Z[INFO] qz_velmo_sdk version: 2.0.9"), 26u);
}

// A file named logs makes creating the log file fail. The failure is reported once on the console,
// and logging carries on there.
TEST(LogSetup, UnwritableDirectoryFallsBackToConsole) {
    // A file named "logs" blocks the directory (permission bits would not stop root).
    auto dir = fresh_dir("readonly");
    std::ofstream(dir / "logs") << "not a directory";
    auto out = run_in_child(dir, [] {
        init(2, true);
        LOG_INFO("qz_velmo_sdk::test", "console still works");
    });
    EXPECT_EQ(count(out, "Failed to create log file"), 1u);
    EXPECT_EQ(count(out, "console still works"), 1u);
}

namespace {
std::atomic<int> g_open_attempts{0};
// Fails every call with EACCES and counts each attempt, so the test can see how many opens init
// made.
int failing_opener(const char*) {
    ++g_open_attempts;
    errno = EACCES;
    return -1;
}
}  // namespace

// With every open failing, init tries twice, reports a single failure, and then writes to the
// console alone.
TEST(LogSetup, AFailedFileOpenIsTriedOnceMoreThenTheConsoleAlone) {
    auto out = run_in_child(fresh_dir("two_attempts"), [] {
        detail::set_log_file_opener(&failing_opener);
        init(2, true);
        std::printf("open attempts: %d\n", g_open_attempts.load());
    });
    EXPECT_EQ(count(out, "open attempts: 2\n"), 1u) << out;
    EXPECT_EQ(count(out, "Failed to create log file"), 1u);
}

TEST(LogSetup, ThreadsLoggingWhileAnotherSetsUpSeeAWholeLogger) {
    // Records race the set-up: each is either skipped (threshold still off) or
    // written whole through the installed outputs, never through a half-built
    // one. Each thread logs until the threshold admits its record, so its first
    // admitted record meets the freshly published logger (ThreadSanitizer
    // builds report a publication without ordering here).
    auto out = run_in_child(fresh_dir("race"), [] {
        std::atomic<bool> go{false};
        std::vector<std::thread> loggers;
        for (int t = 0; t < 4; ++t)
            loggers.emplace_back([&go] {
                // Busy-wait so that all four threads start logging as close as possible to init.
                while (!go.load()) {
                }
                bool admitted = false;
                while (!admitted) {
                    // The threshold is read before each record, so the loop ends after the first
                    // record logged once the threshold admits Warn. Each thread writes at least
                    // one line, four or more in all.
                    admitted = enabled(Level::Warn);
                    LOG_WARN("qz_velmo_sdk::test", "racing line");
                }
            });
        go = true;
        init(1, false);
        for (auto& t : loggers) t.join();
        LOG_WARN("qz_velmo_sdk::test", "after the race");
    });
    EXPECT_EQ(count(out, "after the race"), 1u);
    EXPECT_GE(count(out, "racing line"), 4u);
    // Every written line is whole: as many line ends as time stamps.
    EXPECT_EQ(count(out, "\n"), count(out, "Z[\x1b["));
}
