/*
 * Opens a master's device either through an opener that was installed or, with none installed, by
 * opening the character device read-write and wrapping its descriptor in an EcDevice whose
 * requests are ioctl calls.
 */
#include "ethercat/ec_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "ethercat/ec_installed.h"
#include "ethercat/ec_master_port.h"

namespace velmo::ec {
namespace {

class CharacterDevice final : public EcDevice {
  public:
    explicit CharacterDevice(int fd) : fd_(fd) {}
    // The object owns the descriptor and closes it on destruction; copying is deleted so that no
    // second object closes the same descriptor.
    ~CharacterDevice() override { ::close(fd_); }
    CharacterDevice(const CharacterDevice&) = delete;
    CharacterDevice& operator=(const CharacterDevice&) = delete;

    // A signal withdraws a request the master has not started yet; it is asked again.
    int request(unsigned long code, void* record) override {
        for (;;) {
            // Any non-negative ioctl return counts as success and maps to 0; EINTR repeats the
            // same call on the same record, and any other failure returns its errno.
            if (::ioctl(fd_, code, record) >= 0) return 0;
            if (errno != EINTR) return errno;
        }
    }

  private:
    int fd_;
};

Result<std::unique_ptr<EcDevice>> open_character_device(uint8_t master_index) {
    const std::string path = device_path(master_index);
    // O_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error::format("Failed to open {}: {}", path, os_error(errno).message());
    return std::unique_ptr<EcDevice>(new CharacterDevice(fd));
}

}  // namespace

std::string device_path(uint8_t master_index) {
    return "/dev/EtherCAT" + std::to_string(master_index);
}

Result<std::unique_ptr<EcDevice>> open_device(uint8_t master_index) {
    // The installed opener is looked up on every open, so one set later applies to later opens; an
    // empty function falls through to the character device.
    if (DeviceOpener opener = InstalledOpener<DeviceOpener>::instance().get())
        return opener(master_index);
    return open_character_device(master_index);
}

void set_device_opener(DeviceOpener opener) {
    InstalledOpener<DeviceOpener>::instance().set(std::move(opener));
}

}  // namespace velmo::ec
