// A simulated CAN bus the library reaches the way it reaches a real one: through
// the host's C CAN callbacks (`install_host_callbacks`) or as a CAN back end
// registered in the library's registry like an adapter (`register_backend`).
// A bus provides its two ends, `send` and `receive`; this base puts them where
// the library looks for them and takes them out again.
//
// The C callbacks carry no user pointer, so only one bus of any kind can be
// behind them at a time: installing another bus takes its place, and a bus that
// is no longer there leaves the callbacks alone when it is uninstalled.
//
// The base also keeps every frame the library sent, as the bus records it.
//
// A bus calls `uninstall()` in its own destructor, while what `send` and
// `receive` use is still alive.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "transport/can/can_registry.h"

namespace velmo::sim {

// One frame the library sent on a simulated bus.
struct SentCanFrame {
    uint8_t slave_id = 0;
    uint32_t can_id = 0;
    std::vector<uint8_t> data;
};

class HostCanBridge {
  public:
    HostCanBridge(const HostCanBridge&) = delete;
    HostCanBridge& operator=(const HostCanBridge&) = delete;

    // The two ends of the bus, as the library reaches them.
    virtual Status send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) = 0;
    virtual Result<CanFrame> receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t flag) = 0;

    // Makes this bus the host's CAN callbacks (set_can_tx_callback and
    // set_can_rx_callback); only one bus can be there at a time.
    void install_host_callbacks();
    // Registers this bus as the CAN back end under `tag`, like an adapter's open.
    void register_backend(std::string tag);
    // Takes the bus out of the host callbacks and releases its registration.
    void uninstall();

    // Every frame the library sent, in order.
    std::vector<SentCanFrame> sent() const;
    void clear_sent();

  protected:
    HostCanBridge() = default;
    virtual ~HostCanBridge();

    // A bus records each frame its `send` takes.
    void record_sent(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);

  private:
    mutable std::mutex mu_;
    bool host_installed_ = false;
    std::optional<std::string> backend_tag_;
    std::vector<SentCanFrame> sent_;
};

}  // namespace velmo::sim
