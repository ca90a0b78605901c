// What the host's upgrade callbacks heard, per slave: the state and progress
// callbacks the upgrade tests install record here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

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

}  // namespace velmo::testing
