// One hand a scan found, as the host hands it back to open it again
// (`init_from_detected`), and the opening of the link it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_context.h"
#include "device/enums.h"
#include "runtime/result.h"
#include "transport/can/adapters/socketcan/socketcan_interfaces.h"

namespace velmo {

inline constexpr const char* kDeviceScannerTarget = "qz_velmo_sdk::velmo::device_scanner";

struct DetectedDevice {
    // The ProtocolType code as recorded; codes above 5 name no link and are refused
    // when the record is opened.
    uint8_t protocol = 0;
    std::string port_name;
    uint8_t slave_id = 0;
    uint32_t baudrate = 0;
    uint32_t data_baudrate = 0;
    std::optional<HardwareType> hardware_type;
    std::optional<uint8_t> sku_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;
};

// Where the opening looks for CAN network interfaces; tests lay out their own.
struct DetectedOpenOptions {
    std::string sys_class_net{kSysClassNet};
};

// The channel of a port name of the USB CAN FD adapter: "morvane" is channel 0;
// "morvane:" followed by a decimal number (one leading '+' allowed) that
// channel; any other rest (empty, letters, above 255) channel 0. nullopt: not
// the adapter's form.
std::optional<uint8_t> morvane_channel_of(std::string_view port_name);

// "Auto", "EtherCAT", ..., or "Unknown(7)" for a code that names no protocol.
std::string protocol_code_text(uint8_t protocol);

// Opens the link of the record and builds its context. CAN records choose
// SocketCAN when the name is a CAN interface, else the USB adapter for its port
// names, else the ZQWL adapter on that serial port. A record whose slave id lies
// outside the per-slave table fails before anything opens when its protocol is
// Protobuf or its hardware type is known.
Result<DeviceContext> init_device_from_detected(const DetectedDevice& device,
                                                const DetectedOpenOptions& options = {});

}  // namespace velmo
