/*
 * Lists the machine's tty devices through libudev and narrows them in two stages.
 * enumerate_system_serial_ports builds one record per device, classifying it by its nearest USB,
 * PCI or Bluetooth ancestor. list_usb_serial_ports then takes any PortEnumeration, keeps USB ports
 * whose names lack "/dev/cu." and logs the result. available_port_names keeps only the bridge ids
 * in kSupportedBridges under "/dev/tty" paths. The libudev objects are held in UdevPtr so every
 * early return releases them, while parent devices are borrowed from their child.
 */
#include "transport/serial/serial_port_list.h"

#include <libudev.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo {

namespace {

constexpr std::string_view kTarget = "qz_velmo_sdk::serial::base";

struct Bridge {
    uint16_t vendor_id;
    uint16_t product_id;
};
// Matched by the exact (vendor, product) pair in is_supported_serial_bridge, so a known vendor
// with another product id is not accepted.
constexpr std::array<Bridge, 5> kSupportedBridges{{
    {0x10C4, 0xEA60},  // Silicon Labs CP210x
    {0x0403, 0x6001},  // FTDI FT232 family
    {0x0403, 0x6010},  // FTDI FT2232 family
    {0x0403, 0x6015},  // FTDI FT-X family
    {0x067B, 0x2303},  // Prolific PL2303
}};

// The debug form of an enumeration failure, as the info line shows it.
std::string enumeration_error_form(const Error& error) {
    // Doubled braces print as literal braces in fmt; the message is shown in its quoted debug
    // form.
    return fmt::format("Error {{ kind: Unknown, description: {} }}",
                       fmtx::debug_str(error.message()));
}

// ---- libudev ------------------------------------------------------------------

struct UdevDeleter {
    // One deleter with an overload per libudev type lets UdevPtr<T> work for all three; each unref
    // drops the reference that the matching _new call returned.
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::optional<std::string> text_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Parses a sysfs id written in hex, e.g. "ea60" gives 0xEA60; null, empty, trailing non-hex text
// or a value above 0xFFFF gives nullopt rather than a truncated id.
std::optional<uint16_t> hex_u16(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(value, &end, 16);
    if (*end != '\0' || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Fills the kind and USB fields from the devices above the tty (parents are
// owned by their child and must not be released).
void classify(udev_device* tty, SerialPortRecord& record) {
    // A USB ancestor is tried first; if its ids cannot be read, the code falls through to the PCI
    // and Bluetooth checks rather than recording a USB port with zero ids.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
        auto vid = hex_u16(udev_device_get_sysattr_value(usb, "idVendor"));
        auto pid = hex_u16(udev_device_get_sysattr_value(usb, "idProduct"));
        if (vid && pid) {
            record.kind = SerialPortKind::Usb;
            record.vendor_id = *vid;
            record.product_id = *pid;
            record.serial_number = text_of(udev_device_get_sysattr_value(usb, "serial"));
            record.manufacturer = text_of(udev_device_get_sysattr_value(usb, "manufacturer"));
            record.product = text_of(udev_device_get_sysattr_value(usb, "product"));
            return;
        }
    }
    if (udev_device_get_parent_with_subsystem_devtype(tty, "pci", nullptr) != nullptr) {
        record.kind = SerialPortKind::Pci;
        return;
    }
    if (udev_device_get_parent_with_subsystem_devtype(tty, "bluetooth", nullptr) != nullptr) {
        record.kind = SerialPortKind::Bluetooth;
        return;
    }
    // Set explicitly, so a record passed in with another kind never keeps it.
    record.kind = SerialPortKind::Unknown;
}

// Only reached for non-Usb kinds, because debug_form renders Usb itself; Usb would otherwise fall
// into the default.
std::string_view kind_form(const SerialPortRecord& r) {
    switch (r.kind) {
        case SerialPortKind::Pci:
            return "PciPort";
        case SerialPortKind::Bluetooth:
            return "BluetoothPort";
        default:
            return "Unknown";
    }
}

}  // namespace

std::string debug_form(const SerialPortRecord& r) {
    std::string type;
    if (r.kind == SerialPortKind::Usb) {
        type = fmt::format(
            "UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: {}, manufacturer: {}, "
            "product: {} }})",
            r.vendor_id, r.product_id, fmtx::debug_opt_str(r.serial_number),
            fmtx::debug_opt_str(r.manufacturer), fmtx::debug_opt_str(r.product));
    } else {
        type = kind_form(r);
    }
    return fmt::format("SerialPortInfo {{ port_name: {}, port_type: {} }}",
                       fmtx::debug_str(r.port_name), type);
}

Result<std::vector<SerialPortRecord>> enumerate_system_serial_ports() {
    // Declared first so it is destroyed last, after the enumerator and every device that was
    // created from it.
    UdevPtr<udev> ctx(udev_new());
    if (!ctx) return Error("Could not create udev context");
    UdevPtr<udev_enumerate> en(udev_enumerate_new(ctx.get()));
    if (!en) return Error("Could not create udev enumerator");
    if (udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0)
        return Error("Could not scan udev devices");

    std::vector<SerialPortRecord> ports;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        // Each device is released at the end of its iteration; classify uses the parent pointers
        // before that happens.
        UdevPtr<udev_device> dev(
            udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(e)));
        // A device that disappeared between the scan and this lookup is skipped instead of failing
        // the whole listing.
        if (!dev) continue;
        const char* node = udev_device_get_devnode(dev.get());
        // Virtual terminals, ptys and the console have no device behind them.
        if (node == nullptr || udev_device_get_parent(dev.get()) == nullptr) continue;
        SerialPortRecord record;
        record.port_name = node;
        classify(dev.get(), record);
        ports.push_back(std::move(record));
    }
    return ports;
}

bool is_usable_serial_port(const SerialPortRecord& record) {
    LOG_TRACE(kTarget, "port: {}", debug_form(record));
    if (record.kind != SerialPortKind::Usb) return false;
    return record.port_name.find("/dev/cu.") == std::string::npos;
}

std::vector<SerialPortRecord> list_usb_serial_ports(const PortEnumeration& enumerate) {
    auto all = enumerate();
    if (!all) {
        // The failure is logged and not passed on, so callers see the same empty list as on a
        // machine with no ports.
        LOG_INFO(kTarget, "Error getting available ports: {}", enumeration_error_form(all.error()));
        return {};
    }
    std::vector<SerialPortRecord> kept;
    for (auto& record : *all)
        if (is_usable_serial_port(record)) kept.push_back(std::move(record));
    if (kept.size() >= 2) LOG_DEBUG(kTarget, "Found multiple USB ports: {}", kept.size());
    // The joined names are only built when debug logging is on, so the normal path does no string
    // work.
    if (log::enabled(log::Level::Debug)) {
        std::string names;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i) names += '\n';
            names += kept[i].port_name;
        }
        LOG_DEBUG(kTarget, "usb ports:\n{}", names);
    }
    return kept;
}

// A linear scan of five pairs; an unknown pair returns false.
bool is_supported_serial_bridge(uint16_t vendor_id, uint16_t product_id) {
    for (const Bridge& b : kSupportedBridges)
        if (b.vendor_id == vendor_id && b.product_id == product_id) return true;
    return false;
}

std::vector<SerialPortRecord> available_port_names(const PortEnumeration& enumerate) {
    std::vector<SerialPortRecord> kept;
    for (auto& record : list_usb_serial_ports(enumerate)) {
        LOG_TRACE(kTarget, "Checking port: {}", debug_form(record));
        const std::string& name = record.port_name;
        // A record passes only if it is a USB port, its ids match a supported bridge and its path
        // starts with "/dev/tty".
        if (record.kind == SerialPortKind::Usb &&
            is_supported_serial_bridge(record.vendor_id, record.product_id) && name.size() >= 8 &&
            name.starts_with("/dev/tty"))
            kept.push_back(std::move(record));
    }
    return kept;
}

// Binds the libudev enumeration; tests call the overload that takes their own PortEnumeration.
std::vector<SerialPortRecord> available_port_names() {
    return available_port_names(&enumerate_system_serial_ports);
}

}  // namespace velmo
