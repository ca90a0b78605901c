#include "exports/detected_device_c.h"

#include "exports/c_strings.h"

namespace velmo::cexp {

namespace {

std::optional<HardwareType> hardware_type_of(uint8_t c) {
    if (c == 0 || c > 14) return std::nullopt;  // unknown, or no C value at all
    if (c >= 5 && c <= 9) return HardwareType::Tavo2Basic;
    return static_cast<HardwareType>(c);
}

std::optional<std::string> optional_text(const char* s) {
    if (s == nullptr) return std::nullopt;
    return string_in(s);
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
    if (c.sku_type != 0) d.sku_type = c.sku_type;
    d.serial_number = optional_text(c.serial_number);
    d.firmware_version = optional_text(c.firmware_version);
    return d;
}

}  // namespace velmo::cexp
