// A misbehaving peer must only ever produce errors: random replies on every
// wire, fed through the same paths a hand's replies take, never crash, hang or
// hand back values of the wrong size. Seeded, so a failure can be replayed.
#include <gtest/gtest.h>

#include <random>

#include "device/device_context.h"
#include "hand/motor_status.h"
#include "sim/scripted_can_bus.h"
#include "transport/can/canfd_context.h"
#include "transport/modbus/modbus_frame.h"

namespace velmo {
namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t max_len) {
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> out(len(rng));
    for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

// Half of the replies start like a plausible answer, so the checks past the
// first byte get exercised too.
std::vector<uint8_t> plausible_rtu_reply(std::mt19937& rng, uint8_t slave, uint8_t function) {
    auto bytes = random_bytes(rng, 64);
    if (rng() % 2 && bytes.size() >= 2) {
        bytes[0] = slave;
        bytes[1] = function;
        if (rng() % 2) append_modbus_crc(bytes);
    }
    return bytes;
}

TEST(GarbageReplies, RtuReplyParserOnlyReturnsFaultsOrTheAskedCount) {
    std::mt19937 rng(1234);
    const ModbusRequest requests[] = {
        ModbusRequest::read_holding_registers(901, 3),
        ModbusRequest::read_input_registers(2000, 24),
        ModbusRequest::write_single_register(1010, 7),
        ModbusRequest::write_multiple_registers(1070, std::vector<uint16_t>{1, 2, 3}),
    };
    for (int i = 0; i < 20000; ++i) {
        const auto& req = requests[i % 4];
        auto fn = *modbus_function_code(req.kind);
        auto reply = plausible_rtu_reply(rng, 1, fn);
        (void)reply_frame_length(req, 1, reply);
        auto outcome = parse_modbus_rtu_reply(req, 1, reply);
        if (auto* values = std::get_if<std::vector<uint16_t>>(&outcome)) {
            if (req.is_read()) {
                EXPECT_EQ(values->size(), req.count);
            }
        }
    }
}

TEST(GarbageReplies, CanFdReadsOnlyReturnErrorsOrTheAskedCount) {
    std::mt19937 rng(99);
    sim::ScriptedCanBus bus;
    bus.register_backend("socketcan");
    CanFdContext canfd(1);
    for (int i = 0; i < 3000; ++i) {
        std::vector<CanFrame> frames;
        for (size_t n = rng() % 3; n > 0; --n) {
            auto data = plausible_rtu_reply(rng, 1, 0x04);
            uint32_t id = rng() % 2 ? canfd_identifier(1, 1, static_cast<uint8_t>(data.size()))
                                    : static_cast<uint32_t>(rng());
            frames.push_back(CanFrame{id, data});
        }
        bus.script(std::move(frames));
        uint16_t count = static_cast<uint16_t>(1 + rng() % 29);
        auto values = canfd.read_input_registers(1, 2000, count);
        if (values) {
            EXPECT_EQ(values->size(), count);
        }
    }
}

TEST(GarbageReplies, Can20StatusReadsOnlyReturnErrorsOrSixFingers) {
    std::mt19937 rng(7);
    sim::ScriptedCanBus bus;
    bus.register_backend("socketcan");
    auto ctx = DeviceContext::create(2, std::nullopt);
    ASSERT_TRUE(ctx.ok());
    for (int i = 0; i < 2000; ++i) {
        // One batch per frame the status read sends; more than it needs is harmless.
        for (int k = 0; k < 8; ++k) {
            std::vector<CanFrame> frames;
            if (rng() % 4)
                frames.push_back(
                    CanFrame{static_cast<uint32_t>(rng() % 0x800), random_bytes(rng, 8)});
            bus.script(std::move(frames));
        }
        auto status = hand::get_motor_status(*ctx, 1);
        if (status) {
            EXPECT_GE(status->positions.size(), 6u);
            EXPECT_GE(status->speeds.size(), 6u);
        }
    }
}

}  // namespace
}  // namespace velmo
