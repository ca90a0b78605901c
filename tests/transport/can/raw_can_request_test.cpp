// Raw requests of the firmware upgrade over CAN FD and CAN 2.0.
#include "transport/can/raw_can_request.h"

#include <gtest/gtest.h>

#include "device/device_context.h"
#include "device/enums.h"
#include "sim/scripted_can_bus.h"
#include "support/log_capture.h"
#include "transport/can/can_registry.h"
#include "transport/can/canfd_context.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;

// Protocol numbers as can_dfu_request takes them in its first argument.
constexpr uint8_t kCan = static_cast<uint8_t>(ProtocolType::Can);
constexpr uint8_t kCanFd = static_cast<uint8_t>(ProtocolType::CanFd);
constexpr uint8_t kModbus = static_cast<uint8_t>(ProtocolType::Modbus);

class RawCanRequestTest : public ::testing::Test {
  protected:
    // Each test's bus registers under the ZQWL tag, so requests go to this scripted bus.
    void SetUp() override { bus.register_backend(std::string(kCanOwnerZqwl)); }
    sim::ScriptedCanBus bus;
};

TEST_F(RawCanRequestTest, CanFdRequestsGoOutPaddedAndTakeTheFirstFrameOfTheirSlaveAndMaster) {
    const Bytes request{0xA5, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8};  // 10 bytes: sent as 12
    const Bytes answer = {0xA5, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Only the last frame carries slave 3 and master 1, so the two before it must be passed over.
    bus.script({CanFrame{canfd_identifier(3, 2, 12), Bytes{1}},  // another master
                CanFrame{canfd_identifier(4, 1, 12), Bytes{2}},  // another slave
                CanFrame{canfd_identifier(3, 1, 2), answer}});
    auto reply = can_dfu_request(kCanFd, 1, 3, request);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    // The reply comes back byte for byte as received, its zero padding included, with no Modbus
    // CRC or function checks.
    EXPECT_EQ(*reply, answer) << "padding included, no Modbus checks";
    ASSERT_EQ(bus.sent().size(), 1u);
    EXPECT_EQ(bus.sent()[0].can_id, 0x0003010Au);
    Bytes on_wire = request;
    // The request padded with zeros up to 12 bytes is what must appear on the bus.
    on_wire.resize(12, 0);
    EXPECT_EQ(bus.sent()[0].data, on_wire);
}

TEST_F(RawCanRequestTest, CanFdFailures) {
    struct Case {
        const char* name;
        Bytes request;
        std::vector<CanFrame> frames;
        const char* error;
    };
    const Case cases[] = {
        {"nothing answers", {1, 2, 3}, {}, "No response from slave"},
        {"only others answer",
         {1, 2, 3},
         {CanFrame{canfd_identifier(9, 1, 1), {1}}},
         "No matching CAN FD response for the current request"},
        {"four frames of others",
         {1},
         std::vector<CanFrame>(4, CanFrame{canfd_identifier(9, 1, 1), {1}}),
         "No matching CAN FD response for function 0x00"},
        {"an empty request", {}, {}, "Invalid can_dlc length, expected 0~64 bytes, got 0"},
        {"65 bytes", Bytes(65, 1), {}, "Data length exceeds 64 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus per case, so frames left over from one case cannot answer the next.
        sim::ScriptedCanBus fresh;
        fresh.register_backend(std::string(kCanOwnerZqwl));
        fresh.script(c.frames);
        auto reply = can_dfu_request(kCanFd, 1, 3, c.request);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message(), c.error);
    }
}

TEST_F(RawCanRequestTest, CanFdIsChosenByTheMasterIdAlone) {
    DeviceContext ctx;
    ctx.protocol_type = kCan;  // the master id wins
    ctx.canfd_master_id = 5;
    (void)can_dfu_request(ctx, 2, Bytes{1, 2});
    ASSERT_EQ(bus.sent().size(), 1u);
    EXPECT_EQ(bus.sent()[0].can_id, 0x00020502u);
}

TEST_F(RawCanRequestTest, Can20RequestsCarryTheSlaveInTheIdentifierAndTakeTheirSlavesReply) {
    bus.script({CanFrame{0x7FF, {0xF0, 0x01}}});
    testing::LogCapture logs;
    // With no master id, the CAN 2.0 path is taken.
    auto reply = can_dfu_request(kCan, std::nullopt, 15, Bytes{0xA5, 0xF0, 0, 0});
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, (Bytes{0xF0, 0x01}));
    ASSERT_EQ(bus.sent().size(), 1u);
    // Slave 15 goes out under identifier 0x780.
    EXPECT_EQ(bus.sent()[0].can_id, 0x780u);
    EXPECT_EQ(bus.sent()[0].data, (Bytes{0xA5, 0xF0, 0, 0})) << "not filled up to 8 bytes";
    // The debug log shows the identifier in uppercase hex and the data as lowercase hex bytes
    // joined by ", ".
    EXPECT_TRUE(logs.contains(log::Level::Debug,
                              "CAN DFU response from slave 15: ID=0x7FF, data=\"0xf0, 0x01\""));
}

// The bootloader's identifier is not fixed: a frame under any identifier that starts with a
// command byte is the reply, another slave's bits or 0x7FF included (whether it answers the
// command sent is the upgrade's to judge); a frame that starts with no command byte is skipped
// and the wait goes on.
TEST_F(RawCanRequestTest, Can20TakesAReplyUnderAnyIdentifierAndSkipsOtherTraffic) {
    struct Case {
        const char* name;
        std::vector<CanFrame> frames;
        std::optional<Bytes> reply;  // nullopt: "No response from slave"
        bool skips;                  // a frame was skipped on the way
    };
    const Case cases[] = {
        {"under another slave's bits", {CanFrame{0x100, {0xF1, 0}}}, Bytes{0xF1, 0}, false},
        {"under 0x7FF", {CanFrame{0x7FF, {0xF2, 0, 0, 4}}}, Bytes{0xF2, 0, 0, 4}, false},
        {"another slave's transfer-done is taken as it comes",
         {CanFrame{0x101, {0xF3, 0}}, CanFrame{0x080, {0xF2, 0, 0, 4}}},
         Bytes{0xF3, 0},
         false},
        {"this slave's parameter reply first",
         {CanFrame{0x0CE, {0x0E, 0x01}}, CanFrame{0x0FF, {0xF1, 0}}},
         Bytes{0xF1, 0},
         true},
        {"a byte below the command bytes, then one above",
         {CanFrame{0x080, {0xEF, 0}}, CanFrame{0x080, {0xF5, 0}}, CanFrame{0x300, {0xF4, 4}}},
         Bytes{0xF4, 4},
         true},
        {"only others", {CanFrame{0x080, {0x55}}, CanFrame{0x101, {0x0E, 1}}}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ScriptedCanBus fresh;
        fresh.register_backend(std::string(kCanOwnerZqwl));
        fresh.script(c.frames);
        testing::LogCapture logs;
        // Every case sends the one-byte request {0xF0} to slave 1.
        auto reply = can_dfu_request(kCan, std::nullopt, 1, Bytes{0xF0});
        if (c.reply) {
            ASSERT_TRUE(reply.ok()) << reply.error().message();
            EXPECT_EQ(*reply, *c.reply);
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error().message(), "No response from slave");
        }
        bool skipped = false;
        for (const auto& m : logs.messages(log::Level::Debug))
            skipped |= m.rfind("CAN DFU frame skipped while waiting for slave 1: ID=0x", 0) == 0;
        EXPECT_EQ(skipped, c.skips);
    }
}

TEST_F(RawCanRequestTest, Can20Failures) {
    struct Case {
        const char* name;
        uint8_t slave;
        Bytes request;
        const char* error;
        bool sends;
    };
    const Case cases[] = {
        {"slave 16 has no room in the identifier", 16, {1}, "Invalid slave ID", false},
        {"nine bytes do not fit a frame", 1, Bytes(9, 1), "Data length exceeds 8 bytes", false},
        {"nothing answers", 1, {1}, "No response from slave", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's bus counts sends across all cases, so the count is taken before each one.
        size_t sent = bus.sent().size();
        testing::LogCapture logs;
        auto reply = can_dfu_request(kCan, std::nullopt, c.slave, c.request);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message(), c.error);
        // The first two cases are refused before anything is sent; "nothing answers" sends its one
        // frame.
        EXPECT_EQ(bus.sent().size(), sent + (c.sends ? 1 : 0));
        if (c.sends) {
            EXPECT_TRUE(logs.contains(log::Level::Debug,
                                      "CAN DFU response from slave 1: ID=0x0, data=\"\""));
        }
    }
    // The backend's receive error is passed through as the message, unchanged.
    bus.fail_receives(Error("ZQWL receive error: Device not open"));
    auto reply = can_dfu_request(kCan, std::nullopt, 1, Bytes{1});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "ZQWL receive error: Device not open");
}

TEST_F(RawCanRequestTest, OtherLinksHaveNoCanInterface) {
    // Every protocol other than kCan is refused, kCanFd included, because without a master id
    // there is no CAN FD request to build.
    for (uint8_t protocol : {uint8_t{0}, kModbus, kCanFd, uint8_t{4}, uint8_t{5}}) {
        SCOPED_TRACE(protocol);
        auto reply = can_dfu_request(protocol, std::nullopt, 1, Bytes{1});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message(), "CAN interface not available");
    }
    // None of the refused protocols reaches the bus.
    EXPECT_TRUE(bus.sent().empty());
}

}  // namespace
}  // namespace velmo
