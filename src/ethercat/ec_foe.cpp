/*
 * Loads a firmware file, derives its FoE name from the path and sends it to one slave.
 * read_firmware_file reads the bytes up to kMaxFirmwareFileSize, foe_file_name takes the last path
 * component, and check_foe_name bounds that name by what the request back end carries.
 * write_foe_firmware SDO-writes the FoE target and access code to the hand object, then makes the
 * FoE write. start_dfu runs these in that order, over the character-device requests when present,
 * otherwise over the master's port while holding its lock.
 */
#include "ethercat/ec_foe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ethercat/ec_master.h"
#include "ethercat/ec_sdo.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {
namespace {

constexpr std::string_view kMasterTarget = "qz_velmo_sdk::ethercat::ec_master";
constexpr std::string_view kSdoTarget = "qz_velmo_sdk::ethercat::ec_sdo";

// Closes the descriptor on every return path of read_firmware_file; a negative value, as from a
// failed open, is never closed, and copying is deleted so no descriptor is closed twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

Error file_error(const std::string& path, int err) {
    return Error::format("Failed to read firmware file {}: {}", path, ec::os_error(err).message());
}

}  // namespace

Result<std::vector<uint8_t>> read_firmware_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO or a device never waits for a peer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return file_error(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return file_error(path, errno);
    if (!S_ISREG(st.st_mode)) return Error::format("Firmware file {} is not a regular file", path);
    // Refuses an oversized file before allocating anything for it.
    if (static_cast<uint64_t>(st.st_size) > kMaxFirmwareFileSize)
        return Error::format("Firmware file {} is larger than {} bytes", path,
                             kMaxFirmwareFileSize);

    // Starts at the size fstat reported, which may be 0; the loop below still reads until end of
    // file.
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    size_t filled = 0;
    for (;;) {
        // A file that grew since fstat is read up to the limit and then refused.
        if (filled == data.size()) {
            if (data.size() > kMaxFirmwareFileSize)
                return Error::format("Firmware file {} is larger than {} bytes", path,
                                     kMaxFirmwareFileSize);
            // Grows to double, at least 4096 bytes, but never past the limit plus one: filling
            // that last byte is how a file over the limit is detected on the next pass.
            data.resize(std::max<size_t>(data.size() * 2, 4096));
            data.resize(std::min(data.size(), kMaxFirmwareFileSize + 1));
        }
        ssize_t n = ::read(fd.get(), data.data() + filled, data.size() - filled);
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            return file_error(path, errno);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    // Trims the unused growth, so the result holds exactly the bytes read.
    data.resize(filled);
    return data;
}

// Splits on '/' and keeps the last component that is neither empty nor "."; e.g. "fw/./hand.bin/"
// gives "hand.bin", while "/" or "a/.." is refused.
Result<std::string> foe_file_name(std::string_view path) {
    std::string_view last;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last.empty() || last == "..")
        return Error::format("Firmware file path has no file name: {}", path);
    return std::string(last);
}

// Over the character device max_length is 31, since the record's 32 bytes must also hold the
// terminating NUL.
Status check_foe_name(std::string_view name, size_t max_length) {
    if (name.empty() || name.size() > max_length)
        return Error::format("FoE name can have a maximum length of {}, '{}' has {}", max_length,
                             name, name.size());
    return {};
}

Status write_foe_firmware(ec::EcSlaveRequests& port, uint16_t position, uint8_t foe_type,
                          std::string_view file_name, std::span<const uint8_t> data,
                          const FoeAccessCode& code) {
    LOG_INFO(kSdoTarget, "Slave[{}] DFU {}, file_name: {}, file_data len: {}", position,
             foe_type_name(foe_type), fmtx::debug_str(file_name), data.size());
    const uint8_t target[1] = {foe_type};
    // The target is written before the access code; a failure in either returns before the FoE
    // write starts.
    VELMO_CHECK(sdo_write(port, position, kHandObject, kFoeTargetSubindex, target));
    LOG_INFO(kSdoTarget, "ec_set_foe_type done");
    VELMO_CHECK(sdo_write(port, position, kHandObject, kFoeCodeSubindex, code));
    LOG_INFO(kSdoTarget, "ready to write FOE file, may take a while...");
    // Checked here too because this function takes any port, not only the one start_dfu checked
    // against.
    VELMO_CHECK(check_foe_name(file_name, port.max_foe_name_length()));
    // A write the master failed, or one given up on at its bound, ends here: the
    // export drops the error, and the lines above show the last step reached.
    VELMO_CHECK(port.foe_write(position, file_name, data));
    LOG_INFO(kSdoTarget, "FOE file write completed");
    return {};
}

Status ECMaster::start_dfu(uint16_t position, uint8_t foe_type, const std::string& file_path) {
    LOG_INFO(kMasterTarget, "[{}] Starting DFU {} for with file_path: {}", position,
             foe_type_name(foe_type), file_path);
    VELMO_TRY(std::vector<uint8_t> data, read_firmware_file(file_path));
    VELMO_TRY(std::string name, foe_file_name(file_path));
    // Everything that can refuse the download is checked before the first SDO
    // write, so a refused download leaves the hand as it was.
    const size_t max_name = device_requests ? device_requests->max_foe_name_length()
                                            : master->lock().port().max_foe_name_length();
    VELMO_CHECK(check_foe_name(name, max_name));
    LOG_INFO(kMasterTarget, "DFU file_data length: {}, file_name: {}", data.size(), name);
    VELMO_TRY(FoeAccessCode code, foe_access_code(foe_type));
    // A back end without FoE write returns its own reason before any SDO write is made.
    auto download = [&](ec::EcSlaveRequests& requests) -> Status {
        if (!requests.offers(ec::Operation::FoeWrite)) return requests.not_offered();
        return write_foe_firmware(requests, position, foe_type, name, data, code);
    };
    // Over the character device the requests run on their own threads, the master lock free.
    if (device_requests) return download(*device_requests);
    // The guard keeps the master locked until the whole download, SDO writes included, has
    // returned.
    auto guard = master->lock();
    return download(guard.port());
}

}  // namespace velmo
