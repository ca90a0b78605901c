/*
 * Reads a firmware image into memory after stat, open and fstat checks. It refuses an empty path,
 * a missing or non-regular file, and a size outside the minimum and maximum, and it fails if the
 * bytes read differ from the size fstat gave.
 */
#include "firmware/firmware_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";

// Closes the descriptor on every return path from load_dfu_file.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Error os_failure(int err) {
    return Error(fmtx::os_error(err));
}

}  // namespace

Result<std::vector<uint8_t>> load_dfu_file(const std::string& path) {
    if (path.empty()) {
        LOG_DEBUG(kTarget, "start_dfu_tavo2, file path is empty");
        return Error("file path is empty");
    }
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0) {
        LOG_DEBUG(kTarget, "start_dfu_tavo2, file not exists: {}", path);
        return Error("file not exists");
    }
    // O_NONBLOCK keeps open from hanging on a FIFO. The fstat below then checks the file actually
    // opened, not the path that stat looked at.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        const int err = errno;
        LOG_ERROR(kTarget, "Error opening ota file: {}", fmtx::os_error(err));
        return os_failure(err);
    }
    if (::fstat(file.fd, &meta) != 0) return os_failure(errno);
    if (!S_ISREG(meta.st_mode)) {
        LOG_ERROR(kTarget, "Error opening ota file: {}", "not a regular file");
        return Error("Firmware file is not a regular file");
    }
    const auto size = static_cast<uint64_t>(meta.st_size);
    LOG_INFO(kTarget, "load_dfu_file, file_path: {}, file_size: {}", path, size);
    if (size < kMinDfuImageSize) {
        LOG_ERROR(kTarget, "Error reading ota file, file_size: {}", size);
        return Error("File size is too small");
    }
    if (size > kMaxDfuImageSize) return Error("Firmware file is too large");
    std::vector<uint8_t> image(size);
    size_t got = 0;
    for (;;) {
        // One byte of room past the size tells a file that grew meanwhile.
        if (got == image.size()) image.push_back(0);
        ssize_t n = ::read(file.fd, image.data() + got, image.size() - got);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // Reading past the expected size ends the loop at once. For example, a 100-byte file that
        // grew leaves got at 101 and fails below.
        if (got > size) break;
    }
    if (got != size) return Error("Firmware file size changed while reading");
    image.resize(size);
    return image;
}

}  // namespace velmo
