// The scan routine of the CAN adapter scanners, driven through each real
// descriptor with the adapter operations replaced by a test adapter: its
// channels open onto a simulated bus whose hands answer only on one channel
// at one data rate. What is opened and closed, in which order, what is found
// and recorded, and what is logged.
#include "discovery/can_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "support/log_capture.h"
#include "transport/can/can_registry.h"

namespace velmo::discovery {
namespace {

using testing::LogCapture;
using Level = log::Level;
// Only records with this target are kept by scan_lines; the sweep's records share it and are then
// dropped by their text.
constexpr const char* kScanner = "qz_velmo_sdk::velmo::device_scanner";
// Data rates the scanners try. k4M occurs only in the ZQWL CAN FD sequence (5, 4, 2, 1 Mbit/s);
// the USB adapter sequence skips it (5, 2, 1 Mbit/s). k1M is also the CAN 2.0 rate and the nominal
// rate a CAN FD device is recorded with.
constexpr uint32_t k5M = 5'000'000, k4M = 4'000'000, k2M = 2'000'000, k1M = 1'000'000;

// The adapter of a test: every call is written down; an opening registers the
// bus with the hands when channel and data rate are theirs, else a bus
// without hands, as the CAN back end.
class TestAdapter {
  public:
    // One adapter by default. Its bus 1 and device 4 show up in the USB adapter's log as "Bus 001
    // Device 004". Descriptors that open by listed name open "adapter-a".
    std::vector<CanScanAdapter> listed{{.name = "adapter-a", .bus_number = 1, .device_address = 4}};
    // When set, the listing returns this error instead of the adapters, so the scan never reaches
    // an opening.
    std::optional<Error> list_error;
    // What the channel-count call returns. An error here makes the scan fall back to channel 0
    // alone.
    Result<uint8_t> channels = uint8_t{1};
    // The hands answer only on this channel and at hand_rate. Any other pair is given a bus
    // without hands.
    uint8_t hand_channel = 0;
    uint32_t hand_rate = k5M;
    // Pairs of channel and rate whose opening returns an error. No bus is registered for them.
    std::set<std::pair<uint8_t, uint32_t>> refused;  // openings that fail
    // Every adapter call in order: "list", "count", "open <name> <channel> <rate>" and "close".
    // The tests compare this sequence whole or filtered.
    std::vector<std::string> calls;
    // Each kind of bus has a twin without hands. Both buses of the matching kind are never
    // registered at once, because each opening replaces the one before.
    sim::CanFdSim canfd_hands, canfd_empty;
    sim::Can20Sim can20_hands, can20_empty;

    // Returns the descriptor with its adapter operations replaced, keeping its other fields. The
    // lambdas capture this, so the TestAdapter must outlive every scan run on the result.
    CanScanDescriptor with(CanScanDescriptor d) {
        const bool canfd = d.canfd;
        d.ops.list = [this]() -> Result<std::vector<CanScanAdapter>> {
            calls.push_back("list");
            if (list_error) return *list_error;
            return listed;
        };
        // Only a descriptor that already has a channel-count operation gets one. The ZQWL and
        // SocketCAN descriptors are expected never to log "count".
        if (d.ops.channel_count)
            d.ops.channel_count = [this] {
                calls.push_back("count");
                return channels;
            };
        // The third argument is recorded nowhere and plays no part in choosing the bus.
        d.ops.open = [this, canfd](const std::string& name, uint8_t channel, uint32_t,
                                   uint32_t rate) -> Status {
            calls.push_back(fmt::format("open {} {} {}", name, channel, rate));
            // A refused opening returns before any bus is registered. open_ keeps whatever the
            // previous close left, which is null after a close.
            if (refused.contains({channel, rate})) return Error("refused");
            // Both must match. With hand_channel 1 and hand_rate 2 Mbit/s, opening channel 1 at 5
            // Mbit/s gets the empty bus.
            const bool hands = channel == hand_channel && rate == hand_rate;
            // The casts give both arms of each conditional the common base reference type, since
            // the two simulators are distinct classes.
            sim::HostCanBridge& bus =
                canfd ? (hands ? static_cast<sim::HostCanBridge&>(canfd_hands) : canfd_empty)
                      : (hands ? static_cast<sim::HostCanBridge&>(can20_hands) : can20_empty);
            // Registers the chosen bus as the CAN back end, so every probe of the sweep after this
            // opening talks to it.
            bus.register_backend("scan-test");
            open_ = &bus;
            return {};
        };
        // Recorded even when nothing is open. Several descriptors close before their first
        // opening, and the uninstall is then skipped.
        d.ops.close = [this] {
            calls.push_back("close");
            if (open_ != nullptr) open_->uninstall();
            open_ = nullptr;
        };
        return d;
    }

  private:
    // The bus of the latest successful opening, or null once it has been closed.
    sim::HostCanBridge* open_ = nullptr;
};

// The scanner's own lines, without the sweeps' (tested on their own).
std::vector<std::string> scan_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    // Keeps the records in the order they were logged.
    for (const auto& r : logs.records()) {
        // Drops the sweep's own lines by text they all contain, and keeps the scanner's
        // per-adapter, per-channel and per-rate lines.
        if (r.target != kScanner || r.message.find("扫描") != std::string::npos ||
            r.message.find("设备 ID") != std::string::npos ||
            r.message.find("未找到任何") != std::string::npos)
            continue;
        // Any level other than Info, Warn or Debug is marked "? ", so an unexpected level makes
        // the comparison fail visibly.
        out.push_back(std::string(r.level == Level::Info    ? "I "
                                  : r.level == Level::Warn  ? "W "
                                  : r.level == Level::Debug ? "D "
                                                            : "? ") +
                      r.message);
    }
    return out;
}

std::vector<std::string> opens_and_closes(std::vector<std::string> calls) {
    // Keeps only opens and closes, in their order. The listing and channel count differ between
    // descriptors and are checked elsewhere.
    std::erase_if(calls, [](const std::string& c) { return c == "list" || c == "count"; });
    return calls;
}

TEST(CanScan, TwoChannelAdapterWithAHandOnChannelOneAtTwoMegabit) {
    // Runs both modes. Up to the first hit the calls and lines are the same, and scan_all only
    // appends what follows.
    for (bool scan_all : {false, true}) {
        SCOPED_TRACE(scan_all ? "scan_all" : "first hand ends the scan");
        TestAdapter a;
        a.channels = uint8_t{3};
        a.hand_channel = 1;
        a.hand_rate = k2M;
        // The hand's profile sets what the device-information reads return. The detected hardware
        // type, serial number and firmware are checked against it below.
        a.canfd_hands.add_hand(0x7E, sim::HandProfile::for_hardware_type(10));
        LogCapture logs;
        // The port argument is expected to play no part for this descriptor: the openings name
        // "morvane:<channel>" regardless.
        auto found = run_can_scan(a.with(morvane_canfd_descriptor()), "ignored", scan_all);

        ASSERT_EQ(found.size(), 1u);
        const DetectedDevice& d = found[0];
        EXPECT_EQ(d.protocol, static_cast<uint8_t>(ProtocolType::CanFd));
        EXPECT_EQ(d.port_name, "morvane:1");
        EXPECT_EQ(d.slave_id, 0x7E);
        // The nominal rate stays at 1 Mbit/s. Only the data rate is the one that was swept and
        // found.
        EXPECT_EQ(d.baudrate, k1M);
        EXPECT_EQ(d.data_baudrate, k2M);
        EXPECT_EQ(d.hardware_type, HardwareType::Tavo2Basic);
        EXPECT_EQ(d.serial_number, sim::HandProfile::for_hardware_type(10).serial_number);
        EXPECT_TRUE(d.firmware_version.has_value());
        EXPECT_EQ(d.sku_type, 1);

        // Trace of the calls: list and count first, then a close before any opening. Channel 0
        // opens and closes at 5, 2 and 1 Mbit/s, then gets one more close at the channel's end.
        // Channel 1 gets 5 Mbit/s (empty bus) and 2 Mbit/s (hands). Without scan_all the scan ends
        // with that last close.
        std::vector<std::string> calls{"list",
                                       "count",
                                       "close",
                                       "open morvane:0 0 5000000",
                                       "close",
                                       "open morvane:0 0 2000000",
                                       "close",
                                       "open morvane:0 0 1000000",
                                       "close",
                                       "close",
                                       "open morvane:1 1 5000000",
                                       "close",
                                       "open morvane:1 1 2000000",
                                       "close"};
        std::vector<std::string> lines{
            "I 🔍 Trying Morvane CANFD on Bus 001 Device 004...",
            "I 🔍 Scanning Morvane CANFD channel 0...",
            "I 🔍 Trying Morvane CANFD channel=0 data baudrate: 5000000 bps...",
            "I 🔍 Trying Morvane CANFD channel=0 data baudrate: 2000000 bps...",
            "I 🔍 Trying Morvane CANFD channel=0 data baudrate: 1000000 bps...",
            "I 🔍 Scanning Morvane CANFD channel 1...",
            "I 🔍 Trying Morvane CANFD channel=1 data baudrate: 5000000 bps...",
            "I 🔍 Trying Morvane CANFD channel=1 data baudrate: 2000000 bps...",
            "I ✅ Found Morvane CANFD device: channel=1 ID=0x7E at data_baud=2000000 bps"};
        // With scan_all, the channel that connected gets no extra channel-end close. Channel 2 is
        // swept at all three rates, like channel 0.
        if (scan_all) {
            // 0x7F is tried too, 1 Mbit/s is not, and the third channel is scanned.
            lines.push_back("I ✅ Morvane CANFD channel=1 connected at data baudrate: 2000000 bps");
            for (const char* s :
                 {"I 🔍 Scanning Morvane CANFD channel 2...",
                  "I 🔍 Trying Morvane CANFD channel=2 data baudrate: 5000000 bps...",
                  "I 🔍 Trying Morvane CANFD channel=2 data baudrate: 2000000 bps...",
                  "I 🔍 Trying Morvane CANFD channel=2 data baudrate: 1000000 bps..."})
                lines.push_back(s);
            for (const char* c : {"open morvane:2 2 5000000", "close", "open morvane:2 2 2000000",
                                  "close", "open morvane:2 2 1000000", "close", "close"})
                calls.push_back(c);
        }
        EXPECT_EQ(a.calls, calls);
        EXPECT_EQ(scan_lines(logs), lines);
        // The slave sits in the bits from 16 up of each frame's identifier. Duplicates are
        // dropped, so each probed slave appears once, in first-seen order.
        std::vector<uint8_t> probed;  // slaves addressed at 2 Mbit/s, in order
        for (const auto& f : a.canfd_hands.sent())
            if (std::find(probed.begin(), probed.end(), f.can_id >> 16) == probed.end())
                probed.push_back(static_cast<uint8_t>(f.can_id >> 16));
        EXPECT_EQ(probed,
                  (scan_all ? std::vector<uint8_t>{0x7E, 0x7F} : std::vector<uint8_t>{0x7E}));
        // Each opening registered "scan-test". The owner tag being back at "external" shows that
        // the final close took the last registration down.
        EXPECT_EQ(can_owner_tag(), "external");
    }
}

// What each member opens and closes when nothing answers, and when every
// opening fails: the close rules of each descriptor.
TEST(CanScan, OpeningsAndClosesOfEveryMember) {
    // One row per descriptor and outcome. refuse_all makes every opening on channel 0 fail.
    struct Case {
        const char* name;
        std::function<CanScanDescriptor()> descriptor;
        bool refuse_all;
        std::vector<std::string> calls;  // opens and closes
        std::vector<std::string> lines;  // warn and debug lines
    };
    const std::string zfd_fail = "W Failed to initialize CANFD at {} bps: refused";
    const Case cases[] = {
        {"ZQWL CAN FD, nothing answers",
         [] { return zqwl_canfd_descriptor(); },
         false,
         {"open adapter-a 0 5000000", "close", "open adapter-a 0 4000000", "close",
          "open adapter-a 0 2000000", "close", "open adapter-a 0 1000000", "close", "close"},
         {"D No CANFD device found at any data baudrate"}},
        {"ZQWL CAN FD, every opening fails",
         [] { return zqwl_canfd_descriptor(); },
         true,
         {"open adapter-a 0 5000000", "open adapter-a 0 4000000", "open adapter-a 0 2000000",
          "open adapter-a 0 1000000", "close"},
         {"W Failed to initialize CANFD at 5000000 bps: refused",
          "W Failed to initialize CANFD at 4000000 bps: refused",
          "W Failed to initialize CANFD at 2000000 bps: refused",
          "W Failed to initialize CANFD at 1000000 bps: refused",
          "D No CANFD device found at any data baudrate"}},
        {"ZQWL CAN 2.0, nothing answers",
         [] { return zqwl_can_descriptor(); },
         false,
         {"open adapter-a 0 1000000", "close"},
         {}},
        {"ZQWL CAN 2.0, the opening fails: nothing is closed",
         [] { return zqwl_can_descriptor(); },
         true,
         {"open adapter-a 0 1000000"},
         {"W Failed to initialize CAN: refused"}},
        {"USB adapter CAN FD, nothing answers",
         [] { return morvane_canfd_descriptor(); },
         false,
         {"close", "open morvane:0 0 5000000", "close", "open morvane:0 0 2000000", "close",
          "open morvane:0 0 1000000", "close", "close"},
         {"D No Morvane CANFD device found on any channel at any data baudrate"}},
        {"USB adapter CAN FD, every opening fails",
         [] { return morvane_canfd_descriptor(); },
         true,
         {"close", "open morvane:0 0 5000000", "open morvane:0 0 2000000",
          "open morvane:0 0 1000000", "close"},
         {"W Failed to initialize Morvane CANFD channel=0 at 5000000 bps: refused",
          "W Failed to initialize Morvane CANFD channel=0 at 2000000 bps: refused",
          "W Failed to initialize Morvane CANFD channel=0 at 1000000 bps: refused",
          "D No Morvane CANFD device found on any channel at any data baudrate"}},
        {"USB adapter CAN 2.0, nothing answers",
         [] { return morvane_can_descriptor(); },
         false,
         {"close", "open morvane:0 0 1000000", "close"},
         {}},
        {"USB adapter CAN 2.0, the opening fails",
         [] { return morvane_can_descriptor(); },
         true,
         {"close", "open morvane:0 0 1000000", "close"},
         {"W Failed to initialize Morvane CAN channel 0: refused"}},
        {"SocketCAN CAN FD, nothing answers",
         [] { return socketcan_canfd_descriptor(); },
         false,
         {"open adapter-a 0 5000000", "close"},
         {}},
        {"SocketCAN CAN FD, the opening fails: no close",
         [] { return socketcan_canfd_descriptor(); },
         true,
         {"open adapter-a 0 5000000"},
         {"W Failed to initialize SocketCAN CANFD on adapter-a: refused"}},
        {"SocketCAN CAN 2.0, nothing answers",
         [] { return socketcan_can_descriptor(); },
         false,
         {"open adapter-a 0 1000000", "close"},
         {}},
        {"SocketCAN CAN 2.0, the opening fails: no close",
         [] { return socketcan_can_descriptor(); },
         true,
         {"open adapter-a 0 1000000"},
         {"W Failed to initialize SocketCAN CAN on adapter-a: refused"}},
    };
    // A fresh TestAdapter per row, so calls and buses never carry over between rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAdapter a;
        // Covers every rate any descriptor tries on channel 0, the only channel here since
        // channels defaults to 1.
        if (c.refuse_all)
            for (uint32_t rate : {k5M, k4M, k2M, k1M}) a.refused.insert({0, rate});
        LogCapture logs;
        // The hands bus is registered at channel 0 and 5 Mbit/s but has no hands, so every row
        // finds nothing.
        EXPECT_TRUE(run_can_scan(a.with(c.descriptor()), std::nullopt, true).empty());
        EXPECT_EQ(opens_and_closes(a.calls), c.calls);
        std::vector<std::string> lines;
        // Info lines vary with each descriptor's wording and are left out. Only warnings and debug
        // lines are compared.
        for (const std::string& l : scan_lines(logs))
            if (l[0] != 'I') lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(can_owner_tag(), "external");
    }
}

// The hands answer at the first rate tried. Both modes then stop trying further rates, and
// scan_all only adds the second hand on the same opening.
TEST(CanScan, ZqwlCanFdLogsTheConnectedLineAndStopsTheRatesWithOrWithoutScanAll) {
    for (bool scan_all : {false, true}) {
        SCOPED_TRACE(scan_all);
        TestAdapter a;
        a.hand_rate = k5M;
        a.canfd_hands.add_hand(0x7E);
        a.canfd_hands.add_hand(0x7F);
        LogCapture logs;
        auto found = run_can_scan(a.with(zqwl_canfd_descriptor()), std::nullopt, scan_all);
        // The hands are probed 0x7E first, so found[0] is 0x7E in both modes.
        ASSERT_EQ(found.size(), scan_all ? 2u : 1u);
        EXPECT_EQ(found[0].slave_id, 0x7E);
        EXPECT_EQ(found[0].data_baudrate, k5M);
        EXPECT_EQ(found[0].port_name, "adapter-a");
        EXPECT_EQ(opens_and_closes(a.calls),
                  (std::vector<std::string>{"open adapter-a 0 5000000", "close"}));
        std::vector<std::string> lines{"I 🔍 Trying CANFD on adapter-a...",
                                       "I 🔍 Trying CANFD data baudrate: 5000000 bps...",
                                       "I ✅ Found CANFD device: ID=0x7E at data_baud=5000000 bps"};
        if (scan_all) lines.push_back("I ✅ Found CANFD device: ID=0x7F at data_baud=5000000 bps");
        lines.push_back("I ✅ CANFD connected at data baudrate: 5000000 bps");
        EXPECT_EQ(scan_lines(logs), lines);
    }
}

// Both hands are reached on one CAN 2.0 opening. Without scan_all the sweep stops at id 1, the
// first in its default list.
TEST(CanScan, TwoHandsOnOneCan20Adapter) {
    for (bool scan_all : {false, true}) {
        SCOPED_TRACE(scan_all);
        TestAdapter a;
        a.hand_rate = k1M;
        a.can20_hands.add_hand(1);
        a.can20_hands.add_hand(2);
        LogCapture logs;
        auto found = run_can_scan(a.with(zqwl_can_descriptor()), std::nullopt, scan_all);
        std::vector<uint8_t> ids;
        for (const auto& d : found) {
            ids.push_back(d.slave_id);
            EXPECT_EQ(d.protocol, static_cast<uint8_t>(ProtocolType::Can));
            EXPECT_EQ(d.baudrate, k1M);
            EXPECT_EQ(d.data_baudrate, 0u);
            EXPECT_TRUE(d.serial_number.has_value());
        }
        // A CAN 2.0 device is recorded with a data rate of 0, checked above for every entry.
        EXPECT_EQ(ids, (scan_all ? std::vector<uint8_t>{1, 2} : std::vector<uint8_t>{1}));
        EXPECT_EQ(opens_and_closes(a.calls),
                  (std::vector<std::string>{"open adapter-a 0 1000000", "close"}));
        EXPECT_TRUE(logs.contains(Level::Info, "✅ Found CAN device: ID=1"));
        EXPECT_EQ(logs.contains(Level::Info, "✅ Found CAN device: ID=2"), scan_all);
        EXPECT_EQ(can_owner_tag(), "external");
    }
}

// A hit in the sweep is recorded even when the reads after it fail. Each device-information field
// is then left empty rather than failing the scan.
TEST(CanScan, AHandWithoutDeviceInformationIsRecordedWithoutIt) {
    // CAN FD: the serial-number read is refused.
    TestAdapter fd;
    sim::HandBehaviour refuse_sn;
    // Only requests at address 3010 fail. The sweep's SkuType probe still succeeds, so the hand is
    // found.
    refuse_sn.fail_request = [](const sim::RecordedRequest& r) { return r.address == 3010; };
    fd.canfd_hands.add_hand(0x7E).set_behaviour(refuse_sn);
    // CAN 2.0: the SkuType reply carries the address byte alone: a hit for the
    // sweep, no value for the device information.
    TestAdapter can;
    can.hand_rate = k1M;
    can.can20_hands.add_hand(1);
    sim::Can20BusKnobs address_only;
    address_only.reply_length = 1;
    can.can20_hands.set_knobs(address_only);

    // Each scan names "can9". The found device's port is expected to be that name for both CAN FD
    // and CAN 2.0.
    for (auto found : {run_can_scan(fd.with(socketcan_canfd_descriptor()), "can9", false),
                       run_can_scan(can.with(socketcan_can_descriptor()), "can9", false)}) {
        ASSERT_EQ(found.size(), 1u);
        const DetectedDevice& d = found[0];
        EXPECT_EQ(d.port_name, "can9");
        EXPECT_FALSE(d.sku_type);
        EXPECT_FALSE(d.hardware_type);
        EXPECT_FALSE(d.serial_number);
        EXPECT_FALSE(d.firmware_version);
    }
    // Given a port, the SocketCAN descriptor opens it directly. The first recorded call is the
    // opening, not "list".
    EXPECT_EQ(fd.calls.front(), "open can9 0 5000000") << "a named interface is not listed";
}

TEST(CanScan, ChoosingTheAdapter) {
    // Four adapters mixing CAN FD capability and link state. The expected openings show which
    // filter each descriptor applies: capable, up, both, or a port name.
    const std::vector<CanScanAdapter> listed{
        {.name = "a", .canfd_capable = false, .up = true},
        {.name = "b", .canfd_capable = true, .up = false},
        {.name = "c", .canfd_capable = true, .up = true},
        {.name = "d", .canfd_capable = false, .up = true},
    };
    struct Case {
        const char* name;
        std::function<CanScanDescriptor()> descriptor;
        std::optional<std::string> port;
        std::optional<Error> list_error;
        std::vector<std::string> opened;  // link names, in order
        std::vector<std::string> debug;
    };
    const Case cases[] = {
        {"ZQWL CAN FD: the first CAN FD capable",
         [] { return zqwl_canfd_descriptor(); },
         std::nullopt,
         std::nullopt,
         {"b"},
         {"D No CANFD device found at any data baudrate"}},
        {"ZQWL CAN FD: a named adapter without CAN FD is refused",
         [] { return zqwl_canfd_descriptor(); },
         "a",
         std::nullopt,
         {},
         {"D No CANFD-capable ZQWL device found"}},
        {"ZQWL CAN 2.0: the first of any model",
         [] { return zqwl_can_descriptor(); },
         std::nullopt,
         std::nullopt,
         {"a"},
         {}},
        {"ZQWL CAN 2.0: the named one, without CAN FD",
         [] { return zqwl_can_descriptor(); },
         "d",
         std::nullopt,
         {"d"},
         {}},
        {"ZQWL: a port that names no listed adapter",
         [] { return zqwl_can_descriptor(); },
         "/dev/ttyX",
         std::nullopt,
         {},
         {"D No ZQWL device found"}},
        {"ZQWL: the listing fails",
         [] { return zqwl_canfd_descriptor(); },
         std::nullopt,
         Error("Failed to list ports: gone"),
         {},
         {"D Failed to list ZQWL devices: Failed to list ports: gone"}},
        {"SocketCAN CAN FD: every one up and CAN FD capable",
         [] { return socketcan_canfd_descriptor(); },
         std::nullopt,
         std::nullopt,
         {"c"},
         {}},
        {"SocketCAN CAN 2.0: every one up",
         [] { return socketcan_can_descriptor(); },
         std::nullopt,
         std::nullopt,
         {"a", "c", "d"},
         {}},
        {"SocketCAN: a named interface alone, even one that is down",
         [] { return socketcan_canfd_descriptor(); },
         "b",
         std::nullopt,
         {"b"},
         {}},
        {"SocketCAN: the listing fails",
         [] { return socketcan_can_descriptor(); },
         std::nullopt,
         Error("no sysfs"),
         {},
         {"D No SocketCAN interface found: no sysfs"}},
        {"USB adapter: the first, whatever the port",
         [] { return morvane_can_descriptor(); },
         "c",
         std::nullopt,
         {"morvane:0"},
         {}},
        {"USB adapter: the listing fails",
         [] { return morvane_canfd_descriptor(); },
         std::nullopt,
         Error("Access denied"),
         {},
         {"D Failed to list Morvane devices: Access denied"}},
    };
    // Every row sees the same listing. Only the descriptor, the port and the listing error change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAdapter a;
        a.listed = listed;
        a.list_error = c.list_error;
        LogCapture logs;
        (void)run_can_scan(a.with(c.descriptor()), c.port, true);
        std::vector<std::string> opened;
        // Reduces the calls to the link names opened, so the rows compare adapter choice rather
        // than rates.
        for (const std::string& call : a.calls)
            if (call.starts_with("open ")) {
                // The name runs from after "open " up to the next space. For "open b 0 5000000"
                // that is "b".
                std::string name = call.substr(5, call.find(' ', 5) - 5);
                // Consecutive openings of one link at several rates collapse to one entry. "b"
                // tried at four rates records "b" once.
                if (opened.empty() || opened.back() != name) opened.push_back(name);
            }
        EXPECT_EQ(opened, c.opened);
        std::vector<std::string> debug;
        for (const std::string& l : scan_lines(logs))
            if (l[0] == 'D') debug.push_back(l);
        EXPECT_EQ(debug, c.debug);
    }
    // Nothing listed at all.
    TestAdapter none;
    none.listed.clear();
    LogCapture logs;
    EXPECT_TRUE(run_can_scan(none.with(morvane_canfd_descriptor()), std::nullopt, true).empty());
    EXPECT_EQ(scan_lines(logs), std::vector<std::string>{"D No Morvane ZIR2OZEDA device found"});
    EXPECT_EQ(none.calls, std::vector<std::string>{"list"});
}

// The failed channel-count read is not logged as a failure here; the scan goes on with channel 0
// as if one channel existed.
TEST(CanScan, AChannelCountThatCannotBeReadScansChannelZero) {
    TestAdapter a;
    a.channels = Error("config read failed");
    (void)run_can_scan(a.with(morvane_can_descriptor()), std::nullopt, true);
    // Same shape as any single-channel USB adapter scan: a close before the opening, then the CAN
    // 2.0 rate and its close.
    EXPECT_EQ(a.calls, (std::vector<std::string>{"list", "count", "close",
                                                 "open morvane:0 0 1000000", "close"}));
}

}  // namespace
}  // namespace velmo::discovery
