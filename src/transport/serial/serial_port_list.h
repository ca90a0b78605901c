// The machine's serial ports as whole records, and the USB serial bridges among
// them that a hand may sit behind.
//
// The enumeration (libudev) sits behind `PortEnumeration`, a plain function
// object, so callers that only filter or probe can be handed records made up by
// a test (a pty is no USB device) and other listings (the ZQWL adapter's) can
// reuse the same records with their own filter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace velmo {

enum class SerialPortKind : uint8_t { Usb, Pci, Bluetooth, Unknown };

// One serial port as the system lists it. The USB fields are set only for Usb.
struct SerialPortRecord {
    std::string port_name{};  // device path, e.g. /dev/ttyUSB0
    SerialPortKind kind = SerialPortKind::Unknown;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::optional<std::string> serial_number{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> product{};
};

// The debug rendering the trace lines show:
//   SerialPortInfo { port_name: "/dev/ttyUSB0", port_type: UsbPort(UsbPortInfo { vid: 4292,
//   pid: 60000, serial_number: Some("0001"), manufacturer: None, product: Some("CP2102") }) }
std::string debug_form(const SerialPortRecord& record);

// Every serial port of the machine, in the system's order, or the enumeration's error.
using PortEnumeration = std::function<Result<std::vector<SerialPortRecord>>()>;

// The system's enumeration: the "tty" devices libudev knows that have a device
// node and a parent device (virtual terminals and ptys have none), their kind
// and, for USB, the ids and texts of the USB device they belong to.
Result<std::vector<SerialPortRecord>> enumerate_system_serial_ports();

// A USB port whose name does not contain "/dev/cu.". Trace "port: {:?}".
bool is_usable_serial_port(const SerialPortRecord& record);

// The usable USB ports of the enumeration, in its order, with the listing's log
// lines; an enumeration error is logged at info and gives an empty list.
std::vector<SerialPortRecord> list_usb_serial_ports(const PortEnumeration& enumerate);

// Whether a USB (vendor, product) pair is one of the supported serial bridges
// (CP210x, FT232, FT2232, FT-X, PL2303).
bool is_supported_serial_bridge(uint16_t vendor_id, uint16_t product_id);

// The supported bridges among list_usb_serial_ports, under a "/dev/tty" path.
std::vector<SerialPortRecord> available_port_names(const PortEnumeration& enumerate);
std::vector<SerialPortRecord> available_port_names();

}  // namespace velmo
