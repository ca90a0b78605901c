// The request/reply exchange of a protobuf handle against the simulated first-generation hand
// on a pseudo-terminal: replies in pieces, late, damaged, noisy or missing.
#include "protobuf/protobuf_serial_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "device/device_context.h"
#include "device/link_objects.h"
#include "protobuf/decode.h"
#include "protobuf/frame.h"
#include "protobuf/msg_builder.h"
#include "sim/protobuf_hand.h"
#include "transport/serial/serial_port.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// A context on the simulated hand with a short reply pause, so faults stay cheap to test.
struct Link {
    explicit Link(sim::ProtobufHandProfile profile = {},
                  std::chrono::milliseconds reply_pause = 5ms,
                  std::chrono::milliseconds late_reply_quiet = kProtobufLateReplyQuiet)
        : sim(profile) {
        auto port = open_serial_port(sim.path(), profile.rs485_baudrate);
        if (!port) throw std::runtime_error(port.error().message());
        ctx = std::make_unique<ProtobufSerialContext>(std::move(*port), sim.path(), reply_pause,
                                                      late_reply_quiet);
    }
    sim::ProtobufHandSim sim;
    std::unique_ptr<ProtobufSerialContext> ctx;
};

std::vector<uint8_t> hand_info_request(uint8_t slave) {
    proto::UAppToMtr m;
    m.hand_info_req.emplace().req = true;
    return proto::encode_app_to_mtr(m, slave);
}

std::vector<uint8_t> voltage_request(uint8_t slave) {
    proto::UMainToMtr m;
    m.bat_volt_req.emplace().req = true;
    return proto::encode_mcu_to_mtr(m, slave);
}

float volts_of(const Result<std::vector<uint8_t>>& reply) {
    if (!reply) return -1;
    auto decoded = proto::decode_UMtrToMain(*reply);
    if (!decoded || !decoded->bat_volt_resp) return -2;
    return decoded->bat_volt_resp->bat_volt;
}

// A frame start whose length no hand sends: the largest the field holds.
const std::vector<uint8_t> kDamagedFrameStart = {'Q', 'z', 'V', 'P', 3, 2, 0xFF, 0xFF};

std::string board_sn_of(const std::vector<uint8_t>& payload) {
    auto reply = proto::decode_UMtrToApp(payload);
    if (!reply || !reply->hand_info_resp) return "<no hand info>";
    return reply->hand_info_resp->board_sn;
}

}  // namespace

TEST(ProtobufContext, RequestReturnsTheReplyPayload) {
    Link link;
    auto got = link.ctx->request(hand_info_request(10), 500);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(board_sn_of(*got), "T1PB2401000123");

    auto volt = link.ctx->request(voltage_request(10), 300);
    ASSERT_TRUE(volt.ok()) << volt.error().message();
    auto decoded = proto::decode_UMtrToMain(*volt);
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->bat_volt_resp.has_value());
    EXPECT_FLOAT_EQ(decoded->bat_volt_resp->bat_volt, 7.4f);
    // The hand heard exactly the two frames, as built.
    EXPECT_EQ(link.sim.hand().frames(),
              (std::vector<std::vector<uint8_t>>{hand_info_request(10), voltage_request(10)}));
}

TEST(ProtobufContext, RepliesThatArriveInAnyShape) {
    struct Case {
        const char* name;
        sim::ProtobufHandFaults faults;
    } cases[] = {
        {"leading noise", {.leading_noise = {0x00, 0x51, 0x7A, 0xFF, 0x13}}},
        {"noise ending in a magic's first bytes", {.leading_noise = {0x00, 0x51, 0x7A, 0x56}}},
        {"three-byte pieces", {.piece_size = 3, .piece_gap = 3ms}},
        {"two frames: the first counts", {.two_frames = true}},
        {"a damaged frame start before the reply", {.leading_noise = kDamagedFrameStart}},
    };
    Link link;
    for (const auto& c : cases) {
        link.sim.hand().set_faults(c.faults);
        auto got = link.ctx->request(hand_info_request(10), 500);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_EQ(board_sn_of(*got), "T1PB2401000123") << c.name;
    }
}

TEST(ProtobufContext, ReplyLongerThanOneRead) {
    sim::ProtobufHandProfile profile;
    profile.board_sn = std::string(3000, 'S');
    Link link(profile);
    auto got = link.ctx->request(hand_info_request(10), 500);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(board_sn_of(*got), profile.board_sn);
}

TEST(ProtobufContext, FailuresOfTheReply) {
    struct Case {
        const char* name;
        sim::ProtobufHandFaults faults;
        std::string error;
    };
    // Named rather than designated: GCC 12 at -O3 takes the vector a designated
    // initializer leaves at its default for uninitialized when the case is copied.
    sim::ProtobufHandFaults silence, bad_crc, cut_short, damaged_start;
    silence.silent = true;
    bad_crc.bad_crc = true;
    cut_short.piece_size = 16;
    cut_short.piece_gap = 400ms;
    damaged_start.leading_noise = kDamagedFrameStart;
    damaged_start.bare_payload = true;
    const Case cases[] = {
        {"silence", silence, "deadline has elapsed"},
        {"bad CRC", bad_crc, "CRC32 validation failed"},
        {"cut short at the deadline", cut_short, "Incomplete message: need 48 bytes, have 16"},
        {"only a damaged frame start", damaged_start,
         "Payload length 65535 (a frame of 65548 bytes) exceeds the longest a hand sends (4096, a "
         "frame of 4108)"},
    };
    Link link;
    for (const auto& c : cases) {
        link.sim.hand().set_faults(c.faults);
        auto got = link.ctx->request(hand_info_request(10), 100);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
}

TEST(ProtobufContext, BarePayloadComesBackRaw) {
    Link link;
    link.sim.hand().set_faults({.bare_payload = true});
    auto got = link.ctx->request(hand_info_request(10), 300);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // No magic: the bytes as read, which here happen to decode.
    EXPECT_EQ(board_sn_of(*got), "T1PB2401000123");
}

TEST(ProtobufContext, StaleReplyIsNotTakenByTheNextRequest) {
    Link link;
    link.sim.hand().set_faults({.delay = 150ms});
    auto late = link.ctx->request(hand_info_request(10), 20);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "deadline has elapsed");
    // Let the late reply land in the port's input, then ask something else.
    std::this_thread::sleep_for(250ms);
    link.sim.hand().set_faults({});
    auto volt = link.ctx->request(voltage_request(10), 300);
    ASSERT_TRUE(volt.ok()) << volt.error().message();
    auto decoded = proto::decode_UMtrToMain(*volt);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded->bat_volt_resp.has_value());
}

TEST(ProtobufContext, LateReplyIsNotTakenByTheRequestAfterIt) {
    // A hand that answers every request after its deadline: the first request's answer arrives
    // while the second request waits for its own, and must not be read as it.
    Link link({}, 5ms, 400ms);
    link.sim.hand().set_faults({.delay = 150ms});
    auto first = link.ctx->request(voltage_request(10), 40);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "deadline has elapsed");

    auto profile = link.sim.hand().profile();
    profile.bat_volt = 8.1f;
    link.sim.hand().set_profile(profile);
    EXPECT_FLOAT_EQ(volts_of(link.ctx->request(voltage_request(10), 600)), 8.1f);
    // Answered: the next request has no late reply to wait out.
    link.sim.hand().set_faults({});
    profile.bat_volt = 6.5f;
    link.sim.hand().set_profile(profile);
    EXPECT_FLOAT_EQ(volts_of(link.ctx->request(voltage_request(10), 300)), 6.5f);
}

TEST(ProtobufContext, ReplyIsReadWithoutWaitingOutTheReplyPause) {
    // The reply pause only moves the deadline: a request returns once its reply is whole. With
    // an hour's pause a request that slept through it would never come back.
    auto link = std::make_shared<Link>(sim::ProtobufHandProfile{}, std::chrono::hours(1));
    auto done = std::make_shared<std::promise<float>>();
    auto volts = done->get_future();
    // Detached and owning what it uses, so a request that hangs cannot hang the test program.
    std::thread([link, done] {
        done->set_value(volts_of(link->ctx->request(voltage_request(10), 300)));
    }).detach();
    ASSERT_EQ(volts.wait_for(60s), std::future_status::ready);
    EXPECT_FLOAT_EQ(volts.get(), 7.4f);
}

TEST(ProtobufContext, LineIsLeftToTheHandAfterItsReply) {
    // At 1200 bit/s three and a half characters take 29 ms: the next request is written no
    // sooner after the reply (a loaded machine only makes the gap longer).
    sim::ProtobufHandProfile slow;
    slow.rs485_baudrate = 1200;
    Link link(slow);
    ASSERT_FLOAT_EQ(volts_of(link.ctx->request(voltage_request(10), 2000)), 7.4f);
    ASSERT_FLOAT_EQ(volts_of(link.ctx->request(voltage_request(10), 2000)), 7.4f);
    const auto heard = link.sim.hand().frame_times();
    ASSERT_EQ(heard.size(), 2u);
    // The reply went out after the first request was heard; the second came a gap later.
    EXPECT_GE(heard[1] - heard[0], std::chrono::microseconds(29166));
}

TEST(ProtobufContext, HandsTimeToAnswerCountsFromTheReplyPause) {
    // 100 ms of timeout after a 300 ms pause: an answer at 150 ms is in time.
    Link link({}, 300ms);
    link.sim.hand().set_faults({.delay = 150ms});
    EXPECT_FLOAT_EQ(volts_of(link.ctx->request(voltage_request(10), 100)), 7.4f);
}

TEST(ProtobufContext, SerialPortConfigReadAndWrite) {
    Link link;
    auto cfg = link.ctx->get_serial_port_config(10);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(*cfg, (SerialPortConfig{10, 115200}));

    ASSERT_TRUE(link.ctx->set_serial_port_config(10, 12, 115200).ok());
    // No reply is awaited; the hand now answers as 12 (and still on module 2).
    auto again = link.ctx->get_serial_port_config(12);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, (SerialPortConfig{12, 115200}));

    for (auto faults : {sim::ProtobufHandFaults{.missing_field = true},
                        sim::ProtobufHandFaults{.undecodable = true}}) {
        link.sim.hand().set_faults(faults);
        auto bad = link.ctx->get_serial_port_config(12);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message(), "Failed to parse serial port config response");
    }
}

TEST(ProtobufContext, OtherSlaveIdsGetNoAnswer) {
    Link link;  // the hand is slave 10
    // 11 and 255 name other modules: silence.
    for (uint8_t slave : {11, 255}) {
        auto got = link.ctx->request(hand_info_request(slave), 50);
        ASSERT_FALSE(got.ok()) << int(slave);
        EXPECT_EQ(got.error().message(), "deadline has elapsed");
    }
    // Below 10 the motor board is addressed as module 2.
    EXPECT_TRUE(link.ctx->request(hand_info_request(3), 300).ok());
}

TEST(ProtobufContext, ContextCloseReleasesTheLink) {
    sim::ProtobufHandSim sim;
    auto ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(sim.path(), 10, 115200);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    ASSERT_TRUE(ctx->protobuf_ctx != nullptr);
    EXPECT_TRUE(ctx->protobuf_ctx->request(hand_info_request(10), 500).ok());
    ASSERT_TRUE(ctx->close().ok());
    EXPECT_EQ(ctx->protobuf_ctx, nullptr);
    // The port is free again.
    EXPECT_TRUE(open_serial_port(sim.path(), 115200).ok());
}

TEST(ProtobufContext, LinkWithoutAPortFailsCleanly) {
    ProtobufSerialContext none;
    auto got = none.request(hand_info_request(10), 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "serial port is closed");
    auto sent = none.send(hand_info_request(10));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "serial port is closed");
}
