// The serial side of a second-generation upgrade: what the listener's data
// callback holds (image, receive buffer, writer, session, slave id), the
// search for response frames in what arrives, one exchange step per
// response, and the time of the transfer's last progress for the idle limit.
// It never waits for the device: each command goes to the writer.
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

    // `token`: the upgrade's own listener token, which the session keeps and cancels when the
    // upgrade ends. The session outlives the upgrade (the slave's next upgrade reuses it), so
    // once the token is cancelled the exchange neither answers nor aborts anything: a listener
    // that ends late must not end the slave's next upgrade.
    DfuSerialExchange(std::vector<uint8_t> image, std::shared_ptr<DfuCommandWriter> writer,
                      std::shared_ptr<DfuSession> session, std::shared_ptr<CancelToken> token,
                      uint8_t slave_id);

    // The listener's data callback: appends, then takes every whole frame in
    // order; a frame still arriving stays in the buffer, a frame that cannot be
    // parsed costs one byte. Gives whether one of the responses moved the
    // transfer on (dfu::DfuStep::progressed).
    bool on_dfu_serial_data(std::span<const uint8_t> bytes);
    // When `limit` after the transfer's last progress (or the exchange's start) runs
    // out: only progress resets the limit, not every valid response, so a hand that
    // repeats itself cannot hold the upgrade open.
    std::chrono::steady_clock::time_point idle_due(std::chrono::milliseconds limit) const;
    // No progress for the idle limit: an active session ends Aborted (and the
    // limit starts anew).
    void on_idle();
    // The listener ended by itself (end of stream, read error): the same.
    void on_listener_end(const std::string& why);

    size_t buffered() const;

  private:
    // One exchange step; gives whether it moved the transfer on.
    bool handle_dfu_response(dfu::DfuResponse response);
    void abort_active(const std::string& why);

    const std::vector<uint8_t> image_;
    mutable std::mutex buffer_mu_;  // outer to the session lock
    std::vector<uint8_t> buffer_;
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    dfu::DfuExchangeTrack track_;  // under buffer_mu_
    std::shared_ptr<DfuCommandWriter> writer_;
    std::shared_ptr<DfuSession> session_;
    const std::shared_ptr<CancelToken> token_;
    const uint8_t slave_id_;
};

}  // namespace velmo
