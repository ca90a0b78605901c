// The auto-detect dispatcher against fake scanners and listings: which
// scanners run for a request, in which order, with which arguments, when the
// run stops, what it returns, and the outcome lines.
#include <gtest/gtest.h>

#include <set>

#include "discovery/auto_detect.h"
#include "support/log_capture.h"

namespace velmo::discovery {
namespace {

using testing::LogCapture;
using Level = log::Level;
using Names = std::vector<std::string>;

// What the host has plugged in, as the three listings report it.
struct Host {
    // Adds a USB port with vendor 0x3562, which the dispatcher counts as a ZQWL adapter and never
    // as a serial port.
    bool zqwl = false;
    // Adds a USB port with another vendor; only this sets has_serial, which the Modbus and
    // protobuf steps need.
    bool serial = false;
    // Adds can0 in the up state, so an up interface exists beside the down can1.
    bool socketcan = false;
    // One default adapter record is enough to make the USB CAN FD adapter count as present.
    bool morvane = false;
    // Makes the serial listing fail, which clears every availability flag and stops every scan,
    // whatever the other flags say.
    bool enumeration_fails = false;
};

// Every transport present with enumeration working; enumeration_fails keeps its default false.
constexpr Host kEverything{true, true, true, true};

SerialPortRecord port_record(std::string name, SerialPortKind kind, uint16_t vendor = 0) {
    SerialPortRecord r;
    r.port_name = std::move(name);
    r.kind = kind;
    r.vendor_id = vendor;
    return r;
}

// Eight fake scanners: each records its call and, when it is one of
// `finders`, reports one hand whose port name is the scanner's name.
struct FakeScanners {
    std::set<std::string> finders;
    // One entry per call in call order, so a test checks both which steps ran and in what order.
    Names calls;
    Names arguments;  // "name port=... all=..." per call

    std::vector<DetectedDevice> answer(const std::string& name,
                                       const std::optional<std::string>& port,
                                       std::optional<bool> scan_all) {
        calls.push_back(name);
        // A dash marks an argument the scanner never receives: adapter scanners get no port and
        // the protobuf scanner gets no scan_all, so a missing argument is told apart from false.
        arguments.push_back(name + " port=" + port.value_or("-") +
                            " all=" + (scan_all ? (*scan_all ? "1" : "0") : "-"));
        if (!finders.contains(name)) return {};
        DetectedDevice d;
        // The record's port name is the scanner's own name, so ports_of turns a result into the
        // list of steps that found hands.
        d.port_name = name;
        return {d};
    }

    DiscoveryBackends backends(const Host& host) {
        DiscoveryBackends b;
        // The lambdas capture this, so the FakeScanners must outlive the returned backends; each
        // test keeps both in one scope.
        auto port_scanner = [this](std::string name) -> PortScanner {
            return [this, name](const std::optional<std::string>& port, bool all) {
                return answer(name, port, all);
            };
        };
        // Adapter scanners take only scan_all, so answer records port=- for them.
        auto adapter_scanner = [this](std::string name) -> AdapterScanner {
            return [this, name](bool all) { return answer(name, std::nullopt, all); };
        };
        b.socketcan_canfd = port_scanner("socketcan_canfd");
        b.socketcan_can = port_scanner("socketcan_can");
        b.morvane_canfd = adapter_scanner("morvane_canfd");
        b.morvane_can = adapter_scanner("morvane_can");
        b.zqwl_canfd = port_scanner("zqwl_canfd");
        b.zqwl_can = port_scanner("zqwl_can");
        b.modbus_serial = port_scanner("modbus_serial");
        b.protobuf_serial = [this](const std::optional<std::string>& port) {
            return answer("protobuf_serial", port, std::nullopt);
        };
        b.serial_ports = [host]() -> Result<std::vector<SerialPortRecord>> {
            if (host.enumeration_fails) return Error("udev: no enumeration");
            std::vector<SerialPortRecord> ports;
            // A built-in port never counts, whatever it is called.
            ports.push_back(port_record("/dev/ttyS0", SerialPortKind::Pci));
            if (host.zqwl)
                ports.push_back(port_record("/dev/ttyACM0", SerialPortKind::Usb, 0x3562));
            if (host.serial)
                ports.push_back(port_record("/dev/ttyUSB0", SerialPortKind::Usb, 0x10C4));
            return ports;
        };
        b.socketcan_interfaces = [host]() -> Result<std::vector<SocketCanInterface>> {
            std::vector<SocketCanInterface> ifaces{{"can1", true, false}};  // down: never counts
            if (host.socketcan) ifaces.push_back({"can0", true, true});
            return ifaces;
        };
        b.morvane_adapters = [host]() -> Result<std::vector<MorvaneDeviceInfo>> {
            if (!host.morvane) return std::vector<MorvaneDeviceInfo>{};
            return std::vector<MorvaneDeviceInfo>{MorvaneDeviceInfo{}};
        };
        return b;
    }
};

// Result order is kept, so comparing these names checks the dispatcher's concatenation order.
Names ports_of(const std::vector<DetectedDevice>& found) {
    Names out;
    for (const auto& d : found) out.push_back(d.port_name);
    return out;
}

// The full Auto order: SocketCAN, the USB CAN FD adapter, ZQWL, each CAN FD before CAN 2.0, then
// Modbus and protobuf over serial.
const Names kAllAuto{"socketcan_canfd", "socketcan_can", "morvane_canfd", "morvane_can",
                     "zqwl_canfd",      "zqwl_can",      "modbus_serial", "protobuf_serial"};

// From the rows: Auto runs a step only when its transport is present, and without scan_all the
// first step with hands ends the run. With scan_all every step runs and results keep step order.
// Code 2 runs the CAN 2.0 chain and 3 the CAN FD chain regardless of availability, stopping at the
// first kind with hands even with scan_all. Codes 1 and 5 run one scanner each; 0, 4 and 9 run
// none.
TEST(AutoDetectDispatch, ScannersRunAndResultOrder) {
    struct Case {
        const char* what;
        Host host;
        std::set<std::string> finders;
        bool scan_all;
        std::optional<uint8_t> protocol;
        Names calls;
        Names result;
    };
    const std::vector<Case> cases = {
        {"Auto, nothing plugged in", {}, {}, true, std::nullopt, {}, {}},
        {"Auto, nobody answers", kEverything, {}, false, std::nullopt, kAllAuto, {}},
        {"Auto, a SocketCAN FD hand ends the run at step 1",
         kEverything,
         {"socketcan_canfd", "modbus_serial"},
         false,
         std::nullopt,
         {"socketcan_canfd"},
         {"socketcan_canfd"}},
        {"Auto with scan_all: every step's hands in step order, protobuf last",
         kEverything,
         {"protobuf_serial", "zqwl_can", "socketcan_canfd", "morvane_can", "modbus_serial"},
         true,
         std::nullopt,
         kAllAuto,
         {"socketcan_canfd", "morvane_can", "zqwl_can", "modbus_serial", "protobuf_serial"}},
        {"Auto, only a ZQWL adapter: steps 5 and 6, not the serial scans",
         {.zqwl = true},
         {},
         false,
         std::nullopt,
         {"zqwl_canfd", "zqwl_can"},
         {}},
        {"Auto, only the USB CAN FD adapter",
         {.morvane = true},
         {"morvane_can"},
         true,
         std::nullopt,
         {"morvane_canfd", "morvane_can"},
         {"morvane_can"}},
        {"Auto, a Modbus hand stops before the protobuf step",
         {.serial = true, .socketcan = true},
         {"modbus_serial", "protobuf_serial"},
         false,
         std::nullopt,
         {"socketcan_canfd", "socketcan_can", "modbus_serial"},
         {"modbus_serial"}},
        {"Auto, serial only, the protobuf step is the last",
         {.serial = true},
         {"protobuf_serial"},
         false,
         std::nullopt,
         {"modbus_serial", "protobuf_serial"},
         {"protobuf_serial"}},
        {"Auto, a failed serial enumeration scans nothing",
         {true, true, true, true, true},
         {"socketcan_canfd"},
         true,
         std::nullopt,
         {},
         {}},
        {"Can: the first adapter kind with hands wins, even with scan_all",
         kEverything,
         {"socketcan_can", "zqwl_can", "socketcan_canfd"},
         true,
         2,
         {"socketcan_can"},
         {"socketcan_can"}},
        {"Can: the chain ignores availability",
         {},
         {},
         false,
         2,
         {"socketcan_can", "morvane_can", "zqwl_can"},
         {}},
        {"CanFd: ZQWL after two empty kinds",
         {},
         {"zqwl_canfd", "zqwl_can"},
         false,
         3,
         {"socketcan_canfd", "morvane_canfd", "zqwl_canfd"},
         {"zqwl_canfd"}},
        {"Modbus", kEverything, {"modbus_serial"}, false, 1, {"modbus_serial"}, {"modbus_serial"}},
        {"Protobuf",
         kEverything,
         {"protobuf_serial"},
         true,
         5,
         {"protobuf_serial"},
         {"protobuf_serial"}},
        {"EtherCAT has no scanner", kEverything, {}, true, 4, {}, {}},
        {"a code that names no protocol", kEverything, {}, true, 9, {}, {}},
        {"Auto named explicitly takes the unsupported path", kEverything, {}, true, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeScanners fakes;
        fakes.finders = c.finders;
        auto found = auto_detect(c.scan_all, std::nullopt, c.protocol, fakes.backends(c.host));
        // Checking calls as well as results proves that skipped steps were never invoked, not
        // merely that they found nothing.
        EXPECT_EQ(fakes.calls, c.calls);
        EXPECT_EQ(ports_of(found), c.result);
    }
}

// Each case uses an empty host and no finders, so every run ends with the no-devices warning; the
// second part checks the success lines.
TEST(AutoDetectDispatch, OutcomeLines) {
    struct Case {
        std::optional<uint8_t> protocol;
        const char* shown;
        const char* unsupported;  // nullptr: no warning; a code above 5 shows its number
    };
    // Code 1 draws no unsupported warning even though its one scan finds nothing, while Auto named
    // as 0 is treated as unsupported, unlike an absent protocol.
    for (const Case& c :
         {Case{std::nullopt, "None", nullptr}, Case{1, "Some(Modbus)", nullptr},
          Case{4, "Some(EtherCAT)", "Some(EtherCAT)"},
          Case{9, "Some(Unknown(9))", "Some(Unknown(9))"}, Case{0, "Some(Auto)", "Some(Auto)"}}) {
        SCOPED_TRACE(c.shown);
        FakeScanners fakes;
        LogCapture log;
        auto found = auto_detect(false, "/dev/ttyUSB3", c.protocol, fakes.backends({}));
        EXPECT_TRUE(found.empty());
        EXPECT_TRUE(
            log.contains(Level::Info, std::string("🔍 Auto-detect: scan_all=false, "
                                                  "port=Some(\"/dev/ttyUSB3\"), protocol=") +
                                          c.shown));
        if (c.unsupported)
            EXPECT_TRUE(log.contains(Level::Warn, std::string("Unsupported protocol for "
                                                              "auto-detect: ") +
                                                      c.unsupported));
        else
            for (const auto& m : log.messages(Level::Warn))
                EXPECT_FALSE(m.starts_with("Unsupported protocol")) << m;
        // The no-devices line comes last, after any unsupported-protocol warning.
        EXPECT_EQ(log.messages(Level::Warn).back(), "❌ Auto-detect: No devices found");
        // Every line of the run, the opening line included, goes out under the device_scanner
        // target.
        for (const auto& r : log.records())
            EXPECT_EQ(r.target, "qz_velmo_sdk::velmo::device_scanner");
    }

    FakeScanners fakes;
    fakes.finders = {"socketcan_can", "modbus_serial"};
    LogCapture log;
    // With everything present and scan_all, all eight steps run; the finders give one hand from
    // socketcan_can and one from modbus_serial.
    auto found = auto_detect(true, std::nullopt, std::nullopt, fakes.backends(kEverything));
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(
        log.contains(Level::Info, "🔍 Auto-detect: scan_all=true, port=None, protocol=None"));
    EXPECT_EQ(log.messages(Level::Info).back(), "✅ Auto-detect: Found 2 device(s)");
    // Availability lines come as SocketCAN, Morvane, Serial, ZQWL, an order unlike that of the
    // flags in the debug line below.
    Names availability;
    for (const auto& m : log.messages(Level::Info))
        if (m.ends_with(" is available")) availability.push_back(m);
    EXPECT_EQ(availability, (Names{"SocketCAN is available", "Morvane is available",
                                   "Serial is available", "ZQWL is available"}));
    EXPECT_TRUE(log.contains(
        Level::Debug,
        "Port check: has_zqwl=true, has_serial=true, has_socketcan=true, has_morvane=true"));
}

// The port reaches every step that takes one, serial scanners included; the
// adapter scanners of the USB CAN FD adapter take none. scan_all goes to all
// but the protobuf scan.
TEST(AutoDetectDispatch, PortAndScanAllReachEveryStepThatTakesThem) {
    // With a port and scan_all under Auto, all eight steps run and none finds anything.
    FakeScanners fakes;
    auto found = auto_detect(true, "can7", std::nullopt, fakes.backends(kEverything));
    EXPECT_TRUE(found.empty());
    // can7 reaches the serial scanners too: the dispatcher does not filter the port by transport.
    EXPECT_EQ(fakes.arguments,
              (Names{"socketcan_canfd port=can7 all=1", "socketcan_can port=can7 all=1",
                     "morvane_canfd port=- all=1", "morvane_can port=- all=1",
                     "zqwl_canfd port=can7 all=1", "zqwl_can port=can7 all=1",
                     "modbus_serial port=can7 all=1", "protobuf_serial port=can7 all=-"}));

    FakeScanners chain;
    // Code 3 with an empty host still runs the whole CAN FD chain, and a false scan_all reaches
    // each scanner as all=0.
    auto none = auto_detect(false, "/dev/ttyACM2", 3, chain.backends({}));
    EXPECT_EQ(chain.arguments,
              (Names{"socketcan_canfd port=/dev/ttyACM2 all=0", "morvane_canfd port=- all=0",
                     "zqwl_canfd port=/dev/ttyACM2 all=0"}));
}

// Each row shows which listing entry raises which flag, and that probing runs no scanner.
TEST(AutoDetectDispatch, TransportAvailability) {
    struct Case {
        const char* what;
        Host host;
        TransportAvailability flags;
    };
    for (const Case& c : {
             Case{"nothing (a built-in port and a CAN interface that is down)", {}, {}},
             Case{"ZQWL vendor id is no serial port", {.zqwl = true}, {.has_zqwl = true}},
             Case{"another USB vendor", {.serial = true}, {.has_serial = true}},
             Case{"an interface up", {.socketcan = true}, {.has_socketcan = true}},
             Case{"one USB CAN FD adapter", {.morvane = true}, {.has_morvane = true}},
             Case{"everything", kEverything, {true, true, true, true}},
             Case{"failed enumeration hides everything", {true, true, true, true, true}, {}},
         }) {
        SCOPED_TRACE(c.what);
        FakeScanners fakes;
        LogCapture log;
        EXPECT_EQ(check_available_transports(fakes.backends(c.host)), c.flags);
        // The probe sends nothing: no scanner runs.
        EXPECT_TRUE(fakes.calls.empty());
        // A failed enumeration returns before the line.
        size_t lines = 0;
        // Adding each bool counts the matching lines, so a repeated summary line would show as 2.
        for (const auto& m : log.messages(Level::Debug)) lines += m.starts_with("Port check: ");
        EXPECT_EQ(lines, c.host.enumeration_fails ? 0u : 1u);
    }
    // Failed CAN listings leave only their own flags false.
    FakeScanners fakes;
    // Starting from kEverything and swapping only the two CAN listings shows that their failure
    // stays local, unlike a serial enumeration failure, which clears every flag.
    auto b = fakes.backends(kEverything);
    b.socketcan_interfaces = []() -> Result<std::vector<SocketCanInterface>> {
        return Error("netlink: refused");
    };
    b.morvane_adapters = []() -> Result<std::vector<MorvaneDeviceInfo>> {
        return Error("libusb: no access");
    };
    // ZQWL and serial stay true from the working serial listing; SocketCAN and the USB adapter go
    // false.
    EXPECT_EQ(check_available_transports(b), (TransportAvailability{true, true, false, false}));
}

}  // namespace
}  // namespace velmo::discovery
