// A simulated SocketCAN interface: hands the library one end of a
// socketpair(AF_UNIX, SOCK_SEQPACKET) for each socket it opens (a seqpacket
// socket keeps record boundaries as a CAN socket does) and serves the far end
// with the frame-level hands of sim/can_wire.h: CAN FD frames on a socket
// opened for CAN FD, classic frames otherwise. The kernel's frame records
// (<linux/can.h>) cross the pair unchanged.
//
//   velmo::sim::SimSocketCan net("vcan-sim");
//   net.canfd().add_hand(1);
//   net.install();                       // the library's next open uses it
//   init_socketcan_canfd("vcan-sim");
//
// Knobs put frames a real bus may carry ahead of each reply (remote requests,
// error frames, a classic record on a CAN FD socket, frames of another
// identifier), bend the replies (a CAN FD length above 64, a delay) and make
// the socket calls fail with an errno.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/can_wire.h"
#include "transport/socketcan_device.h"

namespace velmo::sim {

struct SimSocketCanKnobs {
    // Ahead of each reply (on the reply's socket):
    bool remote_request = false;  // a classic RTR frame with the reply's identifier
    bool error_frame = false;     // an error frame (CAN_ERR_FLAG)
    bool classic_record = false;  // on a CAN FD socket: a 16-byte classic record
    size_t other_ids = 0;         // frames of another identifier (reply id + 1)
    // The replies themselves:
    std::optional<uint8_t> fd_length;      // CAN FD replies carry this `len` (say 65)
    std::chrono::milliseconds late_by{0};  // written this long after the request arrived
    // Per reply identifier, instead of `late_by` (replies of one hand may then
    // overtake those of a slower one, as on a real bus).
    std::function<std::chrono::milliseconds(uint32_t reply_id)> late_by_id;
    // The socket calls: fail with this errno.
    std::optional<int> socket_errno;
    std::optional<int> setsockopt_errno;
    std::optional<int> bind_errno;
    std::optional<int> write_errno;
    std::optional<ssize_t> write_result;  // a write returns this instead of its length
};

// One record the library wrote, as it crossed the pair.
struct SimCanRecord {
    size_t size = 0;      // 16 or 72
    uint32_t raw_id = 0;  // the identifier word, flags included
    uint8_t len = 0;
    uint8_t flags = 0;  // CAN FD records only
    std::vector<uint8_t> data;
};

class SimSocketCan {
  public:
    explicit SimSocketCan(std::string interface_name = "vcan-sim");
    // Stops serving, restores the system's socket calls if this one is installed.
    ~SimSocketCan();
    SimSocketCan(const SimSocketCan&) = delete;
    SimSocketCan& operator=(const SimSocketCan&) = delete;

    CanFdWire& canfd() { return canfd_; }
    Can20Wire& can20() { return can20_; }
    void set_knobs(SimSocketCanKnobs knobs);

    // The socket calls of this interface; `install` makes the library use them.
    SocketCanCalls calls();
    void install();

    // Every record the library wrote, in order.
    std::vector<SimCanRecord> written() const;
    // Interface names the library looked up.
    std::vector<std::string> lookups() const;
    // Sockets the library opened, and how many of them it still holds open.
    size_t sockets_opened() const;
    size_t sockets_held() const;
    // Replies the hands made that have not been written to the library's socket
    // yet (held back by `late_by`, or being written).
    size_t replies_waiting() const { return unwritten_.load(); }
    // Writes a raw record to the newest socket, as if the bus carried it now.
    void inject_classic(uint32_t raw_id, std::vector<uint8_t> data, uint8_t len);
    void inject_fd(uint32_t raw_id, std::vector<uint8_t> data, uint8_t len, uint8_t flags = 0);

  private:
    struct FarEnd {
        int fd = -1;       // our end
        int library = -1;  // the library's end (for its socket calls)
        bool canfd = false;
        bool closed = false;
    };
    struct Pending {
        std::chrono::steady_clock::time_point due;
        FarEnd end;
        CanFrame frame;
        SimSocketCanKnobs knobs;
    };
    void serve();
    void write_due();
    void on_record(FarEnd& end, const uint8_t* bytes, size_t size);
    void write_reply(const FarEnd& end, const CanFrame& frame, const SimSocketCanKnobs& knobs);
    FarEnd* end_of_library_fd(int fd);      // under mu_
    const FarEnd* newest_open_end() const;  // under mu_

    std::string name_;
    CanFdWire canfd_;
    Can20Wire can20_;
    mutable std::mutex mu_;
    SimSocketCanKnobs knobs_;
    std::vector<FarEnd> ends_;
    std::vector<SimCanRecord> written_;
    std::vector<std::string> lookups_;
    std::vector<Pending> pending_;  // serving thread only
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> unwritten_{0};
    bool installed_ = false;
    std::thread server_;
};

}  // namespace velmo::sim
