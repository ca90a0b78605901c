/*
 * Converts between the C record CDetectedDevice and DetectedDevice in both directions, and turns a
 * device vector into a C list. Numbers are mapped onto optionals and back. Texts are copied, and
 * the outward direction stops at the first text that fails.
 */
#include "exports/detected_device_c.h"

#include "exports/c_records.h"
#include "exports/c_strings.h"

namespace velmo::cexp {

namespace {

std::optional<HardwareType> hardware_type_of(uint8_t c) {
    if (c == 0 || c > 14) return std::nullopt;  // unknown, or no C value at all
    // Every C value from 5 to 9 collapses to Tavo2Basic, so a record read with 7 goes back out as
    // Tavo2Basic's own number, not 7.
    if (c >= 5 && c <= 9) return HardwareType::Tavo2Basic;
    return static_cast<HardwareType>(c);
}

std::optional<std::string> optional_text(const char* s) {
    if (s == nullptr) return std::nullopt;
    return string_in(s);
}

CHardwareType hardware_type_to_c(std::optional<HardwareType> type) {
    if (!type) return 0;
    // Tavo2VisionTouch is written as Tavo2Basic, so it reads back as Tavo2Basic.
    if (*type == HardwareType::Tavo2VisionTouch)
        return static_cast<CHardwareType>(HardwareType::Tavo2Basic);
    return static_cast<CHardwareType>(*type);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

Result<DetectedDevice> detected_device_from_c(const CDetectedDevice& c) {
    if (c.port_name == nullptr)
        return Error("Failed to convert CDetectedDevice: port_name is null");
    DetectedDevice d;
    d.protocol = c.protocol;
    d.port_name = string_in(c.port_name);
    d.slave_id = c.slave_id;
    d.baudrate = c.baudrate;
    d.data_baudrate = c.data_baudrate;
    d.hardware_type = hardware_type_of(c.hardware_type);
    // SKU 0 leaves sku_type empty, and writing an empty one gives MediumRight, so 0 never survives
    // a round trip.
    if (c.sku_type != 0) d.sku_type = c.sku_type;
    d.serial_number = optional_text(c.serial_number);
    d.firmware_version = optional_text(c.firmware_version);
    return d;
}

bool detected_device_to_c(CDetectedDevice& out, const DetectedDevice& d) {
    out.protocol = d.protocol;
    out.slave_id = d.slave_id;
    out.baudrate = d.baudrate;
    out.data_baudrate = d.data_baudrate;
    out.hardware_type = hardware_type_to_c(d.hardware_type);
    out.sku_type = d.sku_type.value_or(static_cast<uint8_t>(SkuType::MediumRight));
    // The && stops at the first failed copy, and the later text fields keep whatever the record
    // already held.
    return set_string(out.port_name, d.port_name) &&
           set_optional_string(out.serial_number, view_of(d.serial_number)) &&
           set_optional_string(out.firmware_version, view_of(d.firmware_version));
}

CDetectedDeviceList* detected_list_to_c(const std::vector<DetectedDevice>& devices) {
    return make_list<CDetectedDeviceList>(devices, detected_device_to_c, free_detected_device_list);
}

}  // namespace velmo::cexp
