// Protobuf handles: protobuf_open reaches the simulated first-generation hand, requests run
// under the handle's lock, closing waits for the request in progress, and later requests fail
// cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "device/protobuf_link.h"
#include "discovery/serial_probe.h"
#include "exports/export_frame.h"
#include "protobuf/decode.h"
#include "protobuf/msg_builder.h"
#include "qz_velmo_sdk.h"
#include "sim/protobuf_hand.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// Encodes a hand-information request with req set to true, addressed to the given slave. The probe
// test compares the simulator's recorded frames with it, so the probe must send exactly these
// bytes.
std::vector<uint8_t> hand_info_request(uint8_t slave) {
    proto::UAppToMtr m;
    m.hand_info_req.emplace().req = true;
    return proto::encode_app_to_mtr(m, slave);
}

}  // namespace

TEST(ProtobufHandle, OpenRequestClose) {
    sim::ProtobufHandSim sim;
    DeviceHandler* handle = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(handle, nullptr);
    auto reply = cexp::run_blocking(handle, [](DeviceContext& ctx) {
        return protobuf_request(ctx, hand_info_request(10), 500);
    });
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    auto decoded = proto::decode_UMtrToApp(*reply);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->hand_info_resp->fw_version, "1.4.2");
    protobuf_close(handle);
    // The port is free again.
    DeviceHandler* again = protobuf_open(sim.path().c_str(), 10, 115200);
    ASSERT_NE(again, nullptr);
    close_device_handler(again, 5);
}

TEST(ProtobufHandle, RefusedSlaveIdLeavesThePortFree) {
    sim::ProtobufHandSim sim;
    // Slave id 248 and a null path are refused while 247 opens, which pins 247 as the highest id
    // accepted.
    EXPECT_EQ(protobuf_open(sim.path().c_str(), 248, 0), nullptr);
    EXPECT_EQ(protobuf_open(nullptr, 10, 0), nullptr);
    DeviceHandler* handle = protobuf_open(sim.path().c_str(), 247, 0);
    ASSERT_NE(handle, nullptr);
    protobuf_close(handle);
}

TEST(ProtobufHandle, CloseWaitsForTheRequestInProgressAndLaterOnesFail) {
    sim::ProtobufHandSim sim;
    // The simulated hand holds its reply for 150 ms, so the close below is sure to arrive while
    // the request is still waiting.
    sim.hand().set_faults({.delay = 150ms});
    DeviceHandler* handle = protobuf_open(sim.path().c_str(), 10, 0);
    ASSERT_NE(handle, nullptr);
    SharedContext kept = handle->inner;  // as a detached request would hold it

    // The request signals once its turn has begun. Without waiting on that signal, the close could
    // take the lock first, and the request would then fail instead of succeeding.
    std::promise<void> started;
    auto in_progress = std::async(std::launch::async, [&] {
        return cexp::run_blocking(handle, [&](DeviceContext& ctx) {
            started.set_value();
            return protobuf_request(ctx, hand_info_request(10), 1000);
        });
    });
    started.get_future().wait();
    protobuf_close(handle);  // waits for the request's turn to end
    auto reply = in_progress.get();
    EXPECT_TRUE(reply.ok()) << reply.error().message();

    // Taking the lock's turn, as run_blocking would, lets a request run against the kept context
    // after the close. It must fail with kNoProtobufLink rather than reach the port.
    rt::FifoTurn turn(*kept->lock);
    auto later = protobuf_request(kept->ctx, hand_info_request(10), 100);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message(), kNoProtobufLink);
}

TEST(ProtobufHandle, ProbeFindsTheFirstGenerationHand) {
    sim::ProtobufHandSim sim;
    discovery::ProbeTimings quick;
    quick.protobuf_reply_pause = 20ms;
    quick.protobuf_reply_deadline = 200ms;
    // The shortened pause and deadline keep the probe quick. The recorded frames show it sent
    // exactly one hand-information request for slave 10.
    auto found = discovery::probe_protobuf_port(sim.path(), quick);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->protocol, ProtocolType::Protobuf);
    EXPECT_EQ(found->slave_id, 10);
    EXPECT_EQ(sim.hand().frames(), std::vector<std::vector<uint8_t>>{hand_info_request(10)});
}
