// The tactile operations' EtherCAT side: the 60-byte touch-status image, the
// 194-byte pressure image (detail first, summary last), and calibration and
// reset written as SDO bytes into the 0x8010 object.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"
#include "runtime/result.h"
#include "touch/touch_reads.h"

namespace velmo::touch {

// The five per-finger lists of the touch-status image.
struct TouchStatusLists {
    std::vector<uint16_t> normal1;
    std::vector<uint16_t> tangential1;
    std::vector<uint16_t> dir1;
    std::vector<uint32_t> self_proximity1;
    std::vector<uint16_t> status;
};

// Item i from entry i of each list, for i in [first, last); other fields 0.
std::vector<TouchFingerItem> collect_finger_touch_status(const TouchStatusLists& lists,
                                                         size_t first, size_t last);

// The 60-byte image as five items (logs the status codes).
Result<std::vector<TouchFingerItem>> touch_status_from_ethercat(std::span<const uint8_t> image);
// Bytes 182..193 of the 194-byte image: six values.
Result<std::vector<uint16_t>> modulus_summary_from_ethercat(std::span<const uint8_t> image);
// Bytes 0..181 of the 194-byte image: 91 values.
Result<std::vector<uint16_t>> modulus_data_from_ethercat(std::span<const uint8_t> image);

// Reads posted to the process-data loop.
Result<std::vector<TouchFingerItem>> touch_status_over_ethercat(DeviceContext& ctx,
                                                                uint8_t slave_id);
Result<std::vector<uint16_t>> modulus_summary_over_ethercat(DeviceContext& ctx, uint8_t slave_id);
Result<std::vector<uint16_t>> modulus_data_over_ethercat(DeviceContext& ctx, uint8_t slave_id);

// 0x01 into 0x8010:(1..5) or 0x8010:(7..11) per set finger bit, ascending; the
// first failure ends the writes.
Status ec_touch_sensor_calibrate(uint8_t slave_id, uint8_t finger_mask);
Status ec_touch_sensor_reset(uint8_t slave_id, uint8_t finger_mask);

}  // namespace velmo::touch
