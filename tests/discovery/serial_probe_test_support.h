// What the serial probe and auto-detect tests share: short probe deadlines and
// the probe plan read back from the debug lines ("Baud460800/0x7E" per attempt).
#pragma once

#include <string>
#include <vector>

#include "discovery/serial_probe.h"
#include "support/log_capture.h"

namespace velmo::testing {

// Generous enough for a pty round trip under the sanitizers; misses cost the full deadline.
inline discovery::ProbeTimings quick_timings() {
    discovery::ProbeTimings t;
    t.serial_number_deadline = std::chrono::milliseconds(50);
    t.firmware_version_deadline = std::chrono::milliseconds(50);
    t.protobuf_reply_pause = std::chrono::milliseconds(20);
    t.protobuf_reply_deadline = std::chrono::milliseconds(100);
    return t;
}

// How many records of `level` begin with `prefix`.
inline size_t count_starting(const LogCapture& log, log::Level level, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log.messages(level)) n += m.starts_with(prefix);
    return n;
}

// Every (rate, id) the Modbus probes tried, in order, as "Baud460800/0x7E";
// a rate whose port did not open shows as "Baud460800/-".
inline std::vector<std::string> probe_attempts(const LogCapture& log) {
    std::vector<std::string> out;
    std::string rate;
    const std::string rate_prefix = " baudrate: ";
    for (const auto& m : log.messages(log::Level::Debug)) {
        if (m.starts_with("Trying Tavo")) {
            rate = m.substr(m.find(rate_prefix) + rate_prefix.size());
        } else if (m.starts_with("Trying slave_id: ")) {
            out.push_back(rate + "/" + m.substr(std::string("Trying slave_id: ").size()));
        } else if (m.starts_with("Failed to open port ")) {
            out.push_back(rate + "/-");
        }
    }
    return out;
}

// The attempts of a plan: every id at every rate, in order, up to and including `last`.
inline std::vector<std::string> plan_until(const std::vector<std::string>& rates,
                                           const std::vector<std::string>& ids,
                                           const std::string& last = "") {
    std::vector<std::string> out;
    for (const auto& r : rates)
        for (const auto& i : ids) {
            out.push_back(r + "/" + i);
            if (out.back() == last) return out;
        }
    return out;
}

inline std::vector<std::string> hex_ids(const std::vector<uint8_t>& ids) {
    std::vector<std::string> out;
    for (uint8_t id : ids) out.push_back(fmt::format("0x{:X}", id));
    return out;
}

}  // namespace velmo::testing
