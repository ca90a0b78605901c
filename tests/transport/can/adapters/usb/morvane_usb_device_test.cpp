// The USB CAN FD adapter's driver against the simulated adapter: the open
// sequence and its failures, the endpoint search, control requests, writes
// over partial transfers, bulk reads and the per-(channel, id) queues.
#include "transport/can/adapters/usb/morvane_usb_device.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "sim/sim_usb_adapter.h"
#include "support/log_capture.h"

namespace velmo {
namespace {

using testing::LogCapture;
using Level = log::Level;
using Bytes = std::vector<uint8_t>;

// Builds one raw bulk-in record the way the simulated adapter delivers it. raw_id is masked to 29
// bits for can_id, so flag bits never end up in the identifier. The extended flag comes from
// kMorvaneExtendedBit, and the error flag reaches the record only through the byte patch below.
// echo defaults to kMorvaneBusEchoId, which marks ordinary bus traffic; tests pass 0 or another
// value for echoes of the driver's own writes.
std::vector<uint8_t> bus_record(uint32_t raw_id, Bytes data, uint8_t channel = 0,
                                uint32_t echo = kMorvaneBusEchoId, uint32_t stamp = 0) {
    MorvaneHostFrame f;
    f.echo_id = echo;
    f.timestamp = stamp;
    f.can_id = raw_id & 0x1FFFFFFF;
    f.extended = raw_id & kMorvaneExtendedBit;
    // The DLC code is derived from the payload length, so callers pass only the bytes.
    f.dlc = canfd_dlc_for_length(data.size());
    f.data = std::move(data);
    f.channel = channel;
    // The dereference assumes encoding succeeds for every record these tests build.
    auto r = *encode_host_frame(f);
    // Sets the error flag in the encoded header when raw_id carries kMorvaneErrorBit; the driver
    // then reports the record as an error frame.
    if (raw_id & kMorvaneErrorBit) r[7] |= 0x20;
    return {r.begin(), r.end()};
}

// Each test gets one simulated adapter and one driver. SetUp installs the simulator before any
// open, and tests steer it through set_knobs before the calls they exercise.
class MorvaneDevice : public ::testing::Test {
  protected:
    void SetUp() override { usb.install(); }
    sim::SimUsbAdapter usb;
    MorvaneUsbDevice dev;
};

// Each case opens, checks and closes the same driver, so the loop also shows that close frees
// everything and the device opens again. The cases show how the channel count follows the
// configuration answer: byte 3 plus one in eight bits (1 gives 2, 0 gives 1, 0xFF wraps to 0), and
// an answer of only 2 bytes leaves the count at 1.
TEST_F(MorvaneDevice, OpenFindsTheAdapterAndReadsTheChannelCount) {
    struct Case {
        uint8_t byte3;
        size_t answer_length;
        uint8_t channels;
    };
    for (const Case& c : {Case{1, 12, 2}, Case{0xFF, 12, 0}, Case{0, 12, 1}, Case{3, 2, 1}}) {
        sim::SimUsbKnobs k;
        k.config_byte3 = c.byte3;
        k.config_answer_length = c.answer_length;
        k.kernel_driver = true;
        usb.set_knobs(k);
        LogCapture logs;
        ASSERT_TRUE(dev.open().ok());
        EXPECT_EQ(dev.channel_count(), c.channels);
        // Only interface 0 is claimed.
        EXPECT_EQ(usb.claimed(), Bytes{0});
        EXPECT_TRUE(logs.contains(Level::Info,
                                  fmt::format("Morvane ZIR2OZEDA opened: interface=0, ep_in=0x81, "
                                              "ep_out=0x02, channels={}",
                                              c.channels)));
        dev.close();
        EXPECT_EQ(usb.handles_held(), 0u);
    }
    // A kernel driver is attached on every open, so each of the four opens detaches it once.
    EXPECT_EQ(usb.detaches(), 4u);
}

// No open succeeds in this test. After every failing step the driver must still report closed,
// hold no USB handle and no claimed interface, and keep the channel count it had before.
TEST_F(MorvaneDevice, OpenFailingAtEachStepChangesNothing) {
    struct Case {
        const char* what;
        sim::SimUsbKnobs knobs;
        const char* error;
    };
    sim::SimUsbKnobs none, no_bulk, denied, claim, config;
    none.adapters = 0;
    no_bulk.no_bulk_endpoints = true;
    denied.access_denied = true;
    claim.claim_error = kUsbErrorBusy;
    config.config_error = kUsbErrorPipe;
    for (const Case& c :
         {Case{"none attached", none, "Morvane ZIR2OZEDA device not found"},
          Case{"no bulk endpoints", no_bulk, "USB error: No bulk endpoints found"},
          Case{"access denied", denied, "USB error: Access denied (insufficient permissions)"},
          Case{"claim", claim, "USB error: Resource busy"},
          Case{"configuration", config, "USB error: Pipe error"}}) {
        usb.set_knobs(c.knobs);
        auto s = dev.open();
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error().message(), c.error) << c.what;
        EXPECT_FALSE(dev.is_open()) << c.what;
        // 2 is what a driver that has never opened reports; a failed open must not overwrite it.
        EXPECT_EQ(dev.channel_count(), 2) << c.what;
        EXPECT_EQ(usb.handles_held(), 0u) << c.what;
        EXPECT_TRUE(usb.claimed().empty()) << c.what;
    }
}

// The reset error is logged at Warn and the open still succeeds.
TEST_F(MorvaneDevice, AFailedResetOnlyWarns) {
    sim::SimUsbKnobs k;
    k.reset_error = kUsbErrorNotFound;
    usb.set_knobs(k);
    LogCapture logs;
    ASSERT_TRUE(dev.open().ok());
    EXPECT_TRUE(logs.contains(Level::Warn, "Device reset failed (may be OK): Entity not found"));
}

// Endpoint entries are (address, transfer type): type 2 is bulk and 3 is interrupt, and an address
// with the high bit set is IN. The search needs a bulk IN and a bulk OUT in the same alternate
// setting, and it walks interfaces and their settings in order. Within one setting, a later
// endpoint of a direction replaces an earlier one. The result is (interface number, IN address,
// OUT address).
TEST(MorvaneEndpoints, SearchOverInterfacesAndAlternateSettings) {
    using Cfg = UsbConfiguration;
    struct Case {
        const char* what;
        Cfg config;
        std::optional<MorvaneEndpoints> found;
    };
    const std::vector<Case> cases = {
        {"plain", Cfg{{{UsbAltSetting{0, {{0x81, 2}, {0x02, 2}}}}}}, MorvaneEndpoints{0, 0x81, 2}},
        {"second alternate setting",
         Cfg{{{UsbAltSetting{0, {{0x81, 2}}}},
              {UsbAltSetting{1, {}}, UsbAltSetting{1, {{0x83, 2}, {0x04, 2}}}}}},
         MorvaneEndpoints{1, 0x83, 0x04}},
        {"later endpoint of a direction wins",
         Cfg{{{UsbAltSetting{0, {{0x81, 2}, {0x82, 2}, {0x01, 2}}}}}},
         MorvaneEndpoints{0, 0x82, 0x01}},
        {"interrupt endpoints only", Cfg{{{UsbAltSetting{0, {{0x81, 3}, {0x02, 3}}}}}},
         std::nullopt},
        {"no interfaces", Cfg{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find_bulk_endpoints(c.config), c.found) << c.what;
}

TEST_F(MorvaneDevice, RequestsNeedAnOpenDeviceAndCarryTheChannel) {
    EXPECT_EQ(dev.set_bittiming(0, {}).error().message(), "Device not open");
    EXPECT_EQ(dev.start_channel(0, true, true).error().message(), "Device not open");
    EXPECT_EQ(dev.write_frame({}).error().message(), "Device not open");
    EXPECT_EQ(dev.read_frame(true, 0, false, 0).error().message(), "Device not open");

    ASSERT_TRUE(dev.open().ok());
    struct Case {
        uint32_t arb, data;
        uint32_t arb_brp;
        Bytes data_timing;
        std::vector<std::string> warns;
    };
    // The data-timing payload is five little-endian 32-bit words: t5m goes out for 5 Mbit/s data
    // and t2m for 2 Mbit/s.
    const Bytes t5m{0, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0};
    const Bytes t2m{0, 0, 0, 0, 15, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0};
    // Unsupported rates fall back to 1 Mbit/s and 5 Mbit/s with one warning each, so the third
    // case expects the same bytes as the first.
    for (const Case& c :
         {Case{1'000'000, 5'000'000, 1, t5m, {}}, Case{500'000, 2'000'000, 2, t2m, {}},
          Case{125'000,
               4'000'000,
               1,
               t5m,
               {"Unsupported arbitration baudrate: 125000, using 1Mbps",
                "Unsupported data baudrate: 4000000, using 5Mbps"}}}) {
        LogCapture logs;
        const size_t before = usb.controls().size();
        // configure_baudrate sends exactly two control transfers: request 1 with the arbitration
        // timing, whose byte 16 is the prescaler, then request 7 with the data timing.
        ASSERT_TRUE(dev.configure_baudrate(1, c.arb, c.data).ok());
        auto sent = usb.controls();
        ASSERT_EQ(sent.size(), before + 2);
        EXPECT_EQ(sent[before].request, 1);
        // 0x41 is a host-to-device vendor request addressed to an interface, and value carries the
        // channel, here 1.
        EXPECT_EQ(sent[before].request_type, 0x41);
        EXPECT_EQ(sent[before].value, 1);
        EXPECT_EQ(sent[before].data[16], c.arb_brp);
        EXPECT_EQ(sent[before + 1].request, 7);
        EXPECT_EQ(sent[before + 1].data, c.data_timing);
        for (const auto& w : c.warns) EXPECT_TRUE(logs.contains(Level::Warn, w)) << w;
    }
    // With every control transfer refused, the request's status carries the USB error text.
    sim::SimUsbKnobs refuse;
    refuse.control_error = kUsbErrorPipe;
    usb.set_knobs(refuse);
    EXPECT_EQ(dev.start_channel(9, false, true).error().message(), "USB error: Pipe error");
}

// Each case reopens the driver with its own knobs. The simulator accepts at most write_chunk bytes
// per transfer, so a whole record arriving 30 or 1 byte at a time shows the driver resends the
// rest until all of it is taken. A stall becomes a time-out error, and a missing device gets its
// own message.
TEST_F(MorvaneDevice, WritesFinishOverPartialTransfers) {
    struct Case {
        const char* what;
        sim::SimUsbKnobs knobs;
        std::optional<std::string> error;
    };
    sim::SimUsbKnobs whole, parts, tiny, stall, gone;
    parts.write_chunk = 30;
    tiny.write_chunk = 1;
    stall.write_stalls = true;
    gone.write_error = kUsbErrorNoDevice;
    for (const Case& c :
         {Case{"whole", whole, {}}, Case{"thirty bytes a time", parts, {}},
          Case{"one byte a time", tiny, {}},
          Case{"stalled", stall, "USB error: Operation timed out"},
          Case{"unplugged", gone, "USB error: No such device (it may have been disconnected)"}}) {
        usb.set_knobs(c.knobs);
        ASSERT_TRUE(dev.open().ok());
        const size_t before = usb.raw_written().size();
        MorvaneHostFrame f;
        f.can_id = 0x10108;
        f.extended = true;
        f.data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        // DLC 9 is the CAN FD code for 12 bytes, so the nine data bytes go out padded with three
        // zeros, as checked below.
        f.dlc = 9;
        f.flags = 6;
        auto s = dev.write_frame(f);
        ASSERT_EQ(s.ok(), !c.error.has_value()) << c.what;
        if (c.error) {
            EXPECT_EQ(s.error().message(), *c.error) << c.what;
            continue;
        }
        auto written = usb.written();
        ASSERT_EQ(written.size(), before + 1) << c.what;
        EXPECT_EQ(written.back().can_id, 0x10108u);
        EXPECT_EQ(written.back().data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));
        dev.close();
    }
}

// The first call reads one transfer holding all six records and sorts them. The echo and the error
// frame are dropped, the first 0x181 frame on channel 0 is returned, and the rest stay queued by
// channel and identifier, which leaves three.
TEST_F(MorvaneDevice, ReadFrameSortsIntoQueuesAndDropsEchoesAndErrorFrames) {
    sim::SimUsbKnobs k;
    k.records_per_transfer = 0;  // every queued record in one transfer
    usb.set_knobs(k);
    ASSERT_TRUE(dev.open().ok());
    usb.inject(bus_record(0x181, {0xE0}, 0, 0));  // the echo of a frame we sent
    usb.inject(bus_record(kMorvaneErrorBit | 0x181, {0xEE}));
    usb.inject(bus_record(0x182, {1}));
    usb.inject(bus_record(0x181, {2}));
    usb.inject(bus_record(0x181, {3}));
    usb.inject(bus_record(0x181, {4}, 1));  // the other channel
    LogCapture logs;
    // Restricted to channel 0 and identifier 0x181.
    auto first = dev.read_frame(true, 0, true, 0x181);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (CanFrame{0x181, {2}}));
    EXPECT_EQ(dev.queued_frames(), 3u);
    EXPECT_TRUE(
        logs.contains(Level::Debug, "CAN RX: skipping error frame can_id=0x20000181, data=[EE]"));
    // Queued frames come back without a bulk read (none is left to read).
    EXPECT_EQ(*dev.read_frame(true, 0, true, 0x181), (CanFrame{0x181, {3}}));
    // The (0, 0x181) queue is empty and no transfer has records, so the result is an empty success
    // rather than an error.
    EXPECT_EQ(*dev.read_frame(true, 0, true, 0x181), std::nullopt);
    EXPECT_EQ(*dev.read_frame(true, 0, false, 0), (CanFrame{0x182, {1}}));
    // Only channel 1's frame is left, and this call is restricted to channel 0.
    EXPECT_EQ(*dev.read_frame(true, 0, false, 0), std::nullopt);
    // Without the channel restriction every channel's queue is searched.
    EXPECT_EQ(*dev.read_frame(false, 0, true, 0x181), (CanFrame{0x181, {4}}));
    EXPECT_EQ(dev.queued_frames(), 0u);

    // A read of echoes only gives nothing; a queue survives no close.
    usb.inject(bus_record(0x181, {5}, 0, 7));
    // Echo id 7 is not kMorvaneBusEchoId, so the record counts as an echo and is dropped, leaving
    // nothing to return.
    EXPECT_EQ(*dev.read_frame(true, 0, false, 0), std::nullopt);
    usb.inject(bus_record(0x183, {6}));
    // 0x183 does not match the filter, so it is queued instead of returned; close then empties
    // every queue.
    EXPECT_EQ(*dev.read_frame(true, 0, true, 0x181), std::nullopt);
    EXPECT_EQ(dev.queued_frames(), 1u);
    dev.close();
    EXPECT_EQ(dev.queued_frames(), 0u);
}

// The default knobs deliver one record per transfer, so the echo and its reply take two bulk reads
// inside one call. The call keeps reading after an echo and returns the frame behind it, and the
// flag bit in the injected identifier is not part of the returned one.
TEST_F(MorvaneDevice, TheReplyBehindAnEchoComesInTheSameCall) {
    ASSERT_TRUE(dev.open().ok());  // one record a transfer, as the adapter sends them
    usb.inject(bus_record(0x10108, {9}, 0, 0));
    usb.inject(bus_record(0x80000000 | 0x10108, {1, 2}));
    auto frame = dev.read_frame(true, 0, false, 0);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*frame, (CanFrame{0x10108, {1, 2}}));
    // Two echoes in a row: the call gives up after its second read.
    usb.inject(bus_record(0x10108, {9}, 0, 0));
    usb.inject(bus_record(0x10108, {9}, 0, 0));
    usb.inject(bus_record(0x80000000 | 0x10108, {3}));
    // The two echoes use up both reads, so this call returns nothing; the reply stays unread, and
    // the next call returns it.
    EXPECT_EQ(*dev.read_frame(true, 0, false, 0), std::nullopt);
    EXPECT_EQ(*dev.read_frame(true, 0, false, 0), (CanFrame{0x10108, {3}}));
}

// Which echo is a request's: the adapter's echoes against what the driver
// wrote. A request (the last write on the channel) takes its answer only after
// an echo that copies it; echoes of other writes, lost ones and late ones,
// neither hold it up nor open it early.
TEST_F(MorvaneDevice, AnEchoIsTheRequestsOnlyWhenItCopiesIt) {
    constexpr uint32_t kRequest = 0x601;
    constexpr uint32_t kReply = 0x581;
    // Both are adapter timestamps; the driver learns kSeen from the record it reads just before
    // the request.
    constexpr uint32_t kSeen = 1'000'000;            // a stamp received before the request
    constexpr uint32_t kLater = kSeen + 10'000'000;  // well after the request went out
    // The request's write is alone in the adapter's clock only after this:
    // an echo stamped just after kSeen was on the bus before the request.
    constexpr auto kPause = std::chrono::milliseconds(30);
    struct Record {
        bool echo;
        Bytes data;
        uint32_t stamp;
    };
    struct Case {
        const char* what;
        std::vector<Bytes> writes;  // the last is the request in hand
        std::vector<Record> records;
        std::optional<Bytes> answer;
    };
    // Each case sends its earlier writes, lets the driver see the clock at kSeen, writes the
    // request, then injects the case's echoes and replies. answer is the reply payload the driver
    // must hand back, or nullopt when no reply belongs to the request.
    for (const Case& c : {
             Case{"its own echo",
                  {{1}},
                  {{true, {1}, kLater}, {false, {0x11}, kLater + 20}},
                  Bytes{0x11}},
             Case{"the echo of an earlier write is lost",
                  {{1}, {2}},
                  {{true, {2}, kLater}, {false, {0x22}, kLater + 20}},
                  Bytes{0x22}},
             Case{"the echo of an earlier identical write is lost",
                  {{2}, {2}},
                  {{true, {2}, kLater}, {false, {0x22}, kLater + 20}},
                  Bytes{0x22}},
             Case{"an earlier write's late echo and reply come first",
                  {{1}, {2}},
                  {{true, {1}, kLater},
                   {false, {0x11}, kLater + 20},
                   {true, {2}, kLater + 40},
                   {false, {0x22}, kLater + 60}},
                  Bytes{0x22}},
             Case{"an earlier identical write went out before the request",
                  {{2}, {2}},
                  {{true, {2}, kSeen + 1000},
                   {false, {0x21}, kSeen + 1020},
                   {true, {2}, kLater},
                   {false, {0x22}, kLater + 20}},
                  Bytes{0x22}},
             Case{"only an echo of another write came",
                  {{2}},
                  {{true, {1}, kLater}, {false, {0x11}, kLater + 20}},
                  std::nullopt},
             Case{"an echo on the other channel",
                  {{2}},
                  {{true, {2}, kLater}, {false, {0x22}, kLater + 20}},
                  std::nullopt},
         }) {
        sim::SimUsbKnobs k;
        k.records_per_transfer = 0;
        k.lose_echoes = 1000;  // the echoes are the ones the case brings
        usb.set_knobs(k);
        ASSERT_TRUE(dev.open().ok());
        // Only this case puts its echoes on channel 1; replies always stay on channel 0.
        const bool other_channel = std::string_view(c.what) == "an echo on the other channel";
        // Every write but the last is an earlier write with the request's identifier, sent before
        // the clock reference is read.
        for (size_t i = 0; i + 1 < c.writes.size(); ++i) {
            MorvaneHostFrame w;
            w.can_id = kRequest;
            w.dlc = canfd_dlc_for_length(c.writes[i].size());
            w.data = c.writes[i];
            ASSERT_TRUE(dev.write_frame(w).ok()) << c.what;
        }
        // The adapter's clock as last seen before the request went out.
        usb.inject(bus_record(0x700, {0}, 0, kMorvaneBusEchoId, kSeen));
        ASSERT_TRUE(dev.read_frame(true, 0, true, 0x700).ok());
        std::this_thread::sleep_for(kPause);
        // As the CAN back end does before each request: what could answer it.
        dev.drop_queued(0, [](uint32_t id) { return id == kReply; });
        MorvaneHostFrame request;
        request.can_id = kRequest;
        request.dlc = canfd_dlc_for_length(c.writes.back().size());
        request.data = c.writes.back();
        ASSERT_TRUE(dev.write_frame(request).ok()) << c.what;
        // Echoes are the request identifier with echo id 0, put on channel 1 only in the
        // other-channel case; replies are ordinary bus records from kReply.
        for (const Record& r : c.records)
            usb.inject(bus_record(r.echo ? kRequest : kReply, r.data,
                                  r.echo && other_channel ? 1 : 0, r.echo ? 0 : kMorvaneBusEchoId,
                                  r.stamp));
        std::optional<Bytes> got;
        // Up to three calls, since a call can end after echoes with no reply; the loop stops at
        // the first frame.
        for (int i = 0; i < 3 && !got; ++i) {
            auto f = dev.read_frame(true, 0, true, kReply);
            ASSERT_TRUE(f.ok()) << c.what;
            if (*f) got = (*f)->data;
        }
        // In the earlier-identical case, the echo stamped kSeen + 1000 copies the request but was
        // on the bus before it, so reply 0x21 is passed over and 0x22, behind the echo at kLater,
        // is the answer.
        EXPECT_EQ(got, c.answer) << c.what;
        dev.close();
    }
}

TEST_F(MorvaneDevice, BulkReadResults) {
    struct Case {
        const char* what;
        sim::SimUsbKnobs knobs;
        size_t frames;
        std::optional<std::string> error;
    };
    sim::SimUsbKnobs several, short_last, broken, interrupted;
    // records_per_transfer 0 puts all three injected records into one transfer, and read_bulk
    // decodes every record in it.
    several.records_per_transfer = 0;
    short_last.records_per_transfer = 0;
    // Even with the last record shortened, all three frames come back and the last one's data is
    // whole.
    short_last.short_last_record = true;
    broken.read_error = kUsbErrorIo;
    interrupted.read_error = kUsbErrorInterrupted;
    for (const Case& c :
         {Case{"several records", several, 3, {}}, Case{"short last record", short_last, 3, {}},
          Case{"I/O error", broken, 0, "USB error: Input/Output Error"},
          Case{"interrupted, nothing moved", interrupted, 0,
               "USB error: System call interrupted (perhaps due to signal)"}}) {
        usb.set_knobs(c.knobs);
        ASSERT_TRUE(dev.open().ok());
        // Error cases inject nothing, since their read fails whatever is queued.
        if (!c.error)
            for (uint8_t i = 0; i < 3; ++i) usb.inject(bus_record(0x200 + i, {i, i, i}));
        auto frames = dev.read_bulk();
        ASSERT_EQ(frames.ok(), !c.error.has_value()) << c.what;
        if (c.error) {
            EXPECT_EQ(frames.error().message(), *c.error);
        } else {
            ASSERT_EQ(frames->size(), c.frames) << c.what;
            EXPECT_EQ(frames->back().data, (Bytes{2, 2, 2})) << c.what;
        }
        dev.close();
    }
    // Nothing to read: a time-out, no error.
    usb.set_knobs({});
    // With nothing injected the bulk read times out, and read_bulk reports that as an empty
    // success.
    ASSERT_TRUE(dev.open().ok());
    auto none = dev.read_bulk();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// close on a driver that never opened still logs that it closed.
TEST_F(MorvaneDevice, CloseWhenNeverOpened) {
    LogCapture logs;
    dev.close();
    EXPECT_TRUE(logs.contains(Level::Info, "Morvane ZIR2OZEDA closed"));
}

}  // namespace
}  // namespace velmo
