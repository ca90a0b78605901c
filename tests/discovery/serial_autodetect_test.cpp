// Serial auto-detect: the probe plans over a named port and over the listed
// ports, their order, their skips and their results, and the C exports that
// hand the result to the host for a later modbus_open.
#include "discovery/serial_autodetect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "discovery/probe_reads.h"
#include "discovery/serial_probe_test_support.h"
#include "qz_velmo_sdk.h"
#include "sim/protobuf_stand_in.h"
#include "sim/serial_sim.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using discovery::AutoDetectOptions;
using discovery::DeviceConfig;

// Builds probe options whose port lister returns exactly the given names, each as a USB record
// with the same fixed ids, plus the quick timings unless others are passed. An empty list makes
// any search that falls back to listing fail with "No available port found".
AutoDetectOptions options_with(std::vector<std::string> ports,
                               discovery::ProbeTimings timings = quick_timings()) {
    AutoDetectOptions o;
    o.timings = timings;
    // The lambda captures the names by copy, so the lister stays valid after this function returns
    // and yields the same list on every call.
    o.list_ports = [ports] {
        std::vector<SerialPortRecord> out;
        for (const auto& p : ports) out.push_back({p, SerialPortKind::Usb, 0x10C4, 0xEA60});
        return out;
    };
    return o;
}

// The rate lines of the Modbus probes, in order: which generation's plan ran when.
std::vector<std::string> generations_tried(const LogCapture& log) {
    // Keeps five characters from offset 7 of each debug line that starts "Trying Tavo". For
    // example, "Trying Tavo2 baudrate: 460800" gives "Tavo2". That is one entry per rate a Modbus
    // probe tried, so a full Tavo2 rate plan shows up as three "Tavo2" entries.
    std::vector<std::string> out;
    for (const auto& m : log.messages(log::Level::Debug))
        if (m.starts_with("Trying Tavo")) out.push_back(m.substr(7, 5));
    return out;
}

// Done when: a hand of either generation is found at each of its candidate
// rates and quick ids, and the reported settings open it.
TEST(SerialAutoDetect, FindsEachCandidateRateAndIdAndTheSettingsOpenIt) {
    // Pairs each generation's candidate rates with its quick ids. The loops below build a fresh
    // simulator for every rate and id pair: 3×2 + 2×5 = 16 runs.
    struct Gen {
        std::vector<uint32_t> rates;
        std::vector<uint8_t> ids;
    };
    // Tavo2 first, then Tavo1. These are the same rates and quick ids that the probe test's
    // expected plans use.
    const std::vector<Gen> generations = {
        {{460800, 1000000, 2000000}, {0x7E, 0x7F}},
        {{115200, 460800}, {0x01, 0x02, 0x0A, 0x7E, 0x7F}},
    };
    for (const auto& g : generations)
        for (uint32_t rate : g.rates)
            for (uint8_t id : g.ids) {
                SCOPED_TRACE(fmt::format("id 0x{:X} at {}", id, rate));
                sim::SerialSim sim;
                sim.set_line_rate(rate);
                sim.bus().set_absent_reply(0x0B);  // other ids at this rate: no wait
                sim.add_hand(id);

                // A named port with an empty listing: the result must come from the named port
                // alone.
                auto got = discovery::auto_detect_device(sim.slave_path(), true, options_with({}));

                ASSERT_TRUE(got.ok()) << got.error().message();
                EXPECT_EQ(got->protocol, ProtocolType::Modbus);
                // baudrate_bps gives an optional value, dereferenced further down. Comparing it to
                // the simulated line rate checks the enum-to-bits-per-second mapping; for example,
                // Baud1Mbps must compare equal to 1000000.
                EXPECT_EQ(baudrate_bps(got->baudrate), rate);
                EXPECT_EQ(got->slave_id, id);

                // Reopening the reported port at the reported rate and reading ten input registers
                // at 3010 from the reported id shows that the result is enough for a later open.
                // The identity test below shows 3010 is the first address the probe itself reads.
                auto ctx = DeviceContext::open(got->port_name, *baudrate_bps(got->baudrate));
                ASSERT_TRUE(ctx.ok()) << ctx.error().message();
                auto sn = ctx->read_input_registers_no_retry(got->slave_id, 3010, 10);
                EXPECT_TRUE(sn.ok());
            }
}

TEST(SerialAutoDetect, NamedPortPlans) {
    // One simulated protobuf far end and one line where nothing answers. Every case searches a
    // single named port.
    sim::ProtobufSim protobuf;
    sim::SerialSim silent;
    struct Case {
        const char* name;
        decltype(&discovery::auto_detect_device) search;
        std::string port;
        bool quick;
        std::vector<std::string> generations;  // Modbus probe rate lines, by generation
        bool found;
        std::string error;
    };
    const std::string pb = protobuf.path();
    const std::string quiet = silent.slave_path();
    // A quick Modbus probe logs one rate line per rate: three for Tavo2 and two for Tavo1.
    const std::vector<std::string> t2(3, "Tavo2"), t1(2, "Tavo1");
    // Joins per-generation sequences in order, so cat({t2, t1}) expects the three Tavo2 rate lines
    // before the two Tavo1 ones.
    auto cat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Each entry point words its failure differently. A quick device search reports "Modbus
    // slaves", the Tavo1 search reports "device", and the Tavo2 search returns its probe's own
    // message. A protobuf answer is found by both the device and Tavo1 searches, but never by the
    // Tavo2 search.
    const std::vector<Case> cases = {
        {"device: protobuf hand after both quick probes", &discovery::auto_detect_device, pb, true,
         cat({t2, t1}), true, ""},
        {"device: nothing, quick", &discovery::auto_detect_device, quiet, true, cat({t2, t1}),
         false, "Failed to detect Modbus slaves on port: " + quiet},
        {"tavo1: protobuf hand after the Tavo1 probe", &discovery::auto_detect_modbus_tavo1, pb,
         true, t1, true, ""},
        {"tavo1: nothing", &discovery::auto_detect_modbus_tavo1, quiet, true, t1, false,
         "Failed to detect device on port: " + quiet},
        {"tavo2: the probe's own error", &discovery::auto_detect_modbus_tavo2, quiet, true, t2,
         false, "Failed to detect Tavo2 device on port: " + quiet},
        {"tavo2: never the protobuf probe", &discovery::auto_detect_modbus_tavo2, pb, true, t2,
         false, "Failed to detect Tavo2 device on port: " + pb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(4);
        auto got = c.search(c.port, c.quick, options_with({"/dev/ttyUSB9"}));
        EXPECT_EQ(generations_tried(log), c.generations);
        EXPECT_EQ(count_starting(log, log::Level::Info, "Trying port: "), 0u);
        if (c.found) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            // A protobuf find reports 115200 and slave 10 no matter which Modbus steps ran before
            // it.
            EXPECT_EQ(got->protocol, ProtocolType::Protobuf);
            EXPECT_EQ(got->port_name, pb);
            EXPECT_EQ(got->baudrate, Baudrate::Baud115200);
            EXPECT_EQ(got->slave_id, 10);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.error);
        }
        // A failed protobuf probe on a named port is logged in full.
        bool protobuf_probed = c.search != &discovery::auto_detect_modbus_tavo2;
        // Sums both forms a protobuf failure can take: a reply without the magic, or the deadline
        // message for silence. Only the Tavo2 search skips the protobuf probe. The others log
        // exactly one such line when nothing answered, and none when the protobuf probe succeeded.
        EXPECT_EQ(
            count_starting(log, log::Level::Debug, "No Protobuf protocol detected on port: ") +
                count_starting(log, log::Level::Debug, discovery::kDeadlineElapsed),
            protobuf_probed && !c.found ? 1u : 0u);
    }
}

// The plans step by step, with stand-in probes that record each call and
// succeed only where a case puts its hand ("port:step"). The steps are
// T2q, T1q, pb, T2f, T1f (Tavo2/Tavo1 quick or full, protobuf).
TEST(SerialAutoDetect, PlanSteps) {
    using Search = decltype(&discovery::auto_detect_device);
    // calls is the exact sequence of probe invocations expected. result holds the error message
    // when no hand answers, or the Info success line for listed-port searches; it is empty for
    // successes on a named port.
    struct Case {
        const char* name;
        Search search;
        std::optional<std::string> port;  // nullopt: the listed ports A and B
        bool quick;
        std::string hand;  // "port:step" that answers; empty: none
        std::vector<std::string> calls;
        std::string result;  // error message, or the success line logged (listed ports)
    };
    auto device = &discovery::auto_detect_device;
    auto tavo1 = &discovery::auto_detect_modbus_tavo1;
    auto tavo2 = &discovery::auto_detect_modbus_tavo2;
    // On a named port, the device search runs T2q, T1q and pb, and adds T2f and T1f only when not
    // quick. A full device search that fails returns the last probe's error, while a quick one
    // returns its own message. The Tavo1 search runs one Tavo1 step, then pb; the Tavo2 search
    // runs its Tavo2 step alone. Listed ports repeat the same per-port plan in list order and stop
    // at the first success.
    const std::vector<Case> cases = {
        {"device, named, quick, nothing",
         device,
         "P",
         true,
         "",
         {"P:T2q", "P:T1q", "P:pb"},
         "Failed to detect Modbus slaves on port: P"},
        {"device, named, full, nothing: the last probe's error",
         device,
         "P",
         false,
         "",
         {"P:T2q", "P:T1q", "P:pb", "P:T2f", "P:T1f"},
         "P:T1f failed"},
        {"device, named, Tavo1 id 5: found by the last step",
         device,
         "P",
         false,
         "P:T1f",
         {"P:T2q", "P:T1q", "P:pb", "P:T2f", "P:T1f"},
         ""},
        {"device, named, quick, protobuf",
         device,
         "P",
         true,
         "P:pb",
         {"P:T2q", "P:T1q", "P:pb"},
         ""},
        {"device, empty name is a named port",
         device,
         "",
         true,
         "",
         {":T2q", ":T1q", ":pb"},
         "Failed to detect Modbus slaves on port: "},
        {"tavo1, named, full",
         tavo1,
         "P",
         false,
         "",
         {"P:T1f", "P:pb"},
         "Failed to detect device on port: P"},
        {"tavo1, named, quick, Modbus", tavo1, "P", true, "P:T1q", {"P:T1q"}, ""},
        {"tavo2, named, full: the probe's error unchanged",
         tavo2,
         "P",
         false,
         "",
         {"P:T2f"},
         "P:T2f failed"},
        {"device, listed, full: B's protobuf after all of A",
         device,
         std::nullopt,
         false,
         "B:pb",
         {"A:T2q", "A:T1q", "A:pb", "A:T2f", "A:T1f", "B:T2q", "B:T1q", "B:pb"},
         "Successfully detected Protobuf device on port: B"},
        {"device, listed, full: A's Tavo2 full step",
         device,
         std::nullopt,
         false,
         "A:T2f",
         {"A:T2q", "A:T1q", "A:pb", "A:T2f"},
         "Successfully detected Tavo2 device (full scan) on port: A"},
        {"device, listed, full: B's Tavo1 full step",
         device,
         std::nullopt,
         false,
         "B:T1f",
         {"A:T2q", "A:T1q", "A:pb", "A:T2f", "A:T1f", "B:T2q", "B:T1q", "B:pb", "B:T2f", "B:T1f"},
         "Successfully detected Tavo1 device (full scan) on port: B"},
        {"device, listed, quick: three steps a port",
         device,
         std::nullopt,
         true,
         "",
         {"A:T2q", "A:T1q", "A:pb", "B:T2q", "B:T1q", "B:pb"},
         "Failed to detect device on any available port"},
        {"device, listed, Tavo1 quick",
         device,
         std::nullopt,
         true,
         "B:T1q",
         {"A:T2q", "A:T1q", "A:pb", "B:T2q", "B:T1q"},
         "Successfully detected Tavo1 device on port: B"},
        {"tavo1, listed, full",
         tavo1,
         std::nullopt,
         false,
         "B:T1f",
         {"A:T1f", "A:pb", "B:T1f"},
         "Successfully detected Tavo1 device on port: B"},
        {"tavo1, listed, nothing",
         tavo1,
         std::nullopt,
         true,
         "",
         {"A:T1q", "A:pb", "B:T1q", "B:pb"},
         "Failed to detect Modbus Tavo1 slaves on any available port"},
        {"tavo2, listed, quick",
         tavo2,
         std::nullopt,
         true,
         "B:T2q",
         {"A:T2q", "B:T2q"},
         "Successfully detected device on port: B"},
        {"tavo2, listed, nothing",
         tavo2,
         std::nullopt,
         false,
         "",
         {"A:T2f", "B:T2f"},
         "Failed to detect Modbus Tavo2 slaves on any available port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        // Records "port:step" for every probe call and succeeds only for the case's hand. The
        // success always carries Baud460800 and id 5, so the checks below look at the port alone.
        auto answer = [&](const std::string& port, const std::string& step,
                          ProtocolType protocol) -> Result<DeviceConfig> {
            std::string call = port + ":" + step;
            calls.push_back(call);
            if (call != c.hand) return Error(call + " failed");
            return DeviceConfig{port, protocol, Baudrate::Baud460800, 5};
        };
        AutoDetectOptions options = options_with({"A", "B"});
        // Replaces the serial Modbus probe. The step name comes from the generation and the quick
        // flag; for example, Tavo1 with quick false gives "T1f".
        options.modbus_probe = [&](const std::string& port, HandGeneration g, bool quick) {
            std::string step =
                std::string(g == HandGeneration::Tavo2 ? "T2" : "T1") + (quick ? "q" : "f");
            return answer(port, step, ProtocolType::Modbus);
        };
        // The protobuf probe gets only the port, and its step is always "pb".
        options.protobuf_probe = [&](const std::string& port) {
            return answer(port, "pb", ProtocolType::Protobuf);
        };
        LogCapture log(4);

        auto got = c.search(c.port, c.quick, options);

        EXPECT_EQ(calls, c.calls);
        if (c.hand.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.result);
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            // Compares up to and including the colon. For example, hand "B:T1f" expects port_name
            // "B".
            EXPECT_EQ(got->port_name + ":", c.hand.substr(0, c.hand.find(':') + 1));
            // Only listed-port successes log a success line; named-port successes have an empty
            // result and skip this check.
            if (!c.result.empty()) {
                EXPECT_TRUE(log.contains(log::Level::Info, c.result));
            }
        }
        // A failed protobuf probe on a named port is logged in full; elsewhere failures are quiet.
        size_t logged = c.port && !c.hand.ends_with(":pb") &&
                        std::find(c.calls.begin(), c.calls.end(), *c.port + ":pb") != c.calls.end();
        // The expected count is 1 only when a port was named, its pb step ran and pb did not
        // answer. For example, "tavo1, named, full" runs P:T1f then P:pb, so one "P:pb failed"
        // line is expected. Listed cases look for "A:pb failed" and expect none, even when A:pb
        // ran.
        EXPECT_EQ(count_starting(log, log::Level::Debug, c.port.value_or("A") + ":pb failed"),
                  logged);
        // The multi-port warning appears in every listed search here, because two ports are always
        // listed. ListedPorts shows it depends on there being more than one.
        EXPECT_EQ(log.contains(log::Level::Warn, "Found multiple USB ports, will try each one"),
                  !c.port.has_value());
    }
}

TEST(SerialAutoDetect, ListedPorts) {
    // Three real simulators: one protobuf far end, one silent line, and one Tavo2 hand. Every case
    // below runs a quick search with no port named.
    sim::ProtobufSim protobuf;
    sim::SerialSim silent;
    sim::SerialSim tavo2;
    tavo2.set_line_rate(460800);
    // The hand answers only at 460800 and id 0x7E, which are the first Tavo2 rate and the first
    // Tavo2 quick id. It is therefore found by the very first Modbus attempt on its port.
    tavo2.add_hand(0x7E);
    const std::string q = silent.slave_path(), pb = protobuf.path(), t2 = tavo2.slave_path();

    struct Case {
        const char* name;
        decltype(&discovery::auto_detect_device) search;
        std::vector<std::string> ports;
        std::string found_on;  // empty: nothing found
        std::string result;    // success line or error
    };
    const std::vector<Case> cases = {
        {"device: the second port carries the hand",
         &discovery::auto_detect_device,
         {q, t2},
         t2,
         "Successfully detected Tavo2 device on port: " + t2},
        {"device: protobuf",
         &discovery::auto_detect_device,
         {pb},
         pb,
         "Successfully detected Protobuf device on port: " + pb},
        {"device: nothing anywhere",
         &discovery::auto_detect_device,
         {q, "/dev/ttyUSB-gone"},
         "",
         "Failed to detect device on any available port"},
        {"tavo1: protobuf",
         &discovery::auto_detect_modbus_tavo1,
         {q, pb},
         pb,
         "Successfully detected Protobuf device on port: " + pb},
        {"tavo1: nothing",
         &discovery::auto_detect_modbus_tavo1,
         {q},
         "",
         "Failed to detect Modbus Tavo1 slaves on any available port"},
        {"tavo2: the second port",
         &discovery::auto_detect_modbus_tavo2,
         {pb, t2},
         t2,
         "Successfully detected device on port: " + t2},
        {"tavo2: nothing",
         &discovery::auto_detect_modbus_tavo2,
         {q},
         "",
         "Failed to detect Modbus Tavo2 slaves on any available port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(4);
        auto got = c.search(std::nullopt, true, options_with(c.ports));

        std::vector<std::string> tried;
        // "Trying port: " is 13 characters long, so substr(13) leaves the port name.
        for (const auto& m : log.messages(log::Level::Info))
            if (m.starts_with("Trying port: ")) tried.push_back(m.substr(13));
        if (c.found_on.empty()) {
            // With nothing found, every listed port is tried in order. A path that does not exist
            // is tried too, and does not end the search early.
            EXPECT_EQ(tried, c.ports);
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.result);
        } else {
            // The port where the device was found is the last one tried, so later ports are never
            // opened.
            EXPECT_EQ(tried.back(), c.found_on);
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->port_name, c.found_on);
            EXPECT_TRUE(log.contains(log::Level::Info, c.result));
        }
        EXPECT_EQ(log.contains(log::Level::Warn, "Found multiple USB ports, will try each one"),
                  c.ports.size() > 1);
        // The Tavo2 search logs each port's failure at debug before moving on. This is checked
        // only when a later port succeeded after a first one failed; here the first port is the
        // protobuf line.
        if (c.search == &discovery::auto_detect_modbus_tavo2 && !c.found_on.empty() &&
            c.ports.size() > 1) {
            EXPECT_EQ(count_starting(log, log::Level::Debug,
                                     "Failed to detect device on port " + c.ports[0] + ": "),
                      1u);
        }
    }
    // The first port of "the second port carries the hand" ran its whole quick plan first.
    LogCapture log(4);
    // On q the quick device plan runs three Tavo2 rates, two Tavo1 rates, then the protobuf probe
    // (its "Sent" line). Then t2 answers at its first Tavo2 rate, giving six rate lines in all.
    ASSERT_TRUE(discovery::auto_detect_device(std::nullopt, true, options_with({q, t2})).ok());
    EXPECT_EQ(generations_tried(log),
              (std::vector<std::string>{"Tavo2", "Tavo2", "Tavo2", "Tavo1", "Tavo1", "Tavo2"}));
    EXPECT_TRUE(log.contains(log::Level::Debug, "Sent get_motorboard_info command to " + q));
}

TEST(SerialAutoDetect, NoPortNamedAndNoneListed) {
    // All three entry points, given no name and an empty listing, fail with the same message
    // before any Modbus rate is tried.
    for (auto search : {&discovery::auto_detect_device, &discovery::auto_detect_modbus_tavo1,
                        &discovery::auto_detect_modbus_tavo2}) {
        LogCapture log(4);
        auto got = search(std::nullopt, false, options_with({}));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "No available port found");
        EXPECT_TRUE(generations_tried(log).empty());
    }
}

TEST(SerialAutoDetect, EmptyPortNameIsANamedPort) {
    LogCapture log(4);
    // std::string() is an empty name, not nullopt, so it counts as a named port. The listing is
    // ignored and the probes run on "".
    auto got = discovery::auto_detect_device(std::string(), true, options_with({"/dev/ttyUSB9"}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Failed to detect Modbus slaves on port: ");
    EXPECT_EQ(count_starting(log, log::Level::Info, "Trying port: "), 0u);
    // The "-" in each entry stands for a rate where the open failed, so no id was tried. The order
    // is Tavo2's three rates, then Tavo1's two, as the quick device plan runs.
    EXPECT_EQ(probe_attempts(log),
              (std::vector<std::string>{"Baud460800/-", "Baud1Mbps/-", "Baud2Mbps/-",
                                        "Baud115200/-", "Baud460800/-"}));
}

// ---- C exports --------------------------------------------------------------

// Without a port the exports search the machine's USB serial bridges; on a
// machine without any they fail at once.
TEST(SerialAutoDetectExports, NoPortAndNoAdapter) {
    // available_port_names reports the machine's USB serial bridges. With any present, the exports
    // would probe real hardware, so the test is skipped.
    if (!available_port_names().empty()) GTEST_SKIP() << "this machine has USB serial bridges";
    // A null port name asks the exports to search the listed ports, and a null result means
    // failure.
    EXPECT_EQ(auto_detect_device(nullptr, true), nullptr);
    EXPECT_EQ(auto_detect_modbus_tavo1(nullptr, false), nullptr);
    EXPECT_EQ(auto_detect_modbus_tavo2(nullptr, false), nullptr);
}

}  // namespace
}  // namespace velmo
