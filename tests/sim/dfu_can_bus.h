// A simulated hand with its bootloader behind the host's CAN callbacks, on a
// CAN FD or a CAN 2.0 bus.
//
// CAN FD: until holding register 900 := 1 arrives (a Modbus write in a CAN FD
// frame) the hand only echoes register writes; then every frame to it is a
// bootloader command (its length in the identifier's low byte, padding
// dropped) and each response goes back padded to a CAN FD length. CAN 2.0:
// the EnterOta parameter write switches it (answered on the same identifier);
// bootloader commands come on identifier slave × 128 and are answered there, or
// under the identifier a test chooses.
//
//   velmo::sim::DfuCanBus bus(/*fd=*/true, 1, guard);
//   bus.install_host_callbacks();
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/dfu_bootloader.h"
#include "sim/host_can_bridge.h"

namespace velmo::sim {

class DfuCanBus final : public HostCanBridge {
  public:
    DfuCanBus(bool fd, uint8_t slave_id, uint16_t guard_code);
    ~DfuCanBus() override;

    DfuBootloader& bootloader() { return bootloader_; }
    bool in_bootloader() const;
    // Leave EnterOta unanswered: on CAN 2.0 the adapters' empty frame (the hand
    // still enters its bootloader), on CAN FD a register write that fails.
    void silent_enter_ota(bool silent);
    // Other traffic ahead of every bootloader reply. CAN FD: a transfer-done of another slave
    // and one of another master. CAN 2.0: frames of this slave and of another that are no
    // bootloader response.
    void stray_frames(bool on);
    // CAN 2.0: a transfer-done under another slave's identifier ahead of the reply to every
    // transfer-data command.
    void stray_transfer_done(bool on);
    // CAN 2.0: the bootloader answers under this identifier (nullopt: slave × 128).
    void reply_identifier(std::optional<uint32_t> can_id);

    Status send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) override;
    Result<CanFrame> receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) override;

  private:
    const bool fd_;
    const uint8_t slave_id_;
    DfuBootloader bootloader_;
    mutable std::mutex mu_;
    std::deque<CanFrame> queue_;
    bool ota_ = false;
    bool silent_enter_ota_ = false;
    bool stray_ = false;
    bool stray_transfer_done_ = false;
    std::optional<uint32_t> reply_identifier_;
};

}  // namespace velmo::sim
