// The serial side of a second-generation upgrade: what the listener's data
// callback holds (image, receive buffer, writer, session, slave id), the
// search for response frames in what arrives, one exchange step per
// response, and the time of the last valid response for the idle limit. It
// never waits for the device: each command goes to the writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "firmware/dfu_exchange_rules.h"
#include "firmware/dfu_protocol.h"
#include "firmware/dfu_session.h"

namespace velmo {

// Where an upgrade's commands go; `write_spawn` copies and returns at once.
// False: the command was not queued (too many writes of this upgrade are still
// in flight: the hand has stopped reading).
class DfuCommandWriter {
  public:
    virtual ~DfuCommandWriter() = default;
    virtual bool write_spawn(std::vector<uint8_t> bytes) = 0;
};

class DfuSerialExchange {
  public:
    static constexpr size_t kReceiveBufferRoom = 8192;

    DfuSerialExchange(std::vector<uint8_t> image, std::shared_ptr<DfuCommandWriter> writer,
                      std::shared_ptr<DfuSession> session, uint8_t slave_id);

    // The listener's data callback: appends, then takes every whole frame.
    // Gives whether a valid response was among them.
    bool on_dfu_serial_data(std::span<const uint8_t> bytes);
    // When `limit` after the last valid response (or the exchange's start) runs out.
    std::chrono::steady_clock::time_point idle_due(std::chrono::milliseconds limit) const;
    // No valid response for the idle limit: an active session ends Aborted (and
    // the limit starts anew).
    void on_idle();
    // The listener ended by itself (end of stream, read error): the same.
    void on_listener_end(const std::string& why);

    size_t buffered() const;

  private:
    void handle_dfu_response(dfu::DfuResponse response);
    void abort_active(const std::string& why);

    const std::vector<uint8_t> image_;
    mutable std::mutex buffer_mu_;  // outer to the session lock
    std::vector<uint8_t> buffer_;
    std::chrono::steady_clock::time_point last_valid_ = std::chrono::steady_clock::now();
    dfu::DfuExchangeTrack track_;  // under buffer_mu_
    std::shared_ptr<DfuCommandWriter> writer_;
    std::shared_ptr<DfuSession> session_;
    const uint8_t slave_id_;
};

}  // namespace velmo
