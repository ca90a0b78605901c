// The serial port listing: the two filter stages over made-up port records (a
// pty is no USB device), their log lines, and the records' debug rendering.
#include "transport/serial/serial_port_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/serial_probe_test_support.h"
#include "qz_velmo_sdk.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using testing::count_starting;
using testing::LogCapture;
using Kind = SerialPortKind;

// Checks the serial port listing against made-up SerialPortRecord values, with no hardware
// involved. enumeration_of wraps a fixed list as a PortEnumeration, so list_usb_serial_ports and
// available_port_names run over known input, and names reduces their output to port names. One
// table drives both filter stages, and the expected lists come from the table's flags in table
// order. Further tests pin the log lines for one port, for none and for a failing enumeration, the
// debug_form text for each port kind, and a run over the machine's real ports.
SerialPortRecord usb(std::string name, uint16_t vid, uint16_t pid) {
    SerialPortRecord r;
    r.port_name = std::move(name);
    r.kind = Kind::Usb;
    r.vendor_id = vid;
    r.product_id = pid;
    return r;
}

// Builds the record through usb so the name and ids are set the same way, then swaps the kind. The
// ids default to 0.
SerialPortRecord other(std::string name, Kind kind, uint16_t vid = 0, uint16_t pid = 0) {
    SerialPortRecord r = usb(std::move(name), vid, pid);
    r.kind = kind;
    return r;
}

// The lambda keeps its own copy of the list, so each call returns the same records and each
// listing call below can get its own enumeration.
PortEnumeration enumeration_of(std::vector<SerialPortRecord> records) {
    return [records] { return Result<std::vector<SerialPortRecord>>(records); };
}

std::vector<std::string> names(const std::vector<SerialPortRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.port_name);
    return out;
}

TEST(SerialPortList, TwoStagesOverOneTableOfPorts) {
    struct Case {
        SerialPortRecord record;
        bool usable;     // first stage: a USB port not named /dev/cu.*
        bool supported;  // second stage: a known bridge under /dev/tty
    };
    // A row is usable only with kind Usb and no "/dev/cu." in its name. Supported also needs a
    // name starting with "/dev/tty" and one of the listed id pairs. So /dev/ttyS1 fails on its
    // Unknown kind despite bridge ids, while /dev/tt and the empty name pass only the first stage.
    const std::vector<Case> cases = {
        {usb("/dev/ttyUSB0", 0x10C4, 0xEA60), true, true},  // CP210x
        {usb("/dev/ttyUSB1", 0x0403, 0x6001), true, true},  // FT232
        {usb("/dev/ttyUSB2", 0x0403, 0x6010), true, true},  // FT2232
        {usb("/dev/ttyUSB3", 0x0403, 0x6015), true, true},  // FT-X
        {usb("/dev/ttyUSB4", 0x067B, 0x2303), true, true},  // PL2303
        {other("/dev/ttyS0", Kind::Pci), false, false},     // on-board port
        {other("/dev/ttyS1", Kind::Unknown, 0x10C4, 0xEA60), false, false},
        {other("/dev/rfcomm0", Kind::Bluetooth), false, false},
        {usb("/dev/ttyACM0", 0x3562, 0x0100), true, false},  // ZQWL CAN adapter
        {usb("/dev/ttyUSB5", 0x10C4, 0xEA61), true, false},  // product id one off
        {usb("/dev/ttyUSB6", 0x0404, 0x6001), true, false},  // vendor id one off
        {usb("/dev/serial/by-id/cp2102", 0x10C4, 0xEA60), true, false},
        {usb("/dev/cu.usbserial-1", 0x0403, 0x6001), false, false},
        {usb("/dev/ttyX/dev/cu.x", 0x0403, 0x6001), false, false},  // "/dev/cu." anywhere
        {usb("/dev/tty", 0x0403, 0x6001), true, true},              // exactly 8 bytes
        {usb("/dev/tt", 0x0403, 0x6001), true, false},
        {usb("", 0x0403, 0x6001), true, false},
    };

    std::vector<SerialPortRecord> all;
    std::vector<std::string> usable, supported;
    // The expected lists are filled in table order, so each listing must keep enumeration order
    // and only drop rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.port_name);
        EXPECT_EQ(is_usable_serial_port(c.record), c.usable);
        all.push_back(c.record);
        if (c.usable) usable.push_back(c.record.port_name);
        if (c.supported) supported.push_back(c.record.port_name);
    }

    LogCapture log(4);
    EXPECT_EQ(names(list_usb_serial_ports(enumeration_of(all))), usable);
    EXPECT_EQ(names(available_port_names(enumeration_of(all))), supported);

    // The count is that of the first stage, though fewer ports come out of the second.
    EXPECT_TRUE(log.contains(log::Level::Debug,
                             "Found multiple USB ports: " + std::to_string(usable.size())));
    std::string listed;
    // Names are joined by newlines, with no leading or trailing one: usable ports a and b give
    // "a\nb" after the "usb ports:\n" header.
    for (const auto& n : usable) listed += (listed.empty() ? "" : "\n") + n;
    EXPECT_TRUE(log.contains(log::Level::Debug, "usb ports:\n" + listed));
}

TEST(SerialPortList, LogLinesForFewPortsAndAFailingEnumeration) {
    {
        SCOPED_TRACE("one USB port");
        LogCapture log(5);
        auto ports = available_port_names(enumeration_of({usb("/dev/ttyUSB0", 0x10C4, 0xEA60)}));
        EXPECT_EQ(names(ports), std::vector<std::string>{"/dev/ttyUSB0"});
        // With a single port the "Found multiple" count line is absent.
        EXPECT_EQ(count_starting(log, log::Level::Debug, "Found multiple USB ports"), 0u);
        EXPECT_TRUE(log.contains(log::Level::Debug, "usb ports:\n/dev/ttyUSB0"));
        // Each port is traced twice, as "port: ..." and as "Checking port: ...". Counting by
        // prefix keeps the two apart, since the second does not start with "port:".
        EXPECT_EQ(count_starting(log, log::Level::Trace, "port: SerialPortInfo"), 1u);
        EXPECT_EQ(count_starting(log, log::Level::Trace, "Checking port: SerialPortInfo"), 1u);
    }
    {
        SCOPED_TRACE("no ports at all");
        LogCapture log(4);
        EXPECT_TRUE(available_port_names(enumeration_of({})).empty());
        // Even with nothing found the header is logged, with nothing after its newline.
        EXPECT_TRUE(log.contains(log::Level::Debug, "usb ports:\n"));
    }
    {
        SCOPED_TRACE("enumeration fails");
        LogCapture log(4);
        PortEnumeration failing = [] {
            return Result<std::vector<SerialPortRecord>>(Error("udev went away"));
        };
        EXPECT_TRUE(available_port_names(failing).empty());
        // A failed enumeration gives an empty list and one Info line that embeds the error's debug
        // form. No Debug line follows, so the header is skipped too.
        EXPECT_EQ(log.messages(log::Level::Info),
                  std::vector<std::string>{"Error getting available ports: Error { kind: Unknown, "
                                           "description: \"udev went away\" }"});
        EXPECT_TRUE(log.messages(log::Level::Debug).empty());
    }
}

TEST(SerialPortList, DebugRendering) {
    SerialPortRecord cp = usb("/dev/ttyUSB0", 0x10C4, 0xEA60);
    cp.serial_number = "0001";
    cp.product = "CP2102 \"USB\"";
    // Ids render in decimal (0x10C4 as 4292, 0xEA60 as 60000). Set strings show as Some with inner
    // quotes escaped, and unset ones as None.
    EXPECT_EQ(debug_form(cp),
              "SerialPortInfo { port_name: \"/dev/ttyUSB0\", port_type: UsbPort(UsbPortInfo { "
              "vid: 4292, pid: 60000, serial_number: Some(\"0001\"), manufacturer: None, "
              "product: Some(\"CP2102 \\\"USB\\\"\") }) }");
    // Non-USB kinds render only their kind name, with no ids.
    EXPECT_EQ(debug_form(other("/dev/ttyS0", Kind::Pci)),
              "SerialPortInfo { port_name: \"/dev/ttyS0\", port_type: PciPort }");
    EXPECT_EQ(debug_form(other("/dev/rfcomm0", Kind::Bluetooth)),
              "SerialPortInfo { port_name: \"/dev/rfcomm0\", port_type: BluetoothPort }");
    EXPECT_EQ(debug_form(other("/dev/ttyAMA0", Kind::Unknown)),
              "SerialPortInfo { port_name: \"/dev/ttyAMA0\", port_type: Unknown }");
}

// The machine's own ports: whatever is there, the listing and its export return normally.
TEST(SerialPortList, SystemEnumerationAndExport) {
    auto ports = enumerate_system_serial_ports();
    // Enumeration may fail here, so only a successful list is checked, and every entry in it must
    // have a name.
    if (ports) {
        for (const auto& p : *ports) EXPECT_FALSE(p.port_name.empty());
    }
    list_available_ports();
}

}  // namespace
}  // namespace velmo
