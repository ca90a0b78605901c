// A simulated ZQWL USB-to-CAN adapter on a pseudo-terminal: the library opens
// the pty's slave side as the adapter's serial port. The adapter answers
// configuration frames (0x42 channel set-up, 0x44 start) with a 22-byte reply
// and, once channel 0 is configured and started, passes each data frame to the
// frame-level hands of sim/can_wire.h (CAN FD frames to the CAN FD hands,
// classic ones to the CAN 2.0 hands) and sends every frame they put back as a
// data frame of its own (CAN FD replies with both CAN FD markers).
//
//   velmo::sim::SimZqwl adapter;
//   adapter.canfd().add_hand(1);
//   init_zqwl_canfd(adapter.slave_path().c_str(), 1000000, 5000000);
//
// Knobs put what a real adapter sends besides the replies ahead of each reply
// (heartbeats, garbage, a frame with a bad footer, frames of another
// identifier), cut or join its writes, and make it slow or mute.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/can_wire.h"
#include "sim/pty_link.h"
#include "transport/can/adapters/zqwl/zqwl_frames.h"

namespace velmo::sim {

struct SimZqwlKnobs {
    // Ahead of each reply:
    size_t heartbeats = 0;    // heartbeat packets, 17 and 32 bytes in turn
    size_t garbage = 0;       // bytes without a 0x5A among them
    bool bad_footer = false;  // a data frame whose last byte is not 0xA5
    size_t other_ids = 0;     // frames of another identifier (another slave in CAN FD)
    // How the replies go out:
    bool split_units = false;  // every unit in two writes, the second 3 ms later
    bool one_write = false;    // everything one frame brings back in a single write
    std::chrono::milliseconds late_by{0};
    // Configuration:
    bool config_silent = false;  // configuration frames get no reply
    std::chrono::milliseconds config_late_by{0};
    bool never_starts = false;  // the start command is answered, the channel never runs
};

class SimZqwlServer final : public ByteServer {
  public:
    CanFdWire& canfd() { return canfd_; }
    Can20Wire& can20() { return can20_; }
    void set_knobs(SimZqwlKnobs knobs);

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;
    void on_line_rate(uint32_t bits_per_second) override;

    // What the library sent, in order: the configuration frames' 22 bytes and the data frames.
    std::vector<std::array<uint8_t, kZqwlConfigSize>> config_frames() const;
    std::vector<ZqwlCanFrame> data_frames() const;
    // The line rate of the library's side when it last sent bytes (0: none yet).
    uint32_t line_rate() const;
    // Whether channel 0 runs, and the rate codes it was configured with.
    bool started() const;
    uint8_t codes() const;
    // Forgets the channel state, as an adapter unplugged and plugged in again.
    void power_cycle();

  private:
    void on_config(const ZqwlConfigFrame& frame, std::vector<Outgoing>& out);
    void on_data(const ZqwlCanFrame& frame, std::vector<Outgoing>& out);

    CanFdWire canfd_;
    Can20Wire can20_;
    mutable std::mutex mu_;
    SimZqwlKnobs knobs_;
    std::vector<uint8_t> buffer_;  // serving thread only
    std::vector<std::array<uint8_t, kZqwlConfigSize>> configs_;
    std::vector<ZqwlCanFrame> data_;
    uint32_t line_rate_ = 0;
    bool configured_ = false;
    bool started_ = false;
    uint8_t codes_ = 0;
};

// The adapter served on its own pty.
class SimZqwl {
  public:
    SimZqwl() : link_(server_) { link_.start(); }
    ~SimZqwl() { link_.stop(); }
    SimZqwl(const SimZqwl&) = delete;
    SimZqwl& operator=(const SimZqwl&) = delete;

    CanFdWire& canfd() { return server_.canfd(); }
    Can20Wire& can20() { return server_.can20(); }
    SimZqwlServer& adapter() { return server_; }
    void set_knobs(SimZqwlKnobs knobs) { server_.set_knobs(knobs); }
    const std::string& slave_path() const { return link_.slave_path(); }
    PtyLink& link() { return link_; }

  private:
    SimZqwlServer server_;  // declared first: the link serves it until the link is gone
    PtyLink link_;
};

// One data frame as the adapter writes it.
std::vector<uint8_t> zqwl_wire_frame(uint32_t can_id, std::vector<uint8_t> data, bool canfd);

}  // namespace velmo::sim
