// A CAN back end for tests whose replies are scripted frame by frame: each send
// moves the next scripted batch of frames into the receive queue, and a receive
// takes the queue's front or, with nothing queued, gives the empty frame at
// once. Sends can be held at a gate to keep a transaction open, and either
// direction can be made to fail.
//
//   velmo::sim::ScriptedCanBus bus;
//   bus.register_backend("socketcan");
//   bus.script({velmo::CanFrame{0x010108, reply}});
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/result.h"
#include "sim/host_can_bridge.h"
#include "transport/can/can_registry.h"

namespace velmo::sim {

class ScriptedCanBus final : public HostCanBridge {
  public:
    ScriptedCanBus() = default;
    // Opens the gate and releases the registration, if any.
    ~ScriptedCanBus() override;

    // The frames that arrive after the next send not yet scripted (one batch per send).
    void script(std::vector<CanFrame> frames);
    // A frame that arrives now, ahead of anything a later send brings.
    void inject(CanFrame frame);
    // Make every send / receive fail with this error (nullopt: work again).
    void fail_sends(std::optional<Error> error);
    void fail_receives(std::optional<Error> error);

    // Sends wait at the gate while it is closed; open it to let them through.
    void close_gate();
    void open_gate();
    // Waits until `n` sends are parked at the closed gate.
    void wait_for_parked_sends(size_t n);

    size_t receives() const;
    size_t queued() const;

    Status send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) override;
    Result<CanFrame> receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) override;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<CanFrame>> scripts_;
    std::deque<CanFrame> queue_;
    std::optional<Error> send_error_;
    std::optional<Error> receive_error_;
    bool gate_closed_ = false;
    size_t parked_ = 0;
    size_t receives_ = 0;
};

}  // namespace velmo::sim
