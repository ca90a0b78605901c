// The second-generation bootloader of a simulated hand, at payload level: one
// command payload in, one response payload (or none) out. It keeps the image
// by offset, checks size and checksum at the end, and has knobs for the ways a
// real bootloader refuses or misbehaves. The links sit on top:
// sim/dfu_serial_hand.h (Modbus RTU, then the framed protocol at the hand's
// rate on a pty) and sim/dfu_can_bus.h (CAN FD and CAN 2.0 behind the host's
// CAN callbacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velmo::sim {

struct DfuBootloaderKnobs {
    std::optional<uint8_t> start_status{};  // answer the start with this status (1: guard refused)
    std::optional<uint8_t> done_status{};   // answer the transfer-done with this status
    std::optional<uint8_t> exit_reason{};   // answer the start with an exit-upgrade of this reason
    bool repeat_offsets = false;            // ask for each offset twice
    bool ask_offset_zero_always = false;    // answer every chunk by asking for offset 0 again
    bool ask_past_end = false;              // after the first chunk ask for an offset past the end
    std::optional<size_t> silent_after{};   // answer only this many commands
    // After this many transfer-data commands, the next one is answered with this payload
    // instead (an early transfer-done, a device-information reply in mid-transfer).
    std::optional<size_t> wrong_answer_at_chunk{};
    std::vector<uint8_t> wrong_answer{};
    // The get-device-info command answered with this payload instead.
    std::optional<std::vector<uint8_t>> info_answer{};
    // Every start-upgrade command answered with this payload instead.
    std::optional<std::vector<uint8_t>> start_answer{};
    // The first transfer-done command answered by asking again for the chunk at this offset;
    // the bytes from there to the end are dropped, as by a bootloader that found them damaged.
    std::optional<uint32_t> ask_again_at_done{};
    // A chunk at another offset than the one last asked for (0 after the start) gets no answer.
    bool only_asked_offset = false;
    // The link delivers every response twice (a hand or an adapter that repeats itself).
    bool reply_twice = false;
};

class DfuBootloader {
  public:
    explicit DfuBootloader(uint16_t guard_code) : guard_code_(guard_code) {}

    void set_knobs(DfuBootloaderKnobs knobs);
    // How many times the link delivers each response (the reply_twice knob).
    size_t deliveries() const;
    // Called with each command payload before it is answered (tests stop upgrades from here).
    void on_each_command(std::function<void(std::span<const uint8_t>)> hook);

    // The response payload to one command payload; nullopt: no answer.
    std::optional<std::vector<uint8_t>> on_command(std::span<const uint8_t> payload);

    std::vector<uint8_t> image() const;
    bool accepted() const;
    size_t commands() const;
    // Command bytes in arrival order (the first byte of each payload).
    std::vector<uint8_t> command_log() const;
    // The whole command payloads in arrival order.
    std::vector<std::vector<uint8_t>> payload_log() const;

  private:
    const uint16_t guard_code_;
    mutable std::mutex mu_;
    DfuBootloaderKnobs knobs_;
    std::function<void(std::span<const uint8_t>)> hook_;
    std::vector<uint8_t> image_;
    std::vector<uint8_t> log_;
    std::vector<std::vector<uint8_t>> payloads_;
    uint32_t size_ = 0;
    bool accepted_ = false;
    size_t since_info_ = 0;
    std::optional<uint32_t> repeated_;
    bool asked_past_end_ = false;
    bool asked_again_ = false;
    size_t chunks_ = 0;
    uint32_t asked_ = 0;  // the offset last asked for
};

}  // namespace velmo::sim
