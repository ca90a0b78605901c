/*
 * Builds an EtherCAT hand's device information from SDO uploads of object 0x8000: the SKU first,
 * then the control board's serial number and firmware text, then the wrist board's two texts,
 * which are read only to be logged. The hardware type is not read from the hand. It is derived
 * from the touch vendor already kept in the slave's entry and written back into that entry as a
 * byte. Any failed upload ends the read before the entry is touched.
 */
#include "hand/ethercat_device_info.h"

#include <array>
#include <string>
#include <vector>

#include "hand/ethercat_settings.h"
#include "hand/ethercat_wire.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"
#include "transport/host_callbacks.h"

namespace velmo::hand {

namespace {

constexpr uint8_t kCtrlFirmware = 17;
constexpr uint8_t kCtrlSerial = 18;
constexpr uint8_t kWristFirmware = 19;
constexpr uint8_t kWristSerial = 20;

// Indexed by touch vendor code 0..4; ethercat_hardware_type gives Tavo2Basic for a code of 5 or
// more instead of indexing past the end.
constexpr std::array<HardwareType, 5> kHardwareByVendor{
    HardwareType::Tavo2Basic, HardwareType::Tavo2Touch, HardwareType::Tavo2TouchPressure,
    HardwareType::Tavo2TouchArrayPressure, HardwareType::Tavo2TouchForce3D};

// Uploads one 0x8000 subindex and turns it into text through sdo_text; an upload failure returns
// before anything is logged.
Result<std::string> board_text(uint8_t slave_id, uint8_t subindex, const char* label) {
    VELMO_TRY(std::vector<uint8_t> bytes, sdo_upload(slave_id, kHandSettingsObject, subindex));
    std::string text = sdo_text(bytes);
    LOG_DEBUG(kEthercatApiTarget, "{}: {}", label, text);
    return text;
}

}  // namespace

HardwareType ethercat_hardware_type(uint8_t touch_vendor) {
    return touch_vendor < kHardwareByVendor.size() ? kHardwareByVendor[touch_vendor]
                                                   : HardwareType::Tavo2Basic;
}

Result<SkuType> sku_over_ethercat(DeviceContext&, uint8_t slave_id) {
    return ec_read_sku_type(slave_id);
}

Result<DeviceInfo> ec_get_device_info(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SkuType sku, ec_read_sku_type(slave_id));
    LOG_DEBUG(kEthercatApiTarget, "SKU Type: {}", sku);
    DeviceInfo info;
    info.sku_type = sku;
    info.hand_type = hand_side(sku);
    VELMO_TRY(info.serial_number, board_text(slave_id, kCtrlSerial, "CTRL SN"));
    VELMO_TRY(info.firmware_version, board_text(slave_id, kCtrlFirmware, "CTRL FW"));
    // The wrist texts are only logged and their values dropped, but a failed upload still fails
    // the whole read.
    VELMO_CHECK(board_text(slave_id, kWristSerial, "WRIST SN"));
    VELMO_CHECK(board_text(slave_id, kWristFirmware, "WRIST FW"));

    // The entry is looked up only after all five uploads, so an invalid slave id fails here after
    // the hand was already queried.
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    info.hardware_type = ethercat_hardware_type(entry->touch_vendor);
    entry->hardware_type = static_cast<uint8_t>(info.hardware_type);
    // Checking the level first skips serializing the record when debug logging is off.
    if (log::enabled(log::Level::Debug))
        LOG_DEBUG(kEthercatApiTarget, "DeviceInfo: {}", fmtx::debug_str(info.serialize()));
    return info;
}

}  // namespace velmo::hand
