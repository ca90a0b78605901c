// What the host's upgrade callbacks heard, per slave: the state and progress
// callbacks the upgrade tests install record here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qz_velmo_sdk.h"
#include "runtime/log.h"

namespace velmo::testing {

struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint8_t, std::vector<uint8_t>> states;
    std::map<uint8_t, std::vector<float>> progress;

    void clear() {
        std::lock_guard lk(mu);
        states.clear();
        progress.clear();
    }
    std::vector<uint8_t> states_of(uint8_t slave) {
        std::lock_guard lk(mu);
        return states[slave];
    }
    std::vector<float> progress_of(uint8_t slave) {
        std::lock_guard lk(mu);
        return progress[slave];
    }
    // Waits (bounded) until the slave's last state is final.
    std::vector<uint8_t> wait_final(uint8_t slave) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(20), [&] {
            auto& s = states[slave];
            return !s.empty() && (s.back() == 4 || s.back() == 5);
        });
        return states[slave];
    }
};
inline Heard g_heard;

inline void on_state(uint8_t slave, uint8_t state) {
    std::lock_guard lk(g_heard.mu);
    g_heard.states[slave].push_back(state);
    g_heard.cv.notify_all();
}
inline void on_progress(uint8_t slave, float p) {
    std::lock_guard lk(g_heard.mu);
    g_heard.progress[slave].push_back(p);
}

// Stops a slave's upgrade from the flow's own thread when a given log line is written (the
// line right after its start gate, before anything goes to the hand), once. Takes the log's
// capture for its lifetime.
struct StopAtLine {
    StopAtLine(uint8_t slave, std::string line) : slave(slave), line(std::move(line)) {
        log::set_capture(&StopAtLine::hook, this, 3);
    }
    ~StopAtLine() { log::set_capture(nullptr, nullptr); }
    StopAtLine(const StopAtLine&) = delete;
    StopAtLine& operator=(const StopAtLine&) = delete;
    static void hook(log::Level, std::string_view, std::string_view message, void* user) {
        auto* self = static_cast<StopAtLine*>(user);
        if (message != self->line || self->stopped.exchange(true)) return;
        stop_dfu(self->slave);
    }
    const uint8_t slave;
    const std::string line;
    std::atomic<bool> stopped{false};
};

}  // namespace velmo::testing
