/*
 * Opens and validates a first-generation image, then reads it by position. load_tavo1_image opens
 * the file without blocking, requires a regular file of at least kMinTavo1ImageFile bytes, and
 * reads the trailer from the file's last kDfuTrailerSize bytes with read_exact_at. It then rejects
 * a trailer image size larger than the file. The descriptor stays in an OtaImageFile, which closes
 * it when its owner goes. read_ota_chunk later reads from it with pread, so each read carries its
 * own offset and no shared file position moves.
 */
#include "firmware/tavo1_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::device_ota";

uint32_t be32(std::span<const uint8_t> b) {
    // For example, bytes 12 34 56 78 give 0x12345678.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Reads exactly `out.size()` bytes at `offset`.
Status read_exact_at(int fd, std::span<uint8_t> out, uint64_t offset) {
    size_t got = 0;
    while (got < out.size()) {
        // pread may return fewer bytes than asked, so the loop resumes at `got`. EINTR is retried,
        // and a zero return (end of file) is an error rather than a short buffer.
        const ssize_t n =
            ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(fmtx::os_error(errno));
        if (n == 0) return Error("failed to fill whole buffer");
        got += static_cast<size_t>(n);
    }
    return {};
}

Error load_failure(Error e) {
    // Logs the error's message and returns the same error, so every failure path both logs and
    // reports.
    LOG_ERROR(kTarget, "Error loading ota file: {}", e.message());
    return e;
}

}  // namespace

DfuImageTrailer decode_dfu_image_trailer(std::span<const uint8_t, kDfuTrailerSize> t) {
    DfuImageTrailer out;
    // Trailer bytes 4 to 9 and 12 to 15 are not read.
    out.image_size = be32(t.subspan(0, 4));
    // For example, t[10] = 0x01 and t[11] = 0x02 give version 0x0102.
    out.version = static_cast<uint16_t>(t[10] << 8 | t[11]);
    out.crc32 = be32(t.subspan(16, 4));
    return out;
}

OtaImageFile::~OtaImageFile() {
    if (fd_ >= 0) ::close(fd_);
}

OtaImageFile& OtaImageFile::operator=(OtaImageFile&& other) noexcept {
    // A self-move leaves the descriptor untouched. Otherwise the held descriptor is closed first,
    // and `other` is left at -1 so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Result<Tavo1Image> load_tavo1_image(const std::string& path) {
    Tavo1Image image;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file type is checked
    // after the open.
    image.file = OtaImageFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (image.file.fd() < 0) {
        const std::string why = fmtx::os_error(errno);
        LOG_ERROR(kTarget, "Error opening ota file: {}", why);
        return load_failure(Error(why));
    }
    struct stat meta {};
    if (::fstat(image.file.fd(), &meta) != 0) return load_failure(Error(fmtx::os_error(errno)));
    if (!S_ISREG(meta.st_mode)) {
        LOG_ERROR(kTarget, "Error opening ota file: {}", "not a regular file");
        return load_failure(Error("Firmware file is not a regular file"));
    }
    image.file_size = static_cast<uint64_t>(meta.st_size);
    LOG_DEBUG(kTarget, "load_dfu_file, file_size: {}", image.file_size);
    // A smaller file fails here, before the trailer read.
    if (image.file_size < kMinTavo1ImageFile) {
        LOG_ERROR(kTarget, "Error reading ota file, file_size: {}", image.file_size);
        return load_failure(Error("File size is too small"));
    }
    std::array<uint8_t, kDfuTrailerSize> trailer{};
    // The trailer sits at file_size − 20; in a 1000-byte file that is bytes 980 to 999.
    if (auto read = read_exact_at(image.file.fd(), trailer, image.file_size - kDfuTrailerSize);
        !read)
        return load_failure(read.error());
    image.trailer = decode_dfu_image_trailer(trailer);
    // A smaller image than the file is valid; a larger one would run out of bytes part-way,
    // with the board already flashing.
    if (image.trailer.image_size > image.file_size) {
        LOG_ERROR(kTarget, "Error reading ota file, image size {} exceeds file size {}",
                  image.trailer.image_size, image.file_size);
        return load_failure(Error("Image size exceeds file size"));
    }
    return image;
}

Result<std::vector<uint8_t>> read_ota_chunk(const OtaImageFile& file, uint32_t image_size,
                                            uint32_t offset, size_t max_len) {
    if (offset > image_size)
        return Error::format("OTA offset {} exceeds image size {}", offset, image_size);
    // For example, image_size 1200, offset 1000 and max_len 499 give 200 bytes, while offset 0
    // gives 499.
    const size_t len = std::min<size_t>(max_len, image_size - offset);
    std::vector<uint8_t> chunk(len);
    // An offset equal to the image size returns an empty chunk and skips the read.
    if (len == 0) return chunk;
    VELMO_CHECK(read_exact_at(file.fd(), chunk, offset));
    return chunk;
}

}  // namespace velmo
