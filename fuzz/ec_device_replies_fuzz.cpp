// The master's character device answering with any bytes: every record the
// library hands it comes back filled from the input, with any errno. The
// dictionary scan, SDO transfers, the state request and the FoE write must
// stay inside their buffers and report what fits them.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "ethercat/ec_device.h"
#include "ethercat/ec_device_port.h"
#include "ethercat/ec_sdo.h"

namespace {

class FuzzDevice final : public velmo::ec::EcDevice {
  public:
    explicit FuzzDevice(std::span<const uint8_t> input) : input_(input) {}

    int request(unsigned long code, void* record) override {
        auto* bytes = static_cast<uint8_t*>(record);
        const size_t size = _IOC_SIZE(code);
        const size_t n = std::min(size, input_.size());
        if (n > 0) std::memcpy(bytes, input_.data(), n);
        input_ = input_.subspan(n);
        if (input_.empty()) return EIO;
        const uint8_t choice = input_[0];
        input_ = input_.subspan(1);
        static constexpr int kErrnos[] = {0, 0, 0, EINVAL, EIO, ENOBUFS, EOVERFLOW, EPERM, ENOMEM};
        return kErrnos[choice % std::size(kErrnos)];
    }

  private:
    std::span<const uint8_t> input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmo;
    auto requests = ec::DeviceRequests::over(
        std::make_unique<FuzzDevice>(std::span<const uint8_t>(data, size)));
    if (!requests) return 0;
    ec::DeviceRequests& r = **requests;
    if (auto slave = r.slave_info(0); slave.ok() && slave->name.size() > 64) std::abort();
    (void)get_sdo_entries(r, 0);
    std::vector<uint8_t> buffer(8);
    if (auto filled = r.sdo_upload(0, 0x8000, 1, buffer); filled.ok() && *filled > buffer.size())
        std::abort();
    (void)r.sdo_download(0, 0x8000, 2, buffer);
    (void)r.request_state(0, 2);
    (void)r.foe_write(0, "fw.bin", buffer);
    sdo_entry_map().reset();
    return 0;
}
