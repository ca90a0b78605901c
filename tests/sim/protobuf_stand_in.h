// A far end that speaks the protobuf serial protocol of first-generation hands,
// as far as finding one goes: it cuts the bytes it hears at its rate into frames
// (magic "QzVP", module ids, big-endian payload length, payload padded to four
// bytes, CRC-32) and answers each whole frame with the reply a test set.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/pty_link.h"

namespace velmo::sim {

// The frame checksum, written here from the protocol's definition so tests
// check the library's frames against an independent reckoning: CRC-32 with
// polynomial 0x04C11DB7, register 0xFFFFFFFF, no reflection, no final XOR, fed
// whole 4-byte groups read as little-endian words (a short tail is ignored).
uint32_t protobuf_frame_crc32(std::span<const uint8_t> bytes);

// A whole frame around `payload`.
std::vector<uint8_t> protobuf_frame(uint8_t destination, uint8_t source,
                                    std::span<const uint8_t> payload);

class ProtobufStandIn final : public ByteServer {
  public:
    // The reply to every whole frame; empty: stay silent. Starts out as a frame
    // from motor board 10 to the host carrying a short hand-information reply.
    void set_reply(std::vector<uint8_t> reply);
    // Hears only bytes sent at this rate (0: any).
    void set_line_rate(uint32_t bits_per_second) { answer_rate_.store(bits_per_second); }

    // Every whole frame heard, in order.
    std::vector<std::vector<uint8_t>> frames() const;

    std::vector<Outgoing> on_bytes(std::span<const uint8_t> bytes) override;
    void on_line_rate(uint32_t bits_per_second) override { line_rate_ = bits_per_second; }

  private:
    static constexpr uint8_t kHandInformation[] = {0x1A, 0x02, 0x08, 0x01};
    mutable std::mutex mu_;
    std::vector<uint8_t> reply_ = protobuf_frame(3, 10, kHandInformation);
    std::vector<std::vector<uint8_t>> frames_;
    std::atomic<uint32_t> answer_rate_{115200};
    uint32_t line_rate_ = 0;        // serving thread only
    std::vector<uint8_t> pending_;  // serving thread only
};

// The stand-in served on a pseudo-terminal, like SerialSim for Modbus hands.
class ProtobufSim {
  public:
    ProtobufSim() : link_(far_end_) { link_.start(); }
    ~ProtobufSim() { link_.stop(); }
    ProtobufSim(const ProtobufSim&) = delete;
    ProtobufSim& operator=(const ProtobufSim&) = delete;

    const std::string& path() const { return link_.slave_path(); }
    ProtobufStandIn& far_end() { return far_end_; }
    PtyLink& link() { return link_; }

  private:
    ProtobufStandIn far_end_;  // declared first: the link serves it until the link is gone
    PtyLink link_;
};

}  // namespace velmo::sim
