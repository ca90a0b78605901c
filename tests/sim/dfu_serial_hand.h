// A simulated second-generation hand on a serial line with its bootloader:
// first a Modbus RTU slave that knows holding 1001 (its serial-rate code) and
// holding 900 (EnterOta), then, after 900 := 1, the bootloader's framed
// protocol, heard only at the hand's own rate. Serve it with sim::PtyLink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/dfu_bootloader.h"
#include "sim/pty_link.h"

namespace velmo::sim {

struct DfuSerialKnobs {
    bool rate_read_fails = false;  // holding 1001 answers with a Modbus exception
    bool split_frames = false;     // each response byte arrives on its own
    bool garbage = false;          // noise and a broken frame before each response
    std::vector<uint8_t> noise{};  // these bytes ahead of each response, in the same write
    bool silent = false;           // the bootloader never answers
    // The answer to the first transfer-data command comes this many times over, and then the
    // hand stops reading the line until its knobs are set again.
    size_t flood = 0;
};

class DfuSerialHand final : public ByteServer {
  public:
    DfuSerialHand(uint8_t slave_id, uint8_t rate_code, uint32_t rate_bps, uint16_t guard_code);

    DfuBootloader& bootloader() { return bootloader_; }
    void set_knobs(DfuSerialKnobs knobs);
    bool in_bootloader() const;
    // Bootloader frames heard at another rate than the hand's (as noise).
    size_t bytes_at_wrong_rate() const;

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;
    void on_line_rate(uint32_t bits_per_second) override;

  private:
    std::vector<Outgoing> modbus(std::vector<Outgoing> out);
    std::vector<Outgoing> framed(std::vector<Outgoing> out);
    std::vector<Outgoing> send(std::vector<uint8_t> response_payload);

    const uint8_t slave_id_;
    const uint8_t rate_code_;
    const uint32_t rate_bps_;
    DfuBootloader bootloader_;
    mutable std::mutex mu_;
    DfuSerialKnobs knobs_;
    std::vector<uint8_t> buf_;
    uint32_t line_rate_ = 0;
    bool ota_ = false;
    size_t wrong_rate_bytes_ = 0;
    bool flooded_ = false;
    std::condition_variable knobs_changed_;
};

}  // namespace velmo::sim
