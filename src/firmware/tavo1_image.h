// A first-generation firmware image: a regular file of at least 513 bytes whose
// last 20 bytes are a trailer with the image size, version and CRC-32 (all
// big-endian). The file stays open for the exchange, which reads the firmware
// from its start in chunks, on demand.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace velmo {

inline constexpr uint64_t kMinTavo1ImageFile = 513;
inline constexpr size_t kDfuTrailerSize = 20;

struct DfuImageTrailer {
    uint32_t image_size = 0;  // trailer bytes 0..3
    uint16_t version = 0;     // trailer bytes 10..11
    uint32_t crc32 = 0;       // trailer bytes 16..19
    bool operator==(const DfuImageTrailer&) const = default;
};

DfuImageTrailer decode_dfu_image_trailer(std::span<const uint8_t, kDfuTrailerSize> trailer);

// An open image file; closed with the last owner.
class OtaImageFile {
  public:
    explicit OtaImageFile(int fd = -1) : fd_(fd) {}
    ~OtaImageFile();
    OtaImageFile(OtaImageFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OtaImageFile& operator=(OtaImageFile&& other) noexcept;
    OtaImageFile(const OtaImageFile&) = delete;
    OtaImageFile& operator=(const OtaImageFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct Tavo1Image {
    OtaImageFile file;
    uint64_t file_size = 0;
    DfuImageTrailer trailer;
};

// Opens and checks an image: a regular file (a FIFO or device must not block or
// feed an endless image), at least 513 bytes, a whole trailer whose image size
// the file holds. Each failure
// writes its error line and "Error loading ota file: {:?}".
Result<Tavo1Image> load_tavo1_image(const std::string& path);

// min(max_len, image_size - offset) bytes from `offset`; an offset equal to the
// size gives an empty chunk without touching the file; past it the error
// "OTA offset {} exceeds image size {}"; a short or failed read its error.
Result<std::vector<uint8_t>> read_ota_chunk(const OtaImageFile& file, uint32_t image_size,
                                            uint32_t offset, size_t max_len);

}  // namespace velmo
