// The USB CAN FD adapter as the CAN back end, from the exports down to the
// bulk records, against the simulated adapter: a detected record opened over
// CAN FD and CAN 2.0, the channel set-up the adapter receives, status, motion
// and register reads, bus faults, rate refusals, re-use, listing and closing.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "device/device_context.h"
#include "exports/export_frame.h"
#include "hand/status_export_support.h"
#include "qz_velmo_sdk.h"
#include "sim/sim_usb_adapter.h"
#include "support/log_capture.h"
#include "transport/can/adapters/can_adapters.h"
#include "transport/can/adapters/usb/morvane_backend.h"
#include "transport/can/adapters/usb/morvane_usb_device.h"
#include "transport/can/can_receive_engine.h"
#include "transport/can/can_registry.h"

namespace velmo {
namespace {

using testing::LogCapture;
using Level = log::Level;
using Bytes = std::vector<uint8_t>;

using testing::positions;
using testing::StatusPtr;

// Exact control payloads expected for the 1 Mbit/s and 5 Mbit/s timing requests, compared byte for
// byte with what the simulated adapter received.
const Bytes kTiming1M{0, 0, 0, 0, 63, 0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0};
const Bytes kTiming5M{0, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0};

// Builds a zero-filled detected-device record for `init_from_detected`. The port name is only
// pointed to, so the string must outlive the call. The cast only fits the C struct's `char*`
// field.
CDetectedDevice record(uint8_t protocol, const char* port, uint32_t rate, uint32_t data_rate) {
    CDetectedDevice d{};
    d.protocol = protocol;
    d.port_name = const_cast<char*>(port);
    d.slave_id = 1;
    d.baudrate = rate;
    d.data_baudrate = data_rate;
    d.sku_type = 1;
    return d;
}

// SetUp sets the adapter's start settle to 0 because the simulated bus is quiet from the start.
// TearDown restores 100 ms, since the setting outlives the fixture. Both channels get a CAN FD and
// a CAN 2.0 hand 1.
class MorvaneEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        set_morvane_start_settle(std::chrono::milliseconds(0));
        for (uint8_t ch : {0, 1}) {
            usb.canfd(ch).add_hand(1);
            usb.can20(ch).add_hand(1);
        }
        usb.install();
    }
    void TearDown() override {
        morvane_close();
        set_morvane_start_settle(std::chrono::milliseconds(100));
    }
    // The Modbus read requests that crossed the wire: (address, count).
    std::vector<std::pair<uint16_t, uint16_t>> register_reads() const {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const auto& f : usb.written())
            if (f.flags == 6 && f.data.size() >= 6 && (f.data[1] == 3 || f.data[1] == 4))
                out.emplace_back(f.data[2] << 8 | f.data[3], f.data[4] << 8 | f.data[5]);
        return out;
    }

    sim::SimUsbAdapter usb;
};

TEST_F(MorvaneEndToEnd, DetectedCanFdRecordOnChannelOne) {
    // The port "morvane:1" picks channel 1, and every control and frame below must name channel 1.
    const CDetectedDevice d = record(VELMO_PROTOCOL_CANFD, "morvane:1", 1'000'000, 5'000'000);
    DeviceHandler* h = init_from_detected(&d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(can_owner_tag(), "morvane");

    // Arbitration timing, data timing, then the start with CAN FD and hardware
    // timestamps, all for channel 1.
    auto controls = usb.controls();
    // Exactly three control requests are expected (1, then 7, then 2), each with value 1, the
    // channel.
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].request, 1);
    EXPECT_EQ(controls[0].data, kTiming1M);
    EXPECT_EQ(controls[1].request, 7);
    EXPECT_EQ(controls[1].data, kTiming5M);
    EXPECT_EQ(controls[2].request, 2);
    EXPECT_EQ(controls[2].data, (Bytes{1, 0, 0, 0, 0x10, 0x01, 0, 0}));
    for (const auto& c : controls) EXPECT_EQ(c.value, 1);

    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{100, 200, 300, 400, 500, 600}));
    velmo_set_finger_position(h, 1, 2, 777);
    EXPECT_EQ(positions(h)[1], 777);

    auto& bank = usb.canfd(1).hand(1)->bank();
    for (uint16_t i = 0; i < 40; ++i) bank.set(sim::RegisterKind::Holding, 3000 + i, 1000 + i);
    // Status and motion exchanges may already have recorded reads. Only the later ones are
    // compared against the 29 + 11 split starting at 3000 and 3029.
    const size_t before = register_reads().size();
    auto regs = cexp::run_blocking(
        h, [](DeviceContext& ctx) { return ctx.read_holding_registers(1, 3000, 40); });
    ASSERT_TRUE(regs.ok()) << regs.error().chain();
    ASSERT_EQ(regs->size(), 40u);
    for (uint16_t i = 0; i < 40; ++i) EXPECT_EQ((*regs)[i], 1000 + i);
    auto reads = register_reads();
    reads.erase(reads.begin(), reads.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(reads, (std::vector<std::pair<uint16_t, uint16_t>>{{3000, 29}, {3029, 11}}));
    // Every record must be on channel 1, be CAN FD (flags 6), use an extended id and carry echo id
    // 0.
    for (const auto& f : usb.written()) {
        EXPECT_EQ(f.channel, 1);
        EXPECT_EQ(f.flags, 6);
        EXPECT_TRUE(f.extended);
        EXPECT_EQ(f.echo_id, 0u);
    }
    uint16_t out[4];
    // As over SocketCAN, the raw register export refuses a CAN FD handler with -1.
    EXPECT_EQ(velmo_read_holding_registers(h, 1, 3000, 4, out), -1);

    close_device_handler(h, VELMO_PROTOCOL_CANFD);
    EXPECT_EQ(can_owner_tag(), "external");
    // Closing the handler releases both the route and the adapter's USB handle.
    EXPECT_EQ(usb.handles_held(), 0u);
}

TEST_F(MorvaneEndToEnd, DetectedCan20RecordOnChannelZero) {
    LogCapture logs;
    // A data rate of 0 in a CAN 2.0 record makes the data timing equal the arbitration timing, so
    // `kTiming1M` is expected for request 7.
    const CDetectedDevice d = record(VELMO_PROTOCOL_CAN, "morvane:0", 1'000'000, 0);
    DeviceHandler* h = init_from_detected(&d);
    ASSERT_NE(h, nullptr);
    // CAN 2.0 still sends a data timing (the arbitration rate's), and starts without CAN FD.
    auto controls = usb.controls();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[1].request, 7);
    EXPECT_EQ(controls[1].data, kTiming1M);
    // The CAN 2.0 start differs from the CAN FD start only in byte 5, which is 0 here and 0x01 at
    // channel 1 with CAN FD.
    EXPECT_EQ(controls[2].data, (Bytes{1, 0, 0, 0, 0x10, 0, 0, 0}));
    EXPECT_TRUE(logs.contains(Level::Info,
                              "Morvane CAN device initialized: channel=0, arb_baud=1000000, "
                              "data_baud=1000000"));
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane CAN initialized: channel=0, baudrate=1000000"));

    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{100, 200, 300, 400, 500, 600}));
    const uint16_t target[6] = {1000, 900, 800, 700, 600, 500};
    velmo_set_finger_positions(h, 1, target, 6);
    EXPECT_EQ(positions(h), (std::array<uint16_t, 6>{1000, 900, 800, 700, 600, 500}));
    for (const auto& f : usb.written()) {
        EXPECT_EQ(f.channel, 0);
        EXPECT_EQ(f.flags, 0);
        EXPECT_LE(f.data.size(), 8u);
    }
    close_device_handler(h, VELMO_PROTOCOL_CAN);
    EXPECT_EQ(can_owner_tag(), "external");
}

// Each fault setting is run through both a CAN FD and a CAN 2.0 open on channel 0. A status read
// must still come back with the hand's last position, 600.
TEST_F(MorvaneEndToEnd, BusAndTransferFaultsLeaveTheRepliesIntact) {
    struct Case {
        const char* what;
        sim::SimUsbKnobs knobs;
    };
    sim::SimUsbKnobs errors, other, several, short_last, partial;
    errors.error_frames = true;
    other.other_channel = true;
    several.records_per_transfer = 0;
    short_last.records_per_transfer = 0;
    short_last.short_last_record = true;
    // Partial writes: the adapter takes 33 bytes per write, so one record needs several writes.
    partial.write_chunk = 33;
    for (const Case& c : {Case{"error frames", errors}, Case{"the other channel", other},
                          Case{"several records a transfer", several},
                          Case{"short last record", short_last}, Case{"partial writes", partial}}) {
        usb.set_knobs(c.knobs);
        for (bool fd : {true, false}) {
            ASSERT_TRUE(morvane_open(0, fd, 1'000'000, 5'000'000).ok()) << c.what;
            const uint8_t protocol = fd ? VELMO_PROTOCOL_CANFD : VELMO_PROTOCOL_CAN;
            DeviceHandler* h = init_device_handler(protocol, fd ? 1 : 0);
            StatusPtr s(velmo_get_motor_status(h, 1));
            ASSERT_NE(s, nullptr) << c.what << (fd ? " (CAN FD)" : " (CAN 2.0)");
            EXPECT_EQ(s->positions[5], 600) << c.what;
            close_device_handler(h, protocol);
        }
    }
}

// Asking for the channel count already opens the adapter (one handle held). The later
// `morvane_open` reuses that connection and does not open again.
TEST_F(MorvaneEndToEnd, ChannelCountThenOpenReusesTheConnection) {
    auto count = morvane_channel_count();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(usb.handles_held(), 1u);
    LogCapture logs;
    ASSERT_TRUE(morvane_open(1, true, 1'000'000, 5'000'000).ok());
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane device already open, reusing connection"));
    EXPECT_EQ(usb.opens(), 1u);
}

// Each refused rate leaves route ownership and the sent controls unchanged: the check comes before
// any control request.
TEST_F(MorvaneEndToEnd, RefusedRatesAndAFailedOpenChangeNothingElse) {
    ASSERT_TRUE(morvane_open(0, true, 1'000'000, 5'000'000).ok());
    const size_t controls = usb.controls().size();
    struct Case {
        bool fd;
        uint32_t arb, data;
        const char* error;
    };
    for (const Case& c :
         {Case{true, 125'000, 5'000'000, "Unsupported arbitration baudrate: 125000"},
          Case{false, 0, 0, "Unsupported arbitration baudrate: 0"},
          Case{true, 500'000, 4'000'000, "Unsupported data baudrate: 4000000"}}) {
        auto s = morvane_open(1, c.fd, c.arb, c.data);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.error);
        EXPECT_EQ(can_owner_tag(), "morvane");
        EXPECT_EQ(usb.controls().size(), controls);
    }
    // CAN 2.0 has no data phase: an odd data rate falls back with a warning.
    LogCapture logs;
    // In CAN 2.0 the unsupported 4 Mbit/s data rate is only warned about and replaced with 5
    // Mbit/s.
    ASSERT_TRUE(morvane_open(1, false, 500'000, 4'000'000).ok());
    EXPECT_TRUE(logs.contains(Level::Warn, "Unsupported data baudrate: 4000000, using 5Mbps"));

    // Unplugged while we own the route: the route is released, the error is the driver's.
    sim::SimUsbKnobs none;
    none.adapters = 0;
    usb.set_knobs(none);
    {
        // Closing the device under its mutex plays an unplug. The owner tag stays "morvane" until
        // the next open fails.
        std::lock_guard lk(MORVANE_DEVICE().mu);
        MORVANE_DEVICE().device.close();
    }
    EXPECT_EQ(can_owner_tag(), "morvane");
    // With no adapter present, the open fails with the driver's message and the route goes back to
    // "external".
    auto s = morvane_open(0, true, 1'000'000, 5'000'000);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Morvane ZIR2OZEDA device not found");
    EXPECT_EQ(can_owner_tag(), "external");
}

// A CAN FD receive that times out empties the frame queue of every channel, not only its own.
TEST_F(MorvaneEndToEnd, CanFdTimeOutEmptiesTheQueuesOfEveryChannel) {
    sim::SimUsbKnobs all_at_once;
    all_at_once.records_per_transfer = 0;
    usb.set_knobs(all_at_once);
    ASSERT_TRUE(morvane_open(0, true, 1'000'000, 5'000'000).ok());
    // Eleven frames of channel 1 arrive while channel 0 waits for another id.
    for (uint32_t i = 0; i < 11; ++i) {
        MorvaneHostFrame f;
        f.echo_id = kMorvaneBusEchoId;
        f.can_id = 0x20000 + i;
        f.extended = true;
        f.channel = 1;
        f.data = {1};
        f.dlc = 1;
        auto r = *encode_host_frame(f);
        usb.inject({r.begin(), r.end()});
    }
    {
        std::lock_guard lk(MORVANE_DEVICE().mu);
        // A read waiting for another identifier leaves all eleven frames queued.
        ASSERT_TRUE(MORVANE_DEVICE().device.read_frame(true, 0, true, 0x181).ok());
        EXPECT_EQ(MORVANE_DEVICE().device.queued_frames(), 11u);
    }
    // A no-op sleeper makes the receive's pauses take no time. It is reset to null right after.
    set_can_receive_sleeper([](std::chrono::milliseconds) {});
    LogCapture logs;
    // Slave 5's expected id 0x050100 never comes, so the receive returns empty and logs the 11
    // queued frames and the timeout.
    EXPECT_TRUE(morvane_canfd_receive(0, 5, 0x050100).empty());
    set_can_receive_sleeper(nullptr);
    EXPECT_TRUE(
        logs.contains(Level::Debug, "Morvane CANFD RX: frame_buffer has 11 frames before recv"));
    EXPECT_TRUE(logs.contains(
        Level::Debug, "Morvane CANFD timeout for slave_id=0x05, expected_can_id=0x00050100"));
    std::lock_guard lk(MORVANE_DEVICE().mu);
    // After the timeout, none of channel 1's frames remain queued.
    EXPECT_EQ(MORVANE_DEVICE().device.queued_frames(), 0u);
}

TEST_F(MorvaneEndToEnd, HandlersWithoutAnOpenAdapter) {
    LogCapture logs;
    // With no device open, sends fail. The 9-byte CAN 2.0 send is refused for its length first.
    // Receives return empty results and log a warning rather than failing.
    EXPECT_EQ(morvane_canfd_send(0, 1, 0x10108, {1}).error().message(),
              "Morvane CANFD send error: Device not open");
    EXPECT_EQ(morvane_can_send(0, 1, 0x81, Bytes(9, 0)).error().message(),
              "Data length exceeds 8 bytes");
    EXPECT_TRUE(morvane_canfd_receive(0, 1, 0x10100).empty());
    EXPECT_TRUE(morvane_can_receive(0, 0x81, 0)->empty());
    EXPECT_TRUE(logs.contains(Level::Warn, "Morvane CANFD receive error: Device not open"));
    EXPECT_TRUE(logs.contains(Level::Warn, "Morvane receive error: Device not open"));
}

TEST_F(MorvaneEndToEnd, ListingAndClosing) {
    sim::SimUsbKnobs two;
    two.adapters = 2;
    usb.set_knobs(two);
    // Listing two adapters holds no USB handle afterwards.
    auto list = morvane_list_devices();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].product, "ZIR2OZEDA USB CAN FD");
    EXPECT_EQ((*list)[1].device_address, 6);
    EXPECT_EQ(usb.handles_held(), 0u);

    // When access is denied, both adapters are still listed with bus data, but without the
    // manufacturer string.
    two.access_denied = true;
    usb.set_knobs(two);
    list = morvane_list_devices();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].bus_number, 3);
    EXPECT_FALSE((*list)[0].manufacturer.has_value());

    LogCapture logs;
    // Closing logs both the adapter's close and the CAN device's close.
    morvane_close();
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane ZIR2OZEDA closed"));
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane CAN device closed"));
}

}  // namespace
}  // namespace velmo
