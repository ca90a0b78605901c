// The serial side of a second-generation upgrade: what the listener's data
// callback holds (image, receive buffer, writer, session, slave id), the
// search for response frames in what arrives, and one exchange step per
// response. It never waits for the device: each command goes to the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "firmware/dfu_protocol.h"
#include "firmware/dfu_serial_link.h"
#include "firmware/dfu_session.h"

namespace velmo {

class DfuSerialExchange {
  public:
    static constexpr size_t kReceiveBufferRoom = 8192;

    DfuSerialExchange(std::vector<uint8_t> image, std::shared_ptr<DfuCommandWriter> writer,
                      std::shared_ptr<DfuSession> session, uint8_t slave_id);

    // The listener's data callback: appends, then takes every whole frame.
    // Gives whether a valid response was among them.
    bool on_dfu_serial_data(std::span<const uint8_t> bytes);
    // No valid response for the idle limit: an active session ends Aborted.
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
    std::shared_ptr<DfuCommandWriter> writer_;
    std::shared_ptr<DfuSession> session_;
    const uint8_t slave_id_;
};

}  // namespace velmo
