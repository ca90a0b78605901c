// The writes of one upgrade's serial link that may be in flight at once. Every
// command of an upgrade is handed to a detached write; a hand that keeps
// answering but stops reading would otherwise pile up queued writes, each
// holding its frame, without end. Past the bound a write is refused and the
// upgrade ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport/serial/serial_stream.h"

namespace velmo {

// In normal operation one write is outstanding (one command per response).
inline constexpr size_t kMaxDfuWritesInFlight = 16;
// Why an upgrade ends when a write is refused.
inline constexpr const char* kDfuWritesRefused = "Too many commands waiting to be written";

class DfuWriteBound {
  public:
    // Starts one detached write; `done` runs once it has ended, either way.
    using Spawn = std::function<void(std::vector<uint8_t> bytes, std::function<void()> done)>;

    explicit DfuWriteBound(Spawn spawn, size_t bound = kMaxDfuWritesInFlight);

    // False, with nothing queued, while `bound` writes are still in flight.
    bool write(std::vector<uint8_t> bytes);
    size_t in_flight() const { return in_flight_->load(); }

  private:
    Spawn spawn_;
    size_t bound_;
    // Shared with the writes' completions, which may outlive this object.
    std::shared_ptr<std::atomic<size_t>> in_flight_ = std::make_shared<std::atomic<size_t>>(0);
};

// The bound over a serial link's writer (serial_write_spawn).
DfuWriteBound serial_write_bound(SerialWriterHandle writer);

}  // namespace velmo
