// Identity reads of the scanners: the silent SKU read on the Modbus RTU client
// alone, the device-information read under a deadline, the raw probe reads.
#include "hand/identity_reads.h"

#include <gtest/gtest.h>

#include <thread>

#include "device/register_attempts.h"
#include "hand/config_test_support.h"

namespace velmo::hand {
namespace {

using namespace velmo::testing;
using namespace std::chrono_literals;

// Packs text into the ten words a text read returns, first character of each pair in the high
// byte: "AB" becomes 0x4142; characters past 20 are dropped and unused words stay 0.
std::vector<uint16_t> text_words(const std::string& text) {
    std::vector<uint16_t> words(10, 0);
    for (size_t i = 0; i < text.size() && i < 20; ++i)
        words[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << (i % 2 ? 0 : 8));
    return words;
}

TEST(SilentSku, ModbusClientOnly) {
    {
        // A CAN FD context without a Modbus client is refused with its own message, even though
        // CAN FD maps to the register wire in the wire picker.
        DeviceContext canfd;
        canfd.protocol_type = static_cast<uint8_t>(ProtocolType::CanFd);
        canfd.canfd_master_id = 1;
        auto r = get_sku_type_silent(canfd, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Modbus RTU context is not initialized");
    }
    // A protobuf context fails earlier, at the wire choice, with the shared no-wire message.
    Rig pb = make_rig(Link::Protobuf);
    EXPECT_EQ(get_sku_type_silent(pb.ctx, 1).error().message(),
              "Operation requires Modbus or CAN FD protocol");
}

TEST(SilentSku, FailuresFoldedAndUnlogged) {
    // An exception reply, a timeout and a transport failure all fold into one message, log nothing
    // and are tried once, so a scan over absent slaves stays quiet.
    for (RegistersOutcome failure : {exception(2), timeout(), transport("gone")}) {
        LogCapture log;
        ScriptedHand hand = scripted_hand(10, {failure});
        auto r = get_sku_type_silent(hand.ctx, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Read failed (silent mode for scanning)");
        EXPECT_TRUE(log.records().empty());
        EXPECT_EQ(hand.requests().size(), 1u);  // one attempt
    }
}

TEST(SilentSku, CodesAndTheClientPointedAtEachSlave) {
    // Each call points the client at its slave before reading holding register 901; codes 0 and 4
    // come back as MediumRight and SmallLeft, and the context keeps the last slave id afterwards.
    ScriptedHand hand = scripted_hand(10, {values({0}), values({4})});
    EXPECT_EQ(get_sku_type_silent(hand.ctx, 2).value(), SkuType::MediumRight);
    EXPECT_EQ(get_sku_type_silent(hand.ctx, 3).value(), SkuType::SmallLeft);
    EXPECT_EQ(hand.script->slave_switches(), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(hand.ctx.rtu_slave_id, 3);
    EXPECT_EQ(hand.requests(),
              (std::vector<std::string>{"read holding 901 x1", "read holding 901 x1"}));
}

TEST(SilentSku, CanSideByte) {
    CanRecorder bus;
    // The reply is queued before the call so the read finds it on the recorder; here the SKU comes
    // from that CAN frame, not from a register.
    bus.reply(CanFrame{0x0D6, {1, 1}});
    DeviceContext ctx = can_context();
    EXPECT_EQ(get_sku_type_silent(ctx, 1).value(), SkuType::MediumRight);
}

// A hand that hangs on the firmware text until the caller's deadline has passed.
class HangsOnFirmware final : public ModbusClient {
  public:
    // The wrapped client serves everything except the input read at 3000; deadlines is owned by
    // the test and must outlive this client.
    HangsOnFirmware(std::unique_ptr<ModbusClient> inner, Clock::time_point until,
                    std::vector<Clock::time_point>* deadlines)
        : inner_(std::move(inner)), until_(until), deadlines_(deadlines) {}
    void set_slave(uint8_t s) override { inner_->set_slave(s); }
    RegistersOutcome read_holding_registers(uint16_t a, uint16_t n, Clock::time_point d) override {
        return inner_->read_holding_registers(a, n, d);
    }
    RegistersOutcome read_input_registers(uint16_t a, uint16_t n, Clock::time_point d) override {
        // Only the read at 3000 hangs: it records the deadline it was handed, sleeps until until_,
        // and then reports a timeout.
        if (a != 3000) return inner_->read_input_registers(a, n, d);
        deadlines_->push_back(d);
        std::this_thread::sleep_until(until_);
        return ModbusFault::timeout();
    }
    WriteOutcome write_single_register(uint16_t a, uint16_t v, Clock::time_point d) override {
        return inner_->write_single_register(a, v, d);
    }
    WriteOutcome write_multiple_registers(uint16_t a, std::span<const uint16_t> v,
                                          Clock::time_point d) override {
        return inner_->write_multiple_registers(a, v, d);
    }
    // Disconnect never reaches the wrapped client and always succeeds.
    Status disconnect() override { return {}; }

  private:
    std::unique_ptr<ModbusClient> inner_;
    Clock::time_point until_;
    std::vector<Clock::time_point>* deadlines_;
};

TEST(DeviceInfoWithin, DeadlinePassingDuringTheFirmwareRead) {
    // The script answers only the first two reads, a one-word value and then the serial text; the
    // firmware read at 3000 is intercepted by the wrapper and never reaches the script.
    auto script = client_script({values({1}), values(text_words("QZKAR2405000101"))});
    // The wrapper sleeps until this same instant, so the deadline has passed by the time the
    // firmware read returns.
    const Clock::time_point deadline = Clock::now() + 500ms;
    std::vector<Clock::time_point> firmware_deadlines;
    DeviceContext ctx = DeviceContext::from_modbus_client(
        std::make_unique<HangsOnFirmware>(std::make_unique<ScriptedClient>(script), deadline,
                                          &firmware_deadlines),
        "/dev/fake", 115200, 1);
    auto info = get_device_info_within(ctx, 1, deadline);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), "deadline has elapsed");
    ASSERT_EQ(firmware_deadlines.size(), 1u);  // no second attempt past the deadline
    // The client gets a deadline no later than the caller's, so the bound reaches the transport
    // instead of only being checked afterwards.
    EXPECT_LE(firmware_deadlines[0], deadline);
    EXPECT_EQ(ctx.slave(1).value()->hardware_type, 1);  // stored from the serial number

    // Once the scope has ended, ordinary reads have no deadline again.
    EXPECT_TRUE(regs::check_deadline().ok());
}

TEST(DeviceInfoWithin, CompletesLikeTheUnboundedRead) {
    // Three scripted answers cover the whole read: a one-word value, the serial text and the
    // firmware text; with a ten-second bound nothing is cut short and value 2 yields MediumLeft.
    ScriptedHand hand = scripted_hand(
        10, {values({2}), values(text_words("QZVBR2405001001")), values(text_words("V2.3.1"))});
    auto info = get_device_info_within(hand.ctx, 1, Clock::now() + 10s);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->sku_type, SkuType::MediumLeft);
    EXPECT_EQ(info->hand_type, 0);
}

TEST(ProbeReads, RawWordsOfTheAddressedSlave) {
    // Under the packing text_words uses, a zero high byte in the first word ends the text at once,
    // though later words still hold data.
    const std::vector<uint16_t> words = {0x0041, 0x4243, 0, 0, 0, 0, 0, 0, 0, 0};
    ScriptedHand hand = scripted_hand(10, {values(words), exception(2)});
    auto serial = probe_read_serial_number(hand.ctx, Clock::now() + 50ms);
    ASSERT_TRUE(serial.ok());
    EXPECT_EQ(*serial, words);  // undecoded: as text these words are empty
    auto firmware = probe_read_firmware_version(hand.ctx, Clock::now() + 50ms);
    ASSERT_FALSE(firmware.ok());
    // The serial number comes from input register 3010 and the firmware from 3000, ten words each;
    // both probes read whichever slave the client already points at, so no switch is made.
    EXPECT_EQ(hand.requests(),
              (std::vector<std::string>{"read input 3010 x10", "read input 3000 x10"}));
    EXPECT_TRUE(hand.script->slave_switches().empty());

    // A default context has no Modbus client, and the probe's message differs from the one the
    // silent SKU read gives.
    DeviceContext none;
    EXPECT_EQ(probe_read_serial_number(none, Clock::now()).error().message(),
              "Modbus context not available");
}

}  // namespace
}  // namespace velmo::hand
