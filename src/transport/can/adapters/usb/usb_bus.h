// The narrow seam between the USB adapter driver and the USB stack: the few
// operations the driver and its listing use (device list and descriptors, bus
// and address, the active configuration's endpoints, open, close, reset, the
// kernel-driver test and detach, claim, release, control and bulk transfers,
// ASCII string descriptors).
//
// Results are libusb's return codes (0 or a count on success, a negative
// LIBUSB_ERROR_* value on failure) so that one function, `usb_error_text`,
// turns every failure into the driver's text. The real side
// (usb_bus_libusb.cpp) calls libusb-1.0; tests install a simulated adapter
// with `set_usb_context_factory`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo {

// The libusb return codes the driver tells apart.
inline constexpr int kUsbSuccess = 0;
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorInvalidParam = -2;
inline constexpr int kUsbErrorAccess = -3;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorBusy = -6;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorPipe = -9;
inline constexpr int kUsbErrorInterrupted = -10;
inline constexpr int kUsbErrorNoMem = -11;
inline constexpr int kUsbErrorNotSupported = -12;

// The text of a libusb return code ("Access denied (insufficient permissions)").
const char* usb_error_text(int code);

struct UsbDeviceDescriptor {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t manufacturer_index = 0;  // string descriptor indices; 0: none
    uint8_t product_index = 0;
    uint8_t serial_number_index = 0;
};

struct UsbEndpoint {
    uint8_t address = 0;     // bit 7: IN
    uint8_t attributes = 0;  // bits 0..1: transfer type (2 bulk)
};

struct UsbAltSetting {
    uint8_t interface_number = 0;
    std::vector<UsbEndpoint> endpoints;
};

// One configuration: its interfaces, each a list of alternate settings.
struct UsbConfiguration {
    std::vector<std::vector<UsbAltSetting>> interfaces;
};

// An open device. Destruction closes it.
class UsbDeviceHandle {
  public:
    virtual ~UsbDeviceHandle() = default;
    virtual int reset() = 0;
    // 1 when a kernel driver is bound to the interface, 0 when not, else an error code.
    virtual int kernel_driver_active(uint8_t interface_number) = 0;
    virtual int detach_kernel_driver(uint8_t interface_number) = 0;
    virtual int claim_interface(uint8_t interface_number) = 0;
    virtual int release_interface(uint8_t interface_number) = 0;
    // Bytes moved, or an error code. The direction is bit 7 of `request_type`.
    virtual int control_transfer(uint8_t request_type, uint8_t request, uint16_t value,
                                 uint16_t index, std::span<uint8_t> data, unsigned timeout_ms) = 0;
    // 0 or an error code; `transferred` holds the bytes moved in both cases (a
    // time-out may have moved some).
    virtual int bulk_transfer(uint8_t endpoint, std::span<uint8_t> data, int& transferred,
                              unsigned timeout_ms) = 0;
    // The string descriptor as ASCII (at most 255 bytes), or an error code.
    virtual int string_ascii(uint8_t index, std::string& out) = 0;
};

// A device of the list (not opened).
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;
    virtual int device_descriptor(UsbDeviceDescriptor& out) = 0;
    virtual int active_configuration(UsbConfiguration& out) = 0;
    virtual uint8_t bus_number() = 0;
    virtual uint8_t device_address() = 0;
    virtual int open(std::unique_ptr<UsbDeviceHandle>& out) = 0;
};

// One USB session (a libusb context). Devices and handles keep their context
// alive as long as they live.
class UsbContext {
  public:
    virtual ~UsbContext() = default;
    virtual int device_list(std::vector<std::shared_ptr<UsbDevice>>& out) = 0;
};

// Makes a context (0) or gives an error code.
using UsbContextFactory = std::function<int(std::shared_ptr<UsbContext>& out)>;

// The factory the next open or listing uses: libusb's unless a test installed
// one (nullopt restores libusb's).
void set_usb_context_factory(std::optional<UsbContextFactory> factory);
int new_usb_context(std::shared_ptr<UsbContext>& out);

// libusb's factory.
int new_libusb_context(std::shared_ptr<UsbContext>& out);

}  // namespace velmo
