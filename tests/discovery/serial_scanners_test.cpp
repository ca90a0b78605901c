// The serial scanners against simulated hands and protobuf stand-ins on ptys:
// the Modbus probe plan with its found-rate and found-ids rules, the early end
// without scan_all, busy and missing ports, device-information failures, and
// the protobuf scan's first-port-wins rule.
#include "discovery/serial_scanners.h"

#include <gtest/gtest.h>

#include "discovery/serial_probe_test_support.h"
#include "sim/protobuf_stand_in.h"
#include "sim/serial_sim.h"
#include "support/log_capture.h"
#include "transport/serial/serial_port.h"

namespace velmo::discovery {
namespace {

using testing::LogCapture;
using Level = log::Level;
using Names = std::vector<std::string>;

// Short waits; the SKU read of a silent id still costs its own 100 ms.
SerialScanOptions quick_options(Names ports = {}) {
    // Each listed name comes back as a USB record; the lambda copies `ports`, so the options
    // outlive the caller's vector, and with no names the scan sees an empty list, which the
    // no-port cases rely on.
    SerialScanOptions o;
    o.open_pause = std::chrono::milliseconds(5);
    // 500 ms leaves room for a normal device-information reply; DeviceInformationMustBeRead lowers
    // it to 150 ms so that a 400 ms delayed reply counts as late.
    o.device_info_limit = std::chrono::milliseconds(500);
    o.protobuf_timings = velmo::testing::quick_timings();
    o.list_ports = [ports] {
        std::vector<SerialPortRecord> records;
        for (const auto& p : ports) {
            SerialPortRecord r;
            r.port_name = p;
            r.kind = SerialPortKind::Usb;
            records.push_back(r);
        }
        return records;
    };
    return o;
}

// Every (rate, id) the Modbus scan asked, in order, as "Baud460800/0x7E";
// a row whose port did not open shows as "Baud460800/-".
Names attempts(const LogCapture& log) {
    Names out;
    std::string rate;
    for (const auto& r : log.records()) {
        const std::string& m = r.message;
        // A row header reads like "🔍 Trying Modbus on <port> at Baud460800...": the text after the
        // last " at ", less its three trailing dots, is the rate label; rfind keeps a port path
        // that itself contains " at " from cutting the label short.
        if (m.starts_with("🔍 Trying Modbus on ") && m.find(" at ") != std::string::npos) {
            rate = m.substr(m.rfind(" at ") + 4);
            rate.resize(rate.size() - 3);  // "..."
        } else if (m.starts_with("Probing Modbus ID ")) {
            // 18 is the length of "Probing Modbus ID ", and four characters take a two-digit hex
            // id such as "0x7E".
            out.push_back(rate + "/" + m.substr(18, 4));
        } else if (m.starts_with("Failed to open ")) {
            // The row header is logged before its failed open, so `rate` already holds that row's
            // rate here.
            out.push_back(rate + "/-");
        }
    }
    return out;
}

// Keeps the scanner's order, so the comparisons below check the order devices were found in as
// well as which ones.
std::vector<uint8_t> ids_of(const std::vector<DetectedDevice>& found) {
    std::vector<uint8_t> ids;
    for (const auto& d : found) ids.push_back(d.slave_id);
    return ids;
}

TEST(ModbusSerialScan, FirstHitFixesThePortsRate) {
    sim::SerialSim sim;
    // Only probes sent at 460800 reach the hands, so 0x7E answers on row 1 and 0x02 on row 3.
    sim.set_line_rate(460800);
    sim.add_hand(0x7E, sim::HandProfile::for_hardware_type(11));
    sim.add_hand(0x02, sim::HandProfile::for_hardware_type(3));
    LogCapture log;
    // A named port with scan_all set: the scan keeps going after the first hand and reports every
    // one found.
    auto found = scan_modbus_serial(sim.slave_path(), true, quick_options());

    // 0x7E on row 1, then 0x7F; row 2 (115200) skipped; 0x01 and 0x02 at 460800
    // on row 3; rows 4 and 5 (other rates) skipped.
    EXPECT_EQ(attempts(log),
              (Names{"Baud460800/0x7E", "Baud460800/0x7F", "Baud460800/0x01", "Baud460800/0x02"}));
    ASSERT_EQ(ids_of(found), (std::vector<uint8_t>{0x7E, 0x02}));
    const DetectedDevice& d = found[0];
    EXPECT_EQ(d.protocol, static_cast<uint8_t>(ProtocolType::Modbus));
    EXPECT_EQ(d.port_name, sim.slave_path());
    EXPECT_EQ(d.baudrate, 460800u);
    // A serial find has no separate data rate and reports 0.
    EXPECT_EQ(d.data_baudrate, 0u);
    EXPECT_EQ(d.hardware_type, HardwareType::Tavo2Touch);
    EXPECT_EQ(d.sku_type, sim.hand(0x7E).profile().sku_code);
    EXPECT_EQ(d.serial_number, sim.hand(0x7E).profile().serial_number);
    EXPECT_EQ(d.firmware_version, sim.hand(0x7E).profile().firmware_version);
    EXPECT_EQ(found[1].hardware_type, HardwareType::Tavo1Advanced);
    EXPECT_TRUE(log.contains(Level::Info, "✅ Found Modbus device: port=" + sim.slave_path() +
                                              ", ID=0x7E, baudrate=Baud460800, hw=Tavo2Touch"));
    // 126 is 0x7E written in decimal.
    EXPECT_TRUE(log.contains(Level::Debug, "Device exists at slave_id=126, getting full info..."));
    // Row headers, probes and finds all log under the same scanner target.
    for (const auto& r : log.records())
        if (r.message.starts_with("🔍 Trying Modbus") || r.message.starts_with("Probing Modbus") ||
            r.message.starts_with("✅ Found Modbus")) {
            EXPECT_EQ(r.target, "qz_velmo_sdk::velmo::device_scanner");
        }
    // Nothing stays open.
    EXPECT_TRUE(open_serial_port(sim.slave_path(), 460800).ok());
}

// Without scan_all the first hand ends the scan: the rest of its row and the
// ports later in the list are never asked. A busy port is tried once and left
// for the next.
TEST(ModbusSerialScan, FirstHandEndsTheScanAndBusyPortsAreLeft) {
    sim::SerialSim busy, first, later;
    busy.add_hand(0x7E);
    // `holder` keeps the busy pty open for the whole test, so the scanner's own open of that port
    // fails.
    auto holder = open_serial_port(busy.slave_path(), 115200);
    ASSERT_TRUE(holder.ok());
    first.set_line_rate(115200);
    first.add_hand(0x01);
    first.add_hand(0x02);
    later.add_hand(0x7E);

    LogCapture log;
    // No port named, so the three listed ports are scanned in list order, and scan_all is off.
    auto found = scan_modbus_serial(
        std::nullopt, false,
        quick_options({busy.slave_path(), first.slave_path(), later.slave_path()}));
    ASSERT_EQ(ids_of(found), (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(found[0].baudrate, 115200u);
    EXPECT_EQ(found[0].port_name, first.slave_path());
    // The busy port adds no probe; `first` runs at 115200, so its 460800 row asks 0x7E and 0x7F
    // unanswered, then its 115200 row finds 0x01 and the scan ends.
    EXPECT_EQ(attempts(log), (Names{"Baud460800/0x7E", "Baud460800/0x7F", "Baud115200/0x01"}));

    size_t busy_rows = 0, inaccessible = 0;
    for (const auto& m : log.messages(Level::Info))
        busy_rows += m.starts_with("🔍 Trying Modbus on " + busy.slave_path() + " at ");
    for (const auto& m : log.messages(Level::Debug))
        inaccessible +=
            m.starts_with("Port " + busy.slave_path() + " is completely inaccessible (") &&
            m.ends_with("). Skipping...");
    // One header line and one skip line: the busy port is not retried at the remaining rates.
    EXPECT_EQ(busy_rows, 1u);
    EXPECT_EQ(inaccessible, 1u);
    // None of these hands got a request: the busy port was never written, and the scan ended
    // before 0x02 on `first` and before `later` was reached.
    EXPECT_TRUE(busy.hand(0x7E).requests().empty());
    EXPECT_TRUE(later.hand(0x7E).requests().empty());
    EXPECT_TRUE(first.hand(0x02).requests().empty());
}

TEST(ModbusSerialScan, PortsThatCannotBeScanned) {
    {
        SCOPED_TRACE("a named port that does not exist: every row logs its failed open");
        LogCapture log;
        auto found = scan_modbus_serial("/dev/velmo-no-such-port", true, quick_options());
        EXPECT_TRUE(found.empty());
        // Without a device the five rows show the whole rate plan: 460800, 115200, 460800 again, 1
        // Mbps, 2 Mbps.
        EXPECT_EQ(attempts(log), (Names{"Baud460800/-", "Baud115200/-", "Baud460800/-",
                                        "Baud1Mbps/-", "Baud2Mbps/-"}));
        // The expected line takes its error text from open_serial_port on the same path, so the
        // system's wording is not written into the test.
        EXPECT_TRUE(log.contains(
            Level::Debug,
            "Failed to open /dev/velmo-no-such-port at Baud1Mbps: " +
                open_serial_port("/dev/velmo-no-such-port", 1000000).error().message() +
                ", skip this baudrate"));
    }
    {
        SCOPED_TRACE("no port named and none listed");
        LogCapture log;
        EXPECT_TRUE(scan_modbus_serial(std::nullopt, true, quick_options()).empty());
        EXPECT_TRUE(scan_protobuf_serial(std::nullopt, quick_options()).empty());
        EXPECT_TRUE(log.contains(Level::Debug, "No serial ports found"));
        EXPECT_TRUE(log.contains(Level::Debug, "No serial ports found for Protobuf detection"));
    }
}

// A hand that answers the SKU read but not the device-information read is
// not reported; late and refused replies have their own warnings.
TEST(ModbusSerialScan, DeviceInformationMustBeRead) {
    // Matches an input-register read (function 0x04) at the serial-number address, so only the
    // device-information step misbehaves and the SKU probe still answers.
    auto serial_number_read = [](const sim::RecordedRequest& r) {
        return r.function == 0x04 && r.address == sim::kSerialNumberInput;
    };
    struct Case {
        const char* what;
        sim::HandBehaviour behaviour;
        std::string warning;
    };
    // 400 ms is well past the 150 ms limit set below, so this reply counts as late.
    sim::HandBehaviour late;
    late.delay = std::chrono::milliseconds(400);
    late.delay_only = serial_number_read;
    sim::HandBehaviour refused;
    refused.fail_request = serial_number_read;
    for (const Case& c : {Case{"late", late, "Timeout getting device info for ID 0x7E"},
                          Case{"refused", refused, "Failed to get device info for ID 0x7E: "}}) {
        SCOPED_TRACE(c.what);
        sim::SerialSim sim;
        sim.set_line_rate(460800);
        sim.add_hand(0x7E).set_behaviour(c.behaviour);
        SerialScanOptions options = quick_options();
        options.device_info_limit = std::chrono::milliseconds(150);
        LogCapture log;
        // scan_all is off, yet the scan does not stop, because the hand is never reported.
        auto found = scan_modbus_serial(sim.slave_path(), false, options);
        EXPECT_TRUE(found.empty());
        size_t warned = 0;
        for (const auto& m : log.messages(Level::Warn)) warned += m.starts_with(c.warning);
        EXPECT_EQ(warned, 1u);
        EXPECT_TRUE(
            log.contains(Level::Debug, "Device exists at slave_id=126, getting full info..."));
        // Not found: the rate stays open, and the scan goes on to the other rows.
        EXPECT_EQ(attempts(log).size(), 10u);
    }
}

TEST(ProtobufSerialScan, FirstPortWithAStandInIsTheOnlyOneReported) {
    // Its probe fails, which yields the single "No Protobuf device" line counted below.
    sim::SerialSim modbus;  // answers no protobuf frame
    sim::ProtobufSim a, b;
    LogCapture log;
    // List order is modbus, a, b; the scan stops at a, so b is never opened.
    auto found = scan_protobuf_serial(std::nullopt,
                                      quick_options({modbus.slave_path(), a.path(), b.path()}));
    ASSERT_EQ(found.size(), 1u);
    const DetectedDevice& d = found[0];
    EXPECT_EQ(d.protocol, static_cast<uint8_t>(ProtocolType::Protobuf));
    EXPECT_EQ(d.port_name, a.path());
    EXPECT_EQ(d.slave_id, 10);
    EXPECT_EQ(d.baudrate, 115200u);
    EXPECT_EQ(d.data_baudrate, 0u);
    EXPECT_EQ(d.hardware_type, HardwareType::Tavo1Protobuf);
    // A protobuf find carries no SKU, serial number or firmware version.
    EXPECT_FALSE(d.sku_type || d.serial_number || d.firmware_version);
    // One probe frame reached a and none reached b, so the scan stopped once a answered.
    EXPECT_EQ(a.far_end().frames().size(), 1u);
    EXPECT_TRUE(b.far_end().frames().empty());
    EXPECT_TRUE(log.contains(Level::Info, "✅ Found Protobuf device: port=" + a.path() + ", ID=10"));
    size_t missed = 0;
    for (const auto& m : log.messages(Level::Debug))
        missed += m.starts_with("No Protobuf device on " + modbus.slave_path() + ": ");
    EXPECT_EQ(missed, 1u);
    Names tried;
    for (const auto& m : log.messages(Level::Info))
        if (m.starts_with("🔍 Trying Protobuf on ")) tried.push_back(m);
    // Only two ports were tried; b has no header line.
    EXPECT_EQ(tried, (Names{"🔍 Trying Protobuf on " + modbus.slave_path() + "...",
                            "🔍 Trying Protobuf on " + a.path() + "..."}));
}

}  // namespace
}  // namespace velmo::discovery
