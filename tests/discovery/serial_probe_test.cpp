// The serial port probes against simulated far ends on a pty: the Modbus probe's
// plan (rates x ids) against hands that answer only at their rate and id, its
// identity reads and their failures, ports that cannot be had, and the protobuf
// probe's one frame and the replies it meets.
#include "discovery/serial_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/probe_reads.h"
#include "discovery/serial_probe_test_support.h"
#include "runtime/fmt_helpers.h"
#include "sim/protobuf_stand_in.h"
#include "sim/serial_sim.h"
#include "transport/serial/serial_port.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using discovery::DeviceConfig;
using Tavo = HandGeneration;

// Expected rates and quick ids as strings, in the form probe_attempts and hex_ids print them:
// uppercase hex without leading zeros, so 10 becomes "0xA" and 1 becomes "0x1".
const std::vector<std::string> kTavo2Rates = {"Baud460800", "Baud1Mbps", "Baud2Mbps"};
const std::vector<std::string> kTavo1Rates = {"Baud115200", "Baud460800"};
const std::vector<std::string> kTavo2Quick = {"0x7E", "0x7F"};
const std::vector<std::string> kTavo1Quick = {"0x1", "0x2", "0xA", "0x7E", "0x7F"};

// The quick lists differ by generation, while the full lists are the same for both.
TEST(ModbusProbe, CandidateLists) {
    EXPECT_EQ(hex_ids(discovery::modbus_probe_ids(Tavo::Tavo2, true)), kTavo2Quick);
    EXPECT_EQ(hex_ids(discovery::modbus_probe_ids(Tavo::Tavo1, true)), kTavo1Quick);
    for (Tavo g : {Tavo::Tavo1, Tavo::Tavo2}) {
        auto full = discovery::modbus_probe_ids(g, false);
        ASSERT_EQ(full.size(), 247u);
        // Element i holds id i+1, so a full scan covers ids 1 to 247 in ascending order and never
        // 0.
        for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i], i + 1);
    }
}

TEST(ModbusProbe, PlanOrderAgainstHandsAtTheirRateAndId) {
    // last_attempt is the final "rate/id" entry the probe should log; plan_until builds the
    // expected attempts from the rate list and id list and that final entry. It is empty for the
    // misses.
    struct Case {
        const char* name;
        Tavo generation;
        bool quick;
        uint32_t line_rate;
        std::vector<uint8_t> hands;
        bool found;
        Baudrate rate;  // when found
        uint8_t id;     // when found
        std::string last_attempt;
    };
    // The probe walks each rate through the whole id list before the next rate. In "slaves 2 and
    // 10", the hands are added as 10 then 2, yet 2 is found after the attempts 0x1 and 0x2,
    // because the id list is what orders the search. The last two misses use an id outside Tavo2's
    // quick list and a rate outside Tavo1's rates.
    const std::vector<Case> cases = {
        {"Tavo2 0x7F at 1 Mbit/s",
         Tavo::Tavo2,
         true,
         1000000,
         {0x7F},
         true,
         Baudrate::Baud1Mbps,
         0x7F,
         "Baud1Mbps/0x7F"},
        {"Tavo2 0x7E at 2 Mbit/s",
         Tavo::Tavo2,
         true,
         2000000,
         {0x7E},
         true,
         Baudrate::Baud2Mbps,
         0x7E,
         "Baud2Mbps/0x7E"},
        {"Tavo1 slaves 2 and 10: list order",
         Tavo::Tavo1,
         true,
         115200,
         {10, 2},
         true,
         Baudrate::Baud115200,
         2,
         "Baud115200/0x2"},
        {"Tavo1 0x7F at the second rate",
         Tavo::Tavo1,
         true,
         460800,
         {0x7F},
         true,
         Baudrate::Baud460800,
         0x7F,
         "Baud460800/0x7F"},
        {"Tavo2 quick misses id 5", Tavo::Tavo2, true, 460800, {5}, false, {}, 0, ""},
        {"Tavo1 quick at a rate it never tries", Tavo::Tavo1, true, 2000000, {1}, false, {}, 0, ""},
        {"silent line", Tavo::Tavo1, true, 115200, {}, false, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SerialSim sim;
        sim.set_line_rate(c.line_rate);
        for (uint8_t id : c.hands) sim.add_hand(id);
        LogCapture log(4);

        auto got =
            discovery::probe_modbus_port(sim.slave_path(), c.generation, c.quick, quick_timings());

        const auto& rates = c.generation == Tavo::Tavo2 ? kTavo2Rates : kTavo1Rates;
        const auto& ids = c.generation == Tavo::Tavo2 ? kTavo2Quick : kTavo1Quick;
        EXPECT_EQ(probe_attempts(log), plan_until(rates, ids, c.last_attempt));
        if (c.found) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->port_name, sim.slave_path());
            EXPECT_EQ(got->protocol, ProtocolType::Modbus);
            EXPECT_EQ(got->baudrate, c.rate);
            EXPECT_EQ(got->slave_id, c.id);
        } else {
            ASSERT_FALSE(got.ok());
            // The generation is formatted by name, for example "Failed to detect Tavo1 device on
            // port: <path>".
            EXPECT_EQ(got.error().message(), fmt::format("Failed to detect {} device on port: {}",
                                                         c.generation, sim.slave_path()));
        }
    }
}

// Every id from 1 to 247 in order, behind a gateway that answers absent ids
// with an exception at once (each moves the probe on, as silence would).
TEST(ModbusProbe, FullScanReachesEveryId) {
    sim::SerialSim sim;
    // The hand sits at the first Tavo2 rate, so the scan finishes within that rate after trying
    // ids 1 to 246. The immediate exception replies spare the quick timings' wait for each absent
    // id.
    sim.set_line_rate(460800);
    sim.bus().set_absent_reply(0x0B);
    sim.add_hand(247);
    LogCapture log(4);

    auto got = discovery::probe_modbus_port(sim.slave_path(), Tavo::Tavo2, false, quick_timings());

    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->baudrate, Baudrate::Baud460800);
    EXPECT_EQ(got->slave_id, 247);
    EXPECT_EQ(probe_attempts(log),
              plan_until(kTavo2Rates, hex_ids(discovery::modbus_probe_ids(Tavo::Tavo2, false)),
                         "Baud460800/0xF7"));
    // 0xF6 is 246, the last absent id before the hand. Its failure is logged exactly once, with
    // the exception's name after the reason prefix.
    EXPECT_EQ(count_starting(log, log::Level::Debug,
                             "No response from slave_id: 0xF6 @ Baud460800: Modbus exception: "
                             "GatewayTargetDevice"),
              1u);
}

TEST(ModbusProbe, IdentityLinesAndFirmwareFailure) {
    struct Case {
        const char* name;
        std::string serial_number;
        bool firmware_answers;
        std::string sn_line;
        std::string fw_line;  // info when it answers, warn otherwise
    };
    // Each serial number produces an SN line with an hw_type. An empty one still logs a line, plus
    // a warning checked further down.
    const std::vector<Case> cases = {
        {"both answer", "QZVDL2405001101", true, "Device SN: QZVDL2405001101, hw_type: Tavo2Touch",
         "Device FW Version: V2.3.1"},
        {"serial number all zero", "", true, "Device SN: , hw_type: Tavo2Basic",
         "Device FW Version: V2.3.1"},
        {"firmware silent", "QZKAR2405000101", false,
         "Device SN: QZKAR2405000101, hw_type: Tavo1Basic",
         "Failed to get firmware version: Timeout while reading FW version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SerialSim sim;
        auto& hand = sim.add_hand(0x7E);
        hand.bank().set_text(sim::RegisterKind::Input, sim::kSerialNumberInput, sim::kTextRegisters,
                             c.serial_number);
        hand.bank().set_text(sim::RegisterKind::Input, sim::kFirmwareInput, sim::kTextRegisters,
                             "V2.3.1");
        if (!c.firmware_answers) {
            // The serial number's reply goes out; every later one is swallowed.
            auto replies = std::make_shared<int>(0);
            sim::HandBehaviour b;
            b.rewrite = [replies](std::vector<uint8_t>& reply) {
                // Post-increment means the first reply sees 0 and is left alone; every later reply
                // is cleared, so the firmware read times out.
                if ((*replies)++ > 0) reply.clear();
            };
            hand.set_behaviour(b);
        }
        LogCapture log(4);

        auto got =
            discovery::probe_modbus_port(sim.slave_path(), Tavo::Tavo2, true, quick_timings());

        // A failed firmware read only downgrades its log line to a warning; the probe still
        // succeeds with the hand at the first rate and id.
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->slave_id, 0x7E);
        EXPECT_TRUE(
            log.contains(log::Level::Info, "Found device at baudrate Baud460800, slave_id: 0x7E"));
        EXPECT_TRUE(log.contains(log::Level::Info, c.sn_line));
        auto fw_level = c.firmware_answers ? log::Level::Info : log::Level::Warn;
        EXPECT_TRUE(log.contains(fw_level, c.fw_line));
        if (c.serial_number.empty()) {
            EXPECT_TRUE(log.contains(log::Level::Warn, "Unknown SN format: "));
        }
        // The identity reads: serial number, then firmware version, of that one id.
        auto requests = hand.requests();
        // The hand received exactly these two requests, so the serial-number read (function 0x04,
        // 3010, ten registers) is also the read that finds the hand. No separate presence request
        // is sent.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].function, 0x04);
        EXPECT_EQ(requests[0].address, 3010);
        EXPECT_EQ(requests[0].count, 10);
        EXPECT_EQ(requests[1].address, 3000);
        EXPECT_EQ(requests[1].count, 10);
    }
}

TEST(ModbusProbe, ReplyFaultsMoveOnToTheNextId) {
    struct Case {
        const char* name;
        sim::HandBehaviour behaviour;
        std::string reason;
    };
    // Each behaviour breaks only id 0x7E's replies. The probe must log the reason and go on to the
    // healthy 0x7F at the same rate.
    sim::HandBehaviour exception;
    exception.exception_code = 0x02;
    sim::HandBehaviour bad_crc;
    bad_crc.corrupt_crc = true;
    sim::HandBehaviour late;
    late.delay = std::chrono::milliseconds(80);
    sim::HandBehaviour other_id;
    other_id.reply_as_slave = 0x05;
    sim::HandBehaviour cut;
    // A ten-register read reply in Modbus RTU is 25 bytes, so nine bytes never complete it and the
    // read ends as a timeout.
    cut.truncate_to = 9;
    const std::vector<Case> cases = {
        {"exception reply", exception, "Modbus exception: IllegalDataAddress"},
        {"corrupt CRC", bad_crc, "Protocol("},
        {"late reply", late, "Timeout while reading SN"},
        {"reply under another id", other_id, "Protocol("},
        {"reply cut short", cut, "Timeout while reading SN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SerialSim sim;
        sim.add_hand(0x7E).set_behaviour(c.behaviour);
        sim.add_hand(0x7F);
        LogCapture log(4);

        auto got =
            discovery::probe_modbus_port(sim.slave_path(), Tavo::Tavo2, true, quick_timings());

        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->slave_id, 0x7F);
        // reason is matched as a prefix; "Protocol(" covers errors whose detail follows in
        // brackets.
        std::string prefix = "No response from slave_id: 0x7E @ Baud460800: " + c.reason;
        bool seen = false;
        for (const auto& m : log.messages(log::Level::Debug)) seen |= m.starts_with(prefix);
        EXPECT_TRUE(seen) << prefix;
    }
}

TEST(ModbusProbe, PortsThatCannotBeHad) {
    sim::SerialSim sim;
    sim.add_hand(0x7E);
    {
        SCOPED_TRACE("held by another open: given up at the first rate");
        // While holder keeps the port open, the probe's open at the first rate fails as
        // inaccessible. The probe then drops the whole port rather than trying the other rates,
        // and no request reaches the hand.
        auto holder = open_serial_port(sim.slave_path(), 115200);
        ASSERT_TRUE(holder.ok()) << holder.error().message();
        LogCapture log(4);
        auto got =
            discovery::probe_modbus_port(sim.slave_path(), Tavo::Tavo2, true, quick_timings());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(),
                  "Failed to detect Tavo2 device on port: " + sim.slave_path());
        EXPECT_TRUE(probe_attempts(log).empty());
        size_t rates_tried = 0;
        for (const auto& m : log.messages(log::Level::Debug))
            rates_tried += m.starts_with("Trying Tavo2 baudrate: ");
        EXPECT_EQ(rates_tried, 1u);
        bool skipped = false;
        for (const auto& m : log.messages(log::Level::Debug))
            skipped |=
                m.starts_with("Port " + sim.slave_path() + " is completely inaccessible (") &&
                m.ends_with("). Skipping...");
        EXPECT_TRUE(skipped);
        EXPECT_TRUE(sim.hand(0x7E).requests().empty());
    }
    // A missing or empty name is not skipped as a whole. Each rate is tried and fails at the open,
    // which is logged as "rate/-".
    for (std::string missing : {"/dev/velmo-no-such-port", ""}) {
        SCOPED_TRACE("missing port '" + missing + "': every rate is tried");
        LogCapture log(4);
        auto got = discovery::probe_modbus_port(missing, Tavo::Tavo1, true, quick_timings());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "Failed to detect Tavo1 device on port: " + missing);
        EXPECT_EQ(probe_attempts(log), (std::vector<std::string>{"Baud115200/-", "Baud460800/-"}));
    }
    // The probe left nothing open: the port opens again at once.
    EXPECT_TRUE(open_serial_port(sim.slave_path(), 460800).ok());
}

// The probe tells a refused or busy port by the open's OS error, not its text.
TEST(ModbusProbe, OpenErrorsCarryTheirOsError) {
    sim::SerialSim sim;
    // holder keeps the simulator's port open for the whole test, so a second open of it reports
    // EBUSY.
    auto holder = open_serial_port(sim.slave_path(), 115200);
    ASSERT_TRUE(holder.ok());
    sim::SerialSim free_line;
    struct Case {
        std::string port;
        bool opens;
        int os_error;
    };
    const std::vector<Case> cases = {
        {"/dev/velmo-no-such-port", false, ENOENT},
        {"", false, ENOENT},
        {sim.slave_path(), false, EBUSY},  // our own lock, held by `holder`
        {"/dev/null", false, ENOTTY},
        {free_line.slave_path(), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // Starting from -1 shows the call writes os_error on every path, including 0 on success.
        int os_error = -1;
        auto port = open_serial_port(c.port, 460800, os_error);
        EXPECT_EQ(port.ok(), c.opens);
        EXPECT_EQ(os_error, c.os_error);
    }
}

TEST(ProbeReads, NeedTheModbusClient) {
    // A default DeviceContext has no Modbus client, so both identity reads fail with the same
    // message.
    DeviceContext ctx;
    auto sn = discovery::probe_read_serial_number(ctx, Clock::now() + std::chrono::seconds(1));
    auto fw = discovery::probe_read_firmware_version(ctx, Clock::now() + std::chrono::seconds(1));
    ASSERT_FALSE(sn.ok());
    ASSERT_FALSE(fw.ok());
    EXPECT_EQ(sn.error().message(), "Modbus context not available");
    EXPECT_EQ(fw.error().message(), "Modbus context not available");
}

// ---- protobuf probe ---------------------------------------------------------

TEST(ProtobufProbe, RequestFrameIsTheHandInfoRequestForSlave10) {
    // The reckoning of the frame checksum reproduces a known frame (enter-OTA for slave 2).
    const std::vector<uint8_t> ota_payload = {0x0A, 0x02, 0x08, 0x01};
    // A fixed reference frame checks protobuf_frame's checksum before that builder produces the
    // expected request below.
    EXPECT_EQ(sim::protobuf_frame(2, 3, ota_payload),
              (std::vector<uint8_t>{0x51, 0x7A, 0x56, 0x50, 0x02, 0x03, 0x00, 0x04, 0x0A, 0x02,
                                    0x08, 0x01, 0x6E, 0x30, 0x03, 0x4A}));
    const std::vector<uint8_t> hand_info_payload = {0x1A, 0x02, 0x08, 0x01};
    auto expected = sim::protobuf_frame(10, 3, hand_info_payload);
    // The probe's request must be byte-identical to the builder's frame for slave 10 with the
    // hand-info payload.
    EXPECT_EQ(discovery::hand_info_request_frame(), expected);

    sim::ProtobufSim line;
    LogCapture log(4);
    auto got = discovery::probe_protobuf_port(line.path(), quick_timings());
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The far end received exactly one frame: one request, sent once.
    EXPECT_EQ(line.far_end().frames(), std::vector<std::vector<uint8_t>>{expected});
    // The debug line prints the same request bytes as lowercase hex joined by commas.
    EXPECT_TRUE(log.contains(log::Level::Debug,
                             "Sending get_motorboard_info command, 0x51,0x7a,0x56,0x50,0x0a,0x03,"
                             "0x00,0x04,0x1a,0x02,0x08,0x01,0x63,0xc8,0xdf,0x3c"));
    EXPECT_TRUE(
        log.contains(log::Level::Debug, "Sent get_motorboard_info command to " + line.path()));
}

TEST(ProtobufProbe, Replies) {
    auto frame = sim::protobuf_frame(3, 10, std::vector<uint8_t>{0x1A, 0x02, 0x08, 0x01});
    // The first six bytes keep the four-byte magic, and flipping the final byte spoils only the
    // checksum.
    std::vector<uint8_t> truncated(frame.begin(), frame.begin() + 6);
    std::vector<uint8_t> corrupt = frame;
    corrupt.back() ^= 0xFF;
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        enum { Found, NotProtobuf, NoReply } outcome;
    };
    // A reply counts as protobuf when it starts with the four magic bytes, whatever follows, so
    // cut or bad-checksum frames still count. A shorter reply or a wrong fourth byte gives
    // NotProtobuf, logged with the byte count and hex; silence ends at the deadline.
    const std::vector<Case> cases = {
        {"a real frame", frame, Case::Found},
        {"magic, then truncated", truncated, Case::Found},
        {"magic, then a bad CRC", corrupt, Case::Found},
        {"exactly the magic", {'Q', 'z', 'V', 'P'}, Case::Found},
        {"three bytes of the magic", {'Q', 'z', 'V'}, Case::NotProtobuf},
        {"four bytes, no magic", {'Q', 'z', 'V', 'Q'}, Case::NotProtobuf},
        {"a Modbus reply", {0x01, 0x04, 0x02, 0x00, 0x00, 0xB9, 0x30}, Case::NotProtobuf},
        {"silence", {}, Case::NoReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ProtobufSim line;
        line.far_end().set_reply(c.reply);
        const std::string port = line.path();
        LogCapture log(4);

        auto got = discovery::probe_protobuf_port(port, quick_timings());

        switch (c.outcome) {
            case Case::Found:
                ASSERT_TRUE(got.ok()) << got.error().message();
                EXPECT_EQ(got->port_name, port);
                EXPECT_EQ(got->protocol, ProtocolType::Protobuf);
                // The baudrate and slave id are not taken from the reply: a reply that is only the
                // magic still yields 115200 and slave 10.
                EXPECT_EQ(got->baudrate, Baudrate::Baud115200);
                EXPECT_EQ(got->slave_id, 10);
                EXPECT_TRUE(
                    log.contains(log::Level::Info, "Detected Protobuf protocol on port: " + port +
                                                       ", Baudrate: 115200, slave_id: 10"));
                break;
            case Case::NotProtobuf:
                ASSERT_FALSE(got.ok());
                EXPECT_EQ(got.error().message(), "No Protobuf protocol detected on port: " + port);
                EXPECT_TRUE(log.contains(
                    log::Level::Debug, fmt::format("Received {} bytes from {}: {}", c.reply.size(),
                                                   port, fmtx::hex_joined(c.reply, ", "))));
                break;
            case Case::NoReply:
                ASSERT_FALSE(got.ok());
                EXPECT_EQ(got.error().message(), discovery::kDeadlineElapsed);
                break;
        }
        // The port is closed on every path.
        EXPECT_TRUE(open_serial_port(port, 115200).ok());
    }
}

TEST(ProtobufProbe, StaleBytesOnTheLineAreNoReply) {
    sim::ProtobufSim line;
    line.far_end().set_reply({});
    // A far end's earlier answer still waits in the line's queue.
    line.link().inject({'Q', 'z', 'V', 'P', 0, 0, 0, 0});
    ASSERT_TRUE(line.far_end().frames().empty());
    // Waits up to 100 × 2 ms for the link to report a write sent, so the injected bytes are
    // already on the line when the probe starts.
    for (int i = 0; i < 100 && line.link().writes_sent() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    auto got = discovery::probe_protobuf_port(line.path(), quick_timings());
    // The probe must not take the queued bytes as its answer, so it ends with the deadline error
    // rather than a find.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), discovery::kDeadlineElapsed);
}

TEST(ProtobufProbe, OpenErrorsPassUnchanged) {
    auto direct = open_serial_port("/dev/velmo-no-such-port", 115200);
    // The probe's error for a missing port must carry the same message as a direct open of that
    // path.
    auto got = discovery::probe_protobuf_port("/dev/velmo-no-such-port", quick_timings());
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(got.error().message(), direct.error().message());
}

}  // namespace
}  // namespace velmo
