// A simulated first-generation hand on the protobuf serial link: it cuts the bytes it hears into
// frames, answers those addressed to its motor board (module 2, or its own slave id from 10 on)
// from a hardware-type-0 profile, records every frame, and can misbehave on request.
//
//   velmo::sim::ProtobufHandSim sim;                 // slave 10, 115200 bit/s
//   auto ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(sim.path(), 10, 115200);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protobuf/messages.h"
#include "sim/pty_link.h"

namespace velmo::sim {

// What a first-generation hand (hardware type 0) reports about itself.
struct ProtobufHandProfile {
    uint8_t slave_id = 10;
    uint32_t rs485_baudrate = 115200;  // also the only line rate it hears (0: any)
    std::string board_sn = "T1PB2401000123";
    std::string fw_version = "1.4.2";
    int32_t hand_type = 1;  // HandType: REGULAR_RIGHT
    float bat_volt = 7.4f;
    int32_t press_status = 2;  // PressStatus: NOT_PRESSING
    uint32_t button_timestamp = 1234;
    int32_t force_level = 2;  // ForceLevel: NORMAL
    std::array<uint8_t, 6> positions{10, 20, 30, 40, 50, 60};
    // The last speed and current commands, one signed byte per finger, as status reports them.
    std::array<uint8_t, 6> speeds{};
    std::array<uint8_t, 6> currents{};
    size_t status_entries = 6;  // how many of each the status reports (at most 6)
};

// Ways the hand may misbehave with its replies; all off by default.
struct ProtobufHandFaults {
    bool silent = false;                     // never answer
    std::chrono::milliseconds delay{0};      // answer this late
    bool bad_crc = false;                    // last CRC byte flipped
    size_t piece_size = 0;                   // send in pieces of this size (0: whole) …
    std::chrono::milliseconds piece_gap{0};  // … this far apart
    std::vector<uint8_t> leading_noise{};    // bytes sent before the reply frame
    bool two_frames = false;                 // the reply, then a second frame (a hand-info reply)
    bool bare_payload = false;               // the payload alone, no frame
    bool undecodable = false;                // a frame whose payload does not decode
    bool missing_field = false;              // an empty message in place of the reply
    bool silent_to_main = false;             // never answer the main board's requests (UMainToMtr)
};

class ProtobufHand final : public ByteServer {
  public:
    explicit ProtobufHand(ProtobufHandProfile profile = {}) : profile_(std::move(profile)) {}

    void set_faults(ProtobufHandFaults faults);
    ProtobufHandProfile profile() const;
    void set_profile(ProtobufHandProfile profile);

    // Every whole frame heard, addressed to this hand or not, in order.
    std::vector<std::vector<uint8_t>> frames() const;
    // When each of those frames was whole.
    std::vector<std::chrono::steady_clock::time_point> frame_times() const;
    // The payload of each of those frames.
    std::vector<std::vector<uint8_t>> payloads() const;
    void clear_frames();

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;
    void on_line_rate(uint32_t bits_per_second) override { line_rate_ = bits_per_second; }

    // The reply payload for one request, or nothing (tests and the stand-alone program).
    std::vector<uint8_t> answer_app(const proto::UAppToMtr& request);
    std::vector<uint8_t> answer_mcu(const proto::UMainToMtr& request);

  private:
    std::vector<Outgoing> reply_to(std::span<const uint8_t> frame);

    mutable std::mutex mu_;
    ProtobufHandProfile profile_;
    ProtobufHandFaults faults_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<std::chrono::steady_clock::time_point> frame_times_;
    uint32_t line_rate_ = 0;        // serving thread only
    std::vector<uint8_t> pending_;  // serving thread only
};

// The hand served on a pseudo-terminal.
class ProtobufHandSim {
  public:
    explicit ProtobufHandSim(ProtobufHandProfile profile = {})
        : hand_(std::move(profile)), link_(hand_) {
        link_.start();
    }
    ~ProtobufHandSim() { link_.stop(); }
    ProtobufHandSim(const ProtobufHandSim&) = delete;
    ProtobufHandSim& operator=(const ProtobufHandSim&) = delete;

    const std::string& path() const { return link_.slave_path(); }
    ProtobufHand& hand() { return hand_; }
    PtyLink& link() { return link_; }

  private:
    ProtobufHand hand_;  // declared first: the link serves it until the link is gone
    PtyLink link_;
};

}  // namespace velmo::sim
