// Collects log records in a test; installs itself for its lifetime.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

namespace velmo::testing {

// One captured log call. The target and message are copied into owned strings, so a record does
// not depend on the caller's buffers after the hook returns.
struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
  public:
    // Registers hook with this object's address as the user pointer. The threshold goes to
    // log::set_capture unchanged; tests that need something other than 5 pass 1, 2 or 3.
    explicit LogCapture(uint8_t threshold = 5) {
        log::set_capture(&LogCapture::hook, this, threshold);
    }
    // Unregisters so the logger keeps no pointer to a destroyed capture. Copies are deleted
    // because the registration is tied to this object's address.
    ~LogCapture() { log::set_capture(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy taken under the lock, so a test can iterate it while other threads keep
    // logging.
    std::vector<LogRecord> records() const {
        std::lock_guard lk(mu_);
        return records_;
    }
    // Messages of one level, in order.
    std::vector<std::string> messages(log::Level level) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // Messages of one level and one log target, in order.
    std::vector<std::string> messages(log::Level level, std::string_view target) const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.level == level && r.target == target) out.push_back(r.message);
        return out;
    }
    // Compares messages exactly. It goes through messages(level), which takes the lock itself;
    // contains takes no lock of its own.
    bool contains(log::Level level, const std::string& message) const {
        for (const auto& m : messages(level))
            if (m == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard lk(mu_);
        records_.clear();
    }

  private:
    // The logger calls this with the user pointer given at registration. The mutex lets pool
    // threads log while a test reads the records.
    static void hook(log::Level level, std::string_view target, std::string_view message,
                     void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lk(self->mu_);
        self->records_.push_back({level, std::string(target), std::string(message)});
    }
    // Mutable so the const readers can lock it.
    mutable std::mutex mu_;
    std::vector<LogRecord> records_;
};

}  // namespace velmo::testing
