// Hostile frames into the CAN receive side: the input is cut into kernel frame
// records that a socketpair delivers to the SocketCAN reads, and into a script
// of frames, read failures and empty reads that the receive engine plays with
// each back end's table. Nothing may crash, and a joined reply never holds more
// bytes than the frames it was made of.
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>

#include "transport/can/adapters/socketcan/socketcan_device.h"
#include "transport/can/can_receive_engine.h"
#include "transport/can/can_receive_profiles.h"

namespace {

using velmo::CanDeviceRead;
using velmo::CanFrame;

class ScriptDevice final : public velmo::CanReceiveDevice {
  public:
    ScriptDevice(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    velmo::Result<CanDeviceRead> read_one(bool, std::optional<uint32_t> filter) override {
        if (pos_ >= size_) return CanDeviceRead::nothing();
        const uint8_t op = data_[pos_++];
        if (op % 8 == 0) return velmo::Error("read failed");
        if (op % 8 == 1) return CanDeviceRead::nothing();
        if (op % 8 == 2) return CanDeviceRead::no_device();
        uint32_t id = 0;
        for (int i = 0; i < 4 && pos_ < size_; ++i) id = id << 8 | data_[pos_++];
        const size_t n = pos_ < size_ ? std::min<size_t>(data_[pos_++] % 65, size_ - pos_) : 0;
        CanFrame frame{filter.value_or(id), {data_ + pos_, data_ + pos_ + n}};
        pos_ += n;
        taken_ += n;
        return CanDeviceRead::of(std::move(frame));
    }
    size_t taken() const { return taken_; }
    velmo::Status write_one(bool, uint32_t, std::vector<uint8_t>) override { return {}; }
    size_t drop_held(const std::function<bool(uint32_t)>&) override { return 0; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t taken_ = 0;
};

void records_through_a_socket(const uint8_t* data, size_t size, bool canfd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    const size_t record = canfd ? sizeof(canfd_frame) : sizeof(can_frame);
    for (size_t off = 0; off < size; off += record) {
        uint8_t buf[sizeof(canfd_frame)] = {};
        // A short last record also goes: it must be dropped as a size mismatch.
        const size_t n = std::min(record, size - off);
        std::memcpy(buf, data + off, n);
        (void)::send(sv[1], buf, n, MSG_NOSIGNAL);
    }
    velmo::SocketCanDevice dev("fuzz", sv[0], canfd, nullptr);
    for (size_t i = 0; i * record < size + record; ++i) {
        if (canfd) {
            auto frame = dev.read_fd_frame(std::chrono::milliseconds(0));
            if (frame.ok() && *frame && (*frame)->data.size() > CANFD_MAX_DLEN)
                throw std::logic_error("CAN FD frame longer than 64 bytes");
        } else {
            auto frame = dev.read_frame(std::chrono::milliseconds(0));
            if (frame && frame->data.size() > CAN_MAX_DLEN)
                throw std::logic_error("classic frame longer than 8 bytes");
        }
    }
    ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const velmo::CanSleeper no_pause = [](std::chrono::milliseconds) {};
    const velmo::CanReceiveProfile* profiles[] = {&velmo::kSocketCanReceive, &velmo::kZqwlReceive,
                                                  &velmo::kMorvaneReceive};
    const auto& profile = *profiles[data[0] % 3];
    const uint32_t expected = uint32_t{data[1]} << 8 | data[2];
    const uint8_t flag = data[3];
    switch (data[4] % 4) {
        case 0:
        case 1: {
            ScriptDevice device(data + 5, size - 5);
            auto got = velmo::can20_receive(profile, device, expected, flag, no_pause);
            if (got.data.size() > device.taken())
                throw std::logic_error("joined more than taken");
            break;
        }
        case 2: {
            ScriptDevice device(data + 5, size - 5);
            (void)velmo::canfd_receive(profile, device, data[1], expected << 8, no_pause);
            break;
        }
        default:
            records_through_a_socket(data + 5, size - 5, (data[1] & 1) != 0);
    }
    return 0;
}
