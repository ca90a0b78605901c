// The real side of the USB seam: libusb-1.0 calls, one wrapper per object.
#include <libusb.h>

#include <climits>

#include "transport/can/adapters/usb/usb_bus.h"

namespace velmo {

namespace {

// The session; devices and handles hold it so libusb_exit runs last.
struct LibusbSession {
    // Stays null when libusb_init fails, so the destructor calls libusb_exit only for a session
    // that was really initialised.
    libusb_context* ctx = nullptr;
    ~LibusbSession() {
        if (ctx != nullptr) libusb_exit(ctx);
    }
};

class LibusbHandle final : public UsbDeviceHandle {
  public:
    // The handle keeps a share of the session, so libusb_exit cannot run while this handle is
    // still open.
    LibusbHandle(std::shared_ptr<LibusbSession> session, libusb_device_handle* handle)
        : session_(std::move(session)), handle_(handle) {}
    // Closing happens only here: a handle's lifetime is the open device's lifetime.
    ~LibusbHandle() override { libusb_close(handle_); }

    int reset() override { return libusb_reset_device(handle_); }
    int kernel_driver_active(uint8_t i) override { return libusb_kernel_driver_active(handle_, i); }
    int detach_kernel_driver(uint8_t i) override { return libusb_detach_kernel_driver(handle_, i); }
    int claim_interface(uint8_t i) override { return libusb_claim_interface(handle_, i); }
    int release_interface(uint8_t i) override { return libusb_release_interface(handle_, i); }

    int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                         std::span<uint8_t> data, unsigned timeout_ms) override {
        // libusb takes a 16-bit length, so a larger span is refused with an invalid-parameter code
        // rather than cut short.
        if (data.size() > UINT16_MAX) return LIBUSB_ERROR_INVALID_PARAM;
        return libusb_control_transfer(handle_, request_type, request, value, index, data.data(),
                                       static_cast<uint16_t>(data.size()), timeout_ms);
    }

    int bulk_transfer(uint8_t endpoint, std::span<uint8_t> data, int& transferred,
                      unsigned timeout_ms) override {
        // Zeroed first so the caller reads 0 bytes moved when the transfer is refused below and
        // never reaches libusb.
        transferred = 0;
        // libusb takes the length as an int; a span longer than INT_MAX would not fit.
        if (data.size() > INT_MAX) return LIBUSB_ERROR_INVALID_PARAM;
        return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                    &transferred, timeout_ms);
    }

    int string_ascii(uint8_t index, std::string& out) override {
        unsigned char buf[255] = {};
        // n is the string's length in bytes or a negative error code; the buffer's 255 bytes bound
        // the length.
        int n = libusb_get_string_descriptor_ascii(handle_, index, buf, sizeof buf);
        if (n < 0) return n;
        // Exactly n bytes are copied, so `out` holds the string without a terminator; on error
        // `out` is left untouched.
        out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        return n;
    }

  private:
    std::shared_ptr<LibusbSession> session_;
    libusb_device_handle* handle_;
};

class LibusbDevice final : public UsbDevice {
  public:
    // Takes its own reference so the device stays valid after device_list frees the list and its
    // references.
    LibusbDevice(std::shared_ptr<LibusbSession> session, libusb_device* dev)
        : session_(std::move(session)), dev_(libusb_ref_device(dev)) {}
    ~LibusbDevice() override { libusb_unref_device(dev_); }

    int device_descriptor(UsbDeviceDescriptor& out) override {
        libusb_device_descriptor d{};
        int rc = libusb_get_device_descriptor(dev_, &d);
        if (rc < 0) return rc;
        // Field order matches UsbDeviceDescriptor: vendor, product, then the three string indices.
        out = {d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber};
        return 0;
    }

    // Copies the descriptor into plain vectors and frees it, so the UsbConfiguration holds no
    // libusb memory; on failure `out` keeps its old content.
    int active_configuration(UsbConfiguration& out) override {
        libusb_config_descriptor* config = nullptr;
        int rc = libusb_get_active_config_descriptor(dev_, &config);
        if (rc < 0) return rc;
        out.interfaces.clear();
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            std::vector<UsbAltSetting> settings;
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                UsbAltSetting s{alt.bInterfaceNumber, {}};
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    s.endpoints.push_back(
                        {alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
                settings.push_back(std::move(s));
            }
            out.interfaces.push_back(std::move(settings));
        }
        libusb_free_config_descriptor(config);
        return 0;
    }

    uint8_t bus_number() override { return libusb_get_bus_number(dev_); }
    uint8_t device_address() override { return libusb_get_device_address(dev_); }

    int open(std::unique_ptr<UsbDeviceHandle>& out) override {
        libusb_device_handle* handle = nullptr;
        int rc = libusb_open(dev_, &handle);
        if (rc < 0) return rc;
        // The new handle shares this device's session, keeping the context alive as long as it
        // lives.
        out = std::make_unique<LibusbHandle>(session_, handle);
        return 0;
    }

  private:
    std::shared_ptr<LibusbSession> session_;
    libusb_device* dev_;
};

class LibusbContext final : public UsbContext {
  public:
    explicit LibusbContext(std::shared_ptr<LibusbSession> session) : session_(std::move(session)) {}

    int device_list(std::vector<std::shared_ptr<UsbDevice>>& out) override {
        libusb_device** list = nullptr;
        // A negative count is a libusb error code and is passed on; `out` is then left as it was.
        ssize_t n = libusb_get_device_list(session_->ctx, &list);
        if (n < 0) return static_cast<int>(n);
        out.clear();
        for (ssize_t i = 0; i < n; ++i)
            out.push_back(std::make_shared<LibusbDevice>(session_, list[i]));
        libusb_free_device_list(list, 1);  // each kept device holds its own reference
        return 0;
    }

  private:
    std::shared_ptr<LibusbSession> session_;
};

}  // namespace

int new_libusb_context(std::shared_ptr<UsbContext>& out) {
    auto session = std::make_shared<LibusbSession>();
    // On failure the session is still destroyed when this function returns, so ctx is reset to
    // null to keep its destructor from calling libusb_exit.
    int rc = libusb_init(&session->ctx);
    if (rc < 0) {
        session->ctx = nullptr;
        return rc;
    }
    out = std::make_shared<LibusbContext>(std::move(session));
    return 0;
}

}  // namespace velmo
