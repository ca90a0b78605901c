/*
 * Turns the EtherCAT process-data images of the tactile sensors into finger items and value lists,
 * and writes calibration and reset commands as SDO downloads. Each *_over_ethercat function posts
 * a read to the process-data loop and passes the returned image to the matching *_from_ethercat
 * decoder. The decoder first checks the exact image length and fails on any other size. Both
 * modulus reads request the same image and keep different byte ranges of it. Calibrate and reset
 * share one loop over the finger mask and differ only in the subindex base.
 */
#include "touch/ethercat_touch.h"

#include <string_view>

#include "hand/byte_conversions.h"
#include "hand/ethercat_wire.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "touch/touch_rules.h"
#include "transport/host_callbacks.h"

namespace velmo::touch {

namespace {

using hand::kEthercatApiTarget;

// Five lists of five fingers, four of 16-bit words and one of 32-bit words: 10 + 10 + 10 + 20 + 10
// bytes.
constexpr size_t kStatusImage = 60;
constexpr size_t kModulusImage = 194;
// The first 182 bytes are 91 detail words; the remaining 12 bytes are six summary words.
constexpr size_t kModulusDataBytes = 182;
constexpr uint16_t kTouchObject = 0x8010;
// Finger bit b is written to subindex base + b of object 0x8010, so with five fingers calibration
// covers 1..5 and reset 7..11.
constexpr uint8_t kCalibrateBase = 1;
constexpr uint8_t kResetBase = 7;

// Status codes a sensor reports in normal work.
bool usual_status(uint8_t code) {
    // Codes 2 and 4 are logged at debug level, any other non-zero code at warning level.
    return code == 2 || code == 4;
}

// Callers pass constant ranges that lie inside an image whose length has already been checked.
std::span<const uint8_t> bytes_at(std::span<const uint8_t> image, size_t from, size_t to) {
    return image.subspan(from, to - from);
}

Status write_finger_bits(uint8_t slave_id, uint8_t mask, uint8_t base, std::string_view name) {
    // Mask bits at or above kTouchFingers are ignored, and a mask of 0 writes nothing and returns
    // success.
    for (uint8_t bit = 0; bit < kTouchFingers; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        const auto subindex = static_cast<uint8_t>(base + bit);
        LOG_DEBUG(kEthercatApiTarget, "{}, slave_id: {}, index: {}", name, slave_id, subindex);
        // Example: calibrate with mask 0b00101 writes 0x01 to subindex 1, then to 3; if the first
        // write fails, the second is not sent.
        VELMO_CHECK(sdo_download(slave_id, kTouchObject, subindex, {0x01}));
    }
    return {};
}

}  // namespace

std::vector<TouchFingerItem> collect_finger_touch_status(const TouchStatusLists& l, size_t first,
                                                         size_t last) {
    std::vector<TouchFingerItem> items;
    for (size_t i = first; i < last; ++i) {
        TouchFingerItem item;
        // A list too short for entry i leaves that field at 0 instead of failing.
        item.normal1 = i < l.normal1.size() ? l.normal1[i] : 0;
        item.tangential1 = i < l.tangential1.size() ? l.tangential1[i] : 0;
        item.dir1 = i < l.dir1.size() ? l.dir1[i] : 0;
        item.self_proximity1 = i < l.self_proximity1.size() ? l.self_proximity1[i] : 0;
        item.status = i < l.status.size() ? l.status[i] : 0;
        items.push_back(item);
    }
    return items;
}

Result<std::vector<TouchFingerItem>> touch_status_from_ethercat(std::span<const uint8_t> image) {
    if (image.size() != kStatusImage)
        return Error::format("ec_get_touch_sensor_status: invalid bytes length, {}", image.size());
    // In image order: normal, tangential and direction words at bytes 0, 10 and 20, proximity as
    // five 32-bit values at 30..49, and status words at 50..59, all little-endian.
    TouchStatusLists lists{hand::le_bytes_to_u16s(bytes_at(image, 0, 10)),
                           hand::le_bytes_to_u16s(bytes_at(image, 10, 20)),
                           hand::le_bytes_to_u16s(bytes_at(image, 20, 30)),
                           hand::le_bytes_to_u32s(bytes_at(image, 30, 50)),
                           hand::le_bytes_to_u16s(bytes_at(image, 50, 60))};
    std::vector<uint8_t> high;
    // The high byte of each status word is only logged; the low byte is the code checked below.
    for (uint16_t s : lists.status) high.push_back(static_cast<uint8_t>(s >> 8));
    LOG_DEBUG(kEthercatApiTarget, "high_status: {}", fmtx::dec_list<uint8_t>(high));
    for (size_t i = 0; i < lists.status.size(); ++i) {
        const auto code = static_cast<uint8_t>(lists.status[i] & 0xFF);
        // A zero code is skipped without logging.
        if (code == 0) continue;
        if (usual_status(code))
            LOG_DEBUG(kEthercatApiTarget, "Finger {} tactile sensor status: {}", i, code);
        else
            LOG_WARN(kEthercatApiTarget, "Finger {} tactile sensor status: {}", i, code);
    }
    return collect_finger_touch_status(lists, 0, kTouchFingers);
}

Result<std::vector<uint16_t>> modulus_summary_from_ethercat(std::span<const uint8_t> image) {
    if (image.size() != kModulusImage)
        return Error::format("ec_get_modulus_touch_summary: invalid bytes length, {}",
                             image.size());
    // The summary is the tail of the image after the 182 detail bytes: six little-endian words.
    std::vector<uint16_t> values =
        hand::le_bytes_to_u16s(bytes_at(image, kModulusDataBytes, kModulusImage));
    LOG_DEBUG(kEthercatApiTarget, "ec_get_modulus_touch_summary, values: {}",
              fmtx::dec_list<uint16_t>(values));
    return values;
}

Result<std::vector<uint16_t>> modulus_data_from_ethercat(std::span<const uint8_t> image) {
    if (image.size() != kModulusImage)
        return Error::format("ec_get_modulus_touch_data: invalid bytes length, {}", image.size());
    std::vector<uint16_t> values = hand::le_bytes_to_u16s(bytes_at(image, 0, kModulusDataBytes));
    LOG_DEBUG(kEthercatApiTarget, "ec_get_modulus_touch_data, values: {}",
              fmtx::dec_list<uint16_t>(values));
    return values;
}

Result<std::vector<TouchFingerItem>> touch_status_over_ethercat(DeviceContext&, uint8_t slave_id) {
    // The context is unused, and a failed process-data read is returned without decoding.
    VELMO_TRY(std::vector<uint8_t> image, hand::run_pdo_read(slave_id, hand::PdoRead::TouchStatus));
    return touch_status_from_ethercat(image);
}

Result<std::vector<uint16_t>> modulus_summary_over_ethercat(DeviceContext&, uint8_t slave_id) {
    VELMO_TRY(std::vector<uint8_t> image,
              hand::run_pdo_read(slave_id, hand::PdoRead::TouchModulus));
    return modulus_summary_from_ethercat(image);
}

Result<std::vector<uint16_t>> modulus_data_over_ethercat(DeviceContext&, uint8_t slave_id) {
    VELMO_TRY(std::vector<uint8_t> image,
              hand::run_pdo_read(slave_id, hand::PdoRead::TouchModulus));
    return modulus_data_from_ethercat(image);
}

Status ec_touch_sensor_calibrate(uint8_t slave_id, uint8_t finger_mask) {
    return write_finger_bits(slave_id, finger_mask, kCalibrateBase, "ec_touch_sensor_calibrate");
}

Status ec_touch_sensor_reset(uint8_t slave_id, uint8_t finger_mask) {
    return write_finger_bits(slave_id, finger_mask, kResetBase, "ec_touch_sensor_reset");
}

}  // namespace velmo::touch
