#include "ethercat/ec_master.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmo {
namespace {

// The master's character device, held open for the life of the master.
class CharDeviceMaster final : public EcMasterDevice {
  public:
    explicit CharDeviceMaster(int fd) : fd_(fd) {}
    ~CharDeviceMaster() override { ::close(fd_); }

  private:
    int fd_;
};

}  // namespace

Result<std::shared_ptr<EcMasterImpl>> EcMasterImpl::open(uint8_t index) {
    std::string path = fmt::format("/dev/EtherCAT{}", index);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return Error::format("Failed to open EtherCAT master {}: {} (os error {})", path,
                             std::strerror(err), err);
    }
    return std::make_shared<EcMasterImpl>(std::make_unique<CharDeviceMaster>(fd), index);
}

}  // namespace velmo
