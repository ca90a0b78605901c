// The first-generation upgrade's pieces without a hand: the image trailer and
// its checks, chunk reads, the exchange's answers to each board message, the
// gated forwarding of received bytes, and the re-open limit.
#include "firmware/tavo1_exchange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "firmware/dfu_session.h"
#include "firmware/tavo1_flow.h"
#include "firmware/tavo1_image.h"
#include "firmware/tavo1_timings.h"
#include "log_capture.h"
#include "protobuf/decode.h"
#include "protobuf/encode.h"
#include "protobuf/msg_builder.h"

namespace velmo {
namespace {

using Bytes = std::vector<uint8_t>;
using proto::OtaCmd;
using proto::OtaCmdStatus;
using testing::LogCapture;
namespace fs = std::filesystem;

// Short names for the levels that captured lines are checked at.
constexpr auto kDebug = log::Level::Debug;
constexpr auto kInfo = log::Level::Info;
constexpr auto kError = log::Level::Error;

// Owns a fresh directory under /tmp whose X's mkdtemp replaces. The directory is removed with
// everything in it when the object goes.
class ImageDir {
  public:
    ImageDir() {
        char tmpl[] = "/tmp/velmo-t1img-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    }
    ~ImageDir() { fs::remove_all(dir_); }
    // `size` bytes counting up from 7, with `trailer` as the last 20 bytes when given.
    std::string write(size_t size, std::optional<Bytes> trailer = std::nullopt) {
        // iota on uint8_t wraps at 256, so byte i holds (7 + i) mod 256; byte 249 is 0, for
        // example.
        Bytes b(size);
        std::iota(b.begin(), b.end(), uint8_t{7});
        // The trailer replaces the last 20 bytes; for 600 bytes that is positions 580 to 599.
        if (trailer) std::copy(trailer->begin(), trailer->end(), b.end() - 20);
        // Each write replaces this copy, so chunk comparisons always refer to the file written
        // last.
        bytes = b;
        // The counter gives fw1.bin, fw2.bin and so on, so writes within one test never overwrite
        // each other.
        const std::string path = dir_ + "/fw" + std::to_string(++n_) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(size));
        return path;
    }
    const std::string& dir() const { return dir_; }
    Bytes bytes;

  private:
    std::string dir_;
    int n_ = 0;
};

// Builds a 20-byte trailer with fixed field offsets, all big-endian: size in bytes 0 to 3, version
// in 10 and 11, and crc in 16 to 19. Every other byte holds 0xEE.
Bytes trailer_for(uint32_t size, uint16_t version, uint32_t crc) {
    Bytes t(20, 0xEE);
    t[0] = uint8_t(size >> 24), t[1] = uint8_t(size >> 16), t[2] = uint8_t(size >> 8),
    t[3] = uint8_t(size);
    t[10] = uint8_t(version >> 8), t[11] = uint8_t(version);
    t[16] = uint8_t(crc >> 24), t[17] = uint8_t(crc >> 16), t[18] = uint8_t(crc >> 8),
    t[19] = uint8_t(crc);
    return t;
}

// --- image ---

TEST(Tavo1Image, TrailerFieldsAreBigEndianAtTheirOffsets) {
    // The other bytes are 0xFF. The expected values are the big-endian readings: 0x0000012C is
    // 300, 0x0102 is 258 and 0x00000AB1 is 2737.
    Bytes t(20, 0xFF);
    const Bytes head{0x00, 0x00, 0x01, 0x2C}, version{0x01, 0x02}, crc{0x00, 0x00, 0x0A, 0xB1};
    std::copy(head.begin(), head.end(), t.begin());
    std::copy(version.begin(), version.end(), t.begin() + 10);
    std::copy(crc.begin(), crc.end(), t.begin() + 16);
    auto got = decode_dfu_image_trailer(std::span<const uint8_t, 20>(t.data(), 20));
    EXPECT_EQ(got, (DfuImageTrailer{300, 258, 2737}));

    // The loader reads the same trailer from the end of a 600-byte file, and accepts a size field
    // (300) below the file size.
    ImageDir d;
    LogCapture log;
    auto image = load_tavo1_image(d.write(600, t));
    ASSERT_TRUE(image.ok()) << image.error().message();
    EXPECT_EQ(image->trailer, (DfuImageTrailer{300, 258, 2737}));
}

TEST(Tavo1Image, SizeAndKindChecks) {
    ImageDir d;
    {
        LogCapture log;
        // 512 bytes is refused and both error lines are logged; the next case shows that 513 bytes
        // is the smallest size accepted.
        auto small = check_and_load_tavo1_image(d.write(512));
        ASSERT_FALSE(small.ok());
        EXPECT_EQ(small.error().message(), "File size is too small");
        EXPECT_TRUE(log.contains(kError, "Error reading ota file, file_size: 512"));
        EXPECT_TRUE(log.contains(kError, "Error loading ota file: File size is too small"));
    }
    // 513 bytes pass; the trailer is bytes 493 to 512.
    auto exact = check_and_load_tavo1_image(d.write(513, trailer_for(513, 7, 0xAB)));
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->trailer, (DfuImageTrailer{513, 7, 0xAB}));
    EXPECT_EQ(exact->file_size, 513u);

    struct Case {
        std::string path;
        std::string error;
    };
    // A trailer that claims more than the file holds: refused before any chunk goes out.
    {
        LogCapture log;
        // The trailer claims 601 bytes in a 600-byte file.
        auto longer = check_and_load_tavo1_image(d.write(600, trailer_for(601, 1, 1)));
        ASSERT_FALSE(longer.ok());
        EXPECT_EQ(longer.error().message(), "Image size exceeds file size");
        EXPECT_TRUE(
            log.contains(kError, "Error reading ota file, image size 601 exceeds file size 600"));
    }
    // The FIFO exists but is neither a regular file nor a directory, and must get the same message
    // as the directory.
    const std::string fifo = d.dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each path is checked for its exact message: empty, absent, a directory and a FIFO.
    for (const Case& c :
         {Case{"", "file path is empty"}, Case{d.dir() + "/none", "file not exists"},
          Case{d.dir(), "Firmware file is not a regular file"},
          Case{fifo, "Firmware file is not a regular file"}}) {
        auto got = check_and_load_tavo1_image(c.path);
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
}

// Chunk reads from the image's open file. A successful read returns min(max, size - offset) bytes
// taken from that offset.
TEST(Tavo1Image, ChunkReads) {
    ImageDir d;
    auto image = load_tavo1_image(d.write(1000, trailer_for(1000, 1, 1)));
    ASSERT_TRUE(image.ok());
    struct Case {
        uint32_t size, offset;
        size_t max;
        std::optional<size_t> len;  // nullopt: an error
        std::string error;
    };
    // Tracing the cases: offset 999 gives min(499, 1) = 1 byte, and offset 1000 gives 0 bytes
    // without an error. Offset 1001 is past the size and fails. With a claimed size of 1200 at
    // offset 900, min(499, 300) = 299 bytes are wanted, but the file holds only 100 past 900, so
    // the read comes up short.
    for (const Case& c : {
             Case{1000, 0, 500, 500, ""},
             Case{1000, 500, 499, 499, ""},
             Case{1000, 999, 499, 1, ""},
             Case{1000, 1000, 499, 0, ""},
             Case{1000, 1001, 499, std::nullopt, "OTA offset 1001 exceeds image size 1000"},
             // A trailer that claims more than the file holds: a short read.
             Case{1200, 900, 499, std::nullopt, "failed to fill whole buffer"},
         }) {
        // The size comes from the case, not from the trailer, so each case sets its own limit.
        auto chunk = read_ota_chunk(image->file, c.size, c.offset, c.max);
        if (!c.len) {
            ASSERT_FALSE(chunk.ok()) << c.offset;
            EXPECT_EQ(chunk.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(chunk.ok()) << c.offset << ": " << chunk.error().message();
        ASSERT_EQ(chunk->size(), *c.len);
        EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), d.bytes.begin() + c.offset));
    }
}

// The table fits max(15, 5 × w): 3 gives 15, 4 gives 20 and 10 gives 50. UINT64_MAX saturates
// instead of wrapping.
TEST(Tavo1Flow, ReopenAttempts) {
    for (auto [w, n] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 15}, {1, 15}, {2, 15}, {3, 15}, {4, 20}, {10, 50}, {UINT64_MAX, UINT64_MAX}})
        EXPECT_EQ(tavo1_reopen_attempts(w), n) << w;
    // Scaling saturates at milliseconds::max(); a small factor simply multiplies, so 3 × 20 ms is
    // 60 ms.
    EXPECT_EQ(scaled_wait(UINT64_MAX, std::chrono::milliseconds(1000)),
              std::chrono::milliseconds::max());
    EXPECT_EQ(scaled_wait(3, std::chrono::milliseconds(20)), std::chrono::milliseconds(60));
}

// --- exchange ---

proto::ParsedMessage board(OtaCmd cmd, OtaCmdStatus status,
                           std::optional<proto::Extra> extra = std::nullopt) {
    // A board answer as the exchange receives it after parsing: command and status as int32 codes,
    // with optional extra information.
    proto::UMtrToApp msg;
    auto& r = msg.ota_resp.emplace();
    r.cmd_code = static_cast<int32_t>(cmd);
    r.cmd_status = static_cast<int32_t>(status);
    if (extra) r.cmd_extra_info = proto::ExtraInfo{*extra};
    return {proto::VelmoMessage{msg}};
}

// Wraps an offset as the extra "next offset expected".
proto::Extra next(uint32_t offset) {
    return proto::NextOffsetExpected{offset};
}

// The request inside a frame the exchange sent.
proto::OtaOpReq request_of(const Bytes& frame) {
    // The frame layout read here: bytes 6 and 7 hold the payload length, big-endian, and the
    // payload starts at byte 8. A frame with 0x01 and 0xF4 there carries 500 payload bytes.
    const size_t n = size_t{frame[6]} << 8 | frame[7];
    auto msg = proto::decode_UAppToMtr(std::span(frame).subspan(8, n));
    EXPECT_TRUE(msg.ok());
    EXPECT_EQ(frame[4], 2) << "to the motor board";
    EXPECT_EQ(frame[5], 3) << "from the library";
    // A frame without an operation request gives a default one, so the caller's field checks fail
    // instead of touching an empty optional.
    return msg.value().ota_operation_request.value_or(proto::OtaOpReq{});
}

// The session is opened for id 1, with state and progress callbacks that record into vectors.
// exchange_pause is cut to 1 ms, so answers follow quickly.
class Tavo1ExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Tavo1Timings fast;
        fast.exchange_pause = std::chrono::milliseconds(1);
        set_tavo1_timings_for_tests(fast);
        {
            std::lock_guard lk(session->mu);
            // start_gate is called under session->mu, like every other session call here. The
            // states it reports are cleared right after, so each test sees only what its own steps
            // cause.
            ASSERT_TRUE(session->start_gate(
                1, [this](uint8_t s) { states.push_back(s); },
                [this](float p) { progress.push_back(p); }));
        }
        states.clear();
    }
    // Restores the default timings so that later tests are unaffected.
    void TearDown() override { set_tavo1_timings_for_tests(std::nullopt); }

    // Each call writes a new image (version 258, crc 0xAB1) and replaces ex. The writer records
    // each frame and always reports success.
    Tavo1Exchange& exchange(size_t file_size, uint32_t image_size) {
        auto image = load_tavo1_image(dir.write(file_size, trailer_for(image_size, 258, 0xAB1)));
        EXPECT_TRUE(image.ok());
        ex = std::make_unique<Tavo1Exchange>(
            1, session,
            [this](Bytes f) {
                sent.push_back(std::move(f));
                return true;
            },
            std::move(*image));
        return *ex;
    }
    DfuState state() {
        std::lock_guard lk(session->mu);
        return session->state();
    }

    ImageDir dir;
    std::shared_ptr<DfuSession> session = std::make_shared<DfuSession>();
    std::unique_ptr<Tavo1Exchange> ex;
    std::vector<Bytes> sent;
    std::vector<uint8_t> states;
    std::vector<float> progress;
};

// Entering OTA sends only the firmware information (cmd 2). Each next-offset answer then gets one
// data frame (cmd 3): next(0) gets 500 bytes, next(500) gets 499 and next(999) gets the last 1.
TEST_F(Tavo1ExchangeTest, BoardDrivesChunksOf500Then499) {
    auto& x = exchange(1000, 1000);
    LogCapture log;
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    ASSERT_EQ(sent.size(), 1u);
    auto info = request_of(sent[0]);
    EXPECT_EQ(info.cmd_code, 2);
    EXPECT_EQ(info.firmware_info, (proto::FirmwareInfo{258, 1000, 0xAB1}));
    EXPECT_TRUE(
        log.contains(kInfo, "[1] Sending dfu_validate_info: version=258, size=1000, crc32=0xAB1"));

    x.handle(board(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::OK_FW_INFO, next(0)));
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED, next(500)));
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED, next(999)));
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::pair<uint32_t, size_t>> chunks{{0, 500}, {500, 499}, {999, 1}};
    for (size_t i = 0; i < chunks.size(); ++i) {
        auto data = request_of(sent[i + 1]);
        EXPECT_EQ(data.cmd_code, 3);
        ASSERT_TRUE(data.firmware_data);
        EXPECT_EQ(data.firmware_data->offset, chunks[i].first);
        EXPECT_EQ(data.firmware_data->data.size(), chunks[i].second);
        EXPECT_TRUE(std::equal(data.firmware_data->data.begin(), data.firmware_data->data.end(),
                               dir.bytes.begin() + chunks[i].first));
    }
    // Progress is (offset + length) / image size for chunks sent in answer to accepted data: 500 +
    // 499 = 999 gives 0.999, and 999 + 1 = 1000 gives 1.0. The chunk after the information answer
    // reports none.
    EXPECT_EQ(progress, (std::vector<float>{999.0f / 1000, 1.0f}));
    EXPECT_EQ(states, (std::vector<uint8_t>{2, 3}));

    // The offset at the end: nothing sent, the waiting line.
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED, next(1000)));
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_TRUE(log.contains(kDebug, "All OTA data sent, waiting for completion at offset 1000"));
    // Accepted data is quiet: no info lines for it.
    for (const auto& m : log.messages(kInfo))
        EXPECT_EQ(m.find("OtacmdSendFwData"), std::string::npos) << m;

    // Firmware updated, whatever the command: Completed.
    x.handle(board(OtaCmd::OTACMD_UNUSED, OtaCmdStatus::OK_FW_UPDATED));
    // OK_FW_UPDATED ends the upgrade even with OTACMD_UNUSED as the command, and the states
    // callback reports 4.
    EXPECT_EQ(state(), DfuState::Completed);
    EXPECT_EQ(states.back(), 4);
}

// OK_ENTER_OTA_PREP also sends the information. An offset one past the image aborts with no data
// frame sent.
TEST_F(Tavo1ExchangeTest, OffsetPastTheEndAborts) {
    auto& x = exchange(1000, 1000);
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_ENTER_OTA_PREP));
    LogCapture log;
    x.handle(board(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::OK_FW_INFO, next(1001)));
    EXPECT_EQ(state(), DfuState::Aborted);
    EXPECT_TRUE(
        log.contains(kError, "Failed to read OTA data: OTA offset 1001 exceeds image size 1000"));
    EXPECT_EQ(sent.size(), 1u);
}

// Without a usable offset, data starts again at 0. The data answer without an extra gives 499
// bytes at 0, and the error answer with next(200) gives 499 at 200.
TEST_F(Tavo1ExchangeTest, WithoutNextOffsetTheImageStartsAgain) {
    auto& x = exchange(1000, 1000);
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    x.handle(board(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::OK_FW_INFO, next(0)));
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED));
    // An error status with an offset: data again from there.
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::ERR_FW_DATA_OFFSET, next(200)));
    // A FirmwareInfoErrcode counts as no offset.
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED,
                   proto::FirmwareInfoErrcode{1}));
    ASSERT_EQ(sent.size(), 5u);
    const std::vector<std::pair<uint32_t, size_t>> chunks{{0, 500}, {0, 499}, {200, 499}, {0, 499}};
    for (size_t i = 0; i < chunks.size(); ++i) {
        auto data = request_of(sent[i + 1]);
        EXPECT_EQ(data.firmware_data->offset, chunks[i].first) << i;
        EXPECT_EQ(data.firmware_data->data.size(), chunks[i].second) << i;
    }
    // Only the answer that carried an offset reports progress: 200 + 499 = 699 of 1000.
    EXPECT_EQ(progress, (std::vector<float>{699.0f / 1000}));
}

TEST_F(Tavo1ExchangeTest, OffsetInQueueIsNotSentTwice) {
    auto& x = exchange(1000, 1000);
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    {
        std::lock_guard lk(session->mu);
        // The request for this offset matches last_transfer_offset, so it is logged and skipped
        // instead of sent again.
        session->last_transfer_offset = 500;  // a chunk at 500 is on its way
    }
    LogCapture log;
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED, next(500)));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(log.contains(kInfo, "in queue, ignore message, offset: 500"));
}

// None of these answers sends a frame or moves the state off Starting, and the states callback
// stays silent; each one only logs.
TEST_F(Tavo1ExchangeTest, MessagesThatChangeNothing) {
    auto& x = exchange(1000, 1000);
    LogCapture log;
    proto::UMtrToApp no_ota;
    // A board message that carries no OTA response.
    no_ota.hand_info_resp.emplace().board_sn = "SN";
    const std::vector<proto::ParsedMessage> quiet{
        {proto::VelmoMessage{proto::UMtrToMain{}}},
        {proto::VelmoMessage{no_ota}},
        board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::FATAL_OTA_DISABLED),
        board(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::ERR_FW_INFO_WRONG),
        board(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_REBOOT_EXECUTED),
        board(static_cast<OtaCmd>(5), OtaCmdStatus::OK_FW_INFO),
    };
    for (const auto& m : quiet) x.handle(m);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(state(), DfuState::Starting);
    EXPECT_TRUE(log.contains(kInfo, "Device failed to enter OTA mode, status: 13"));
    EXPECT_TRUE(log.contains(kInfo, "[1] Received unknown ota cmd_code: 5"));
    EXPECT_TRUE(log.contains(kInfo, "OTA response, cmd_code: 7"));
    EXPECT_TRUE(log.contains(
        kInfo,
        "Device failed to validate FW info, \"{\\\"cmdCode\\\":\\\"OTACMD_SEND_FW_INFO\\\","
        "\\\"cmdStatus\\\":\\\"ERR_FW_INFO_WRONG\\\"}\""));

    // Entered OTA while already Started: a warning, no second firmware information.
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    // A second OK_OTA_STARTED sends no second information frame; the first already did.
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(
        log.contains(log::Level::Warn, "Device entered OTA mode, while dfu_state: Started"));
}

// "Firmware updated" is taken only once the firmware information went out; before that it is a
// protocol error, and after the end nothing is applied.
TEST_F(Tavo1ExchangeTest, FirmwareUpdatedCountsOnlyAfterTheFirmwareInformation) {
    // Each case sets up the session, then sends OK_FW_UPDATED. The protocol error is expected
    // exactly when the board never entered OTA.
    struct Case {
        const char* name;
        std::optional<DfuState> then;  // set before the message (Aborted: a stop)
        bool entered;                  // the board entered OTA mode first
        DfuState want;
        std::vector<uint8_t> states;
    };
    const Case cases[] = {
        {"while Starting", std::nullopt, false, DfuState::Aborted, {5}},
        {"after the information", std::nullopt, true, DfuState::Completed, {2, 4}},
        {"after a stop", DfuState::Aborted, true, DfuState::Aborted, {2, 5}},
        {"after completion", DfuState::Completed, true, DfuState::Completed, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lk(session->mu);
            // The first run finds the fixture's upgrade still Starting: it goes on as it is.
            (void)session->start_gate(
                1, [this](uint8_t s) { states.push_back(s); }, nullptr);
        }
        states.clear();
        // A new exchange and image for each case, over the same session object.
        auto& x = exchange(1000, 1000);
        if (c.entered) x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
        if (c.then) {
            std::lock_guard lk(session->mu);
            session->set_state(*c.then);
        }
        // Threshold 2 for this capture, passed through to the logger.
        LogCapture log(2);
        x.handle(board(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_FW_UPDATED));
        EXPECT_EQ(state(), c.want);
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(log.contains(kError,
                               "[1] Protocol error: firmware reported updated before the firmware "
                               "information was sent, upgrade aborted"),
                  !c.entered);
    }
}

// A writer that refuses (too many writes in flight) ends the upgrade.
TEST_F(Tavo1ExchangeTest, ARefusedWriteAborts) {
    // A writer that always refuses, so the first frame the exchange tries to send fails.
    auto image = load_tavo1_image(dir.write(1000, trailer_for(1000, 1, 1)));
    ASSERT_TRUE(image.ok());
    Tavo1Exchange x(
        1, session, [](Bytes) { return false; }, std::move(*image));
    // Threshold 1 for this capture.
    LogCapture log(1);
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    EXPECT_EQ(state(), DfuState::Aborted);
    EXPECT_TRUE(
        log.contains(kError, "[1] Too many commands waiting to be written, upgrade aborted"));
}

// After the stop, neither answer sends a frame or reports progress, and the state stays Aborted.
TEST_F(Tavo1ExchangeTest, AnEndedUpgradeSendsNothingMore) {
    auto& x = exchange(1000, 1000);
    x.handle(board(OtaCmd::OTACMD_ENTER_OTA, OtaCmdStatus::OK_OTA_STARTED));
    {
        std::lock_guard lk(session->mu);
        session->set_state(DfuState::Aborted);
    }
    x.handle(board(OtaCmd::OTACMD_SEND_FW_INFO, OtaCmdStatus::OK_FW_INFO, next(0)));
    x.handle(board(OtaCmd::OTACMD_SEND_FW_DATA, OtaCmdStatus::OK_FW_DATA_ACCEPTED, next(500)));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(state(), DfuState::Aborted);
    EXPECT_TRUE(progress.empty());
}

// --- the task: its wait and how it ends ---

class Tavo1TaskTest : public Tavo1ExchangeTest {
  protected:
    // Runs the task on a thread over `stream` (a fresh subscription when none).
    void run(std::chrono::milliseconds idle,
             std::optional<proto::ParserStream> given = std::nullopt) {
        // Each run writes a fresh image, which the thread's lambda holds in a shared_ptr and moves
        // out once when the task starts.
        auto image = load_tavo1_image(dir.write(1000, trailer_for(1000, 1, 1)));
        ASSERT_TRUE(image.ok());
        // When no stream is given, the subscription is made here before the thread starts, so
        // messages published after run returns still reach it.
        task = std::thread([this, idle, stream = given ? std::move(*given) : parser->subscribe(),
                            image = std::make_shared<Tavo1Image>(std::move(*image))]() mutable {
            handle_protobuf_dfu_resp(
                1, std::move(stream), token, session, [](Bytes) { return true; }, std::move(*image),
                idle);
            done = true;
        });
    }
    void join() {
        if (task.joinable()) task.join();
    }
    // The token is cancelled before the join, so a running task can return instead of waiting on
    // its stream.
    void TearDown() override {
        token.cancel();
        join();
        Tavo1ExchangeTest::TearDown();
    }
    // The flow's first trigger: the idle limit counts from here.
    void triggered() {
        std::lock_guard lk(session->mu);
        // Sets trigger_time, the point the idle limit counts from.
        session->trigger_time = std::chrono::steady_clock::now();
    }
    // Waits (bounded) until the session has ended; `meanwhile` runs between looks.
    DfuState wait_end(const std::function<void()>& meanwhile = [] {}) {
        // Gives up after 10 s and returns whatever state the session holds then.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dfu_state_is_active(state()) && std::chrono::steady_clock::now() < deadline) {
            meanwhile();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return state();
    }
    // Held in a unique_ptr so that a test can destroy the parser and so end the stream.
    std::unique_ptr<proto::MsgParser> parser =
        std::make_unique<proto::MsgParser>("1", proto::BuilderType::Velmo);
    rt::CancellationToken token;
    std::thread task;
    std::atomic<bool> done{false};
};

// No trigger is recorded, so the abort here comes only from the stream ending when the parser
// goes.
TEST_F(Tavo1TaskTest, StreamEndAborts) {
    LogCapture log;
    run(std::chrono::milliseconds(0));
    parser.reset();  // the listener's end releases the parser
    join();
    EXPECT_EQ(state(), DfuState::Aborted);
    EXPECT_TRUE(log.contains(kDebug, "Stream ended"));
    EXPECT_TRUE(log.contains(kError, "[1] Message stream ended, upgrade aborted"));
}

// capacity + 1 messages go out before the task reads any. The task then finds the stream one
// message behind, reported as Lagged(1).
TEST_F(Tavo1TaskTest, LagAborts) {
    auto stream = parser->subscribe();
    // One more than the channel keeps, before the task reads any.
    for (size_t i = 0; i <= proto::MsgParser::kChannelCapacity; ++i)
        parser->publish(proto::VelmoMessage{proto::UMtrToMain{}});
    // Threshold 3 for this capture.
    LogCapture log(3);
    run(std::chrono::milliseconds(0), std::move(stream));
    join();
    EXPECT_EQ(state(), DfuState::Aborted);
    EXPECT_TRUE(log.contains(log::Level::Warn, "Stream error: Lagged(1)"));
    EXPECT_TRUE(log.contains(kError, "[1] Message stream lagged, upgrade aborted"));
}

// The trigger is set and nothing arrives within 50 ms, so the session aborts and the states
// callback reports only 5.
TEST_F(Tavo1TaskTest, IdleLimitAborts) {
    LogCapture log;
    triggered();
    run(std::chrono::milliseconds(50));
    join();
    EXPECT_EQ(state(), DfuState::Aborted);
    EXPECT_EQ(states, (std::vector<uint8_t>{5}));
}

// Only progress of the transfer moves the idle limit on: a board that stopped the transfer
// but keeps sending other messages still meets it.
TEST_F(Tavo1TaskTest, ChatterDoesNotHoldTheUpgradeOpen) {
    // The board keeps publishing a hand-info message while no transfer answer comes, and the 200
    // ms limit still aborts.
    triggered();
    run(std::chrono::milliseconds(200));
    proto::UMtrToApp chatter;
    chatter.hand_info_resp.emplace().board_sn = "SN";
    EXPECT_EQ(wait_end([&] { parser->publish(proto::VelmoMessage{chatter}); }), DfuState::Aborted);
}

// The idle limit starts with the first trigger, not with the task: a limit shorter than
// the flow's wait for the bootloader does not end the upgrade before it began.
TEST_F(Tavo1TaskTest, TheIdleLimitCountsFromTheFirstTrigger) {
    // 500 ms pass with a 100 ms limit and no trigger, and the state must still be Starting; the
    // limit acts only once triggered is called.
    run(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(state(), DfuState::Starting);
    triggered();
    EXPECT_EQ(wait_end(), DfuState::Aborted);
}

// A stop with a "firmware updated" already queued: the task applies nothing after the stop,
// whichever of the two its wait takes first.
TEST_F(Tavo1TaskTest, NothingIsAppliedAfterAStop) {
    // Forty runs give both orders of the queued message and the cancelled token a chance to occur.
    constexpr int kRuns = 40;
    for (int i = 0; i < kRuns; ++i) {
        auto s = std::make_shared<DfuSession>();
        std::vector<uint8_t> heard;
        {
            std::lock_guard lk(s->mu);
            ASSERT_TRUE(s->start_gate(
                1, [&](uint8_t v) { heard.push_back(v); }, nullptr));
            // start_gate reports 1 and enter(Started) reports 2. The expected 1, 2, 5 has no 4, so
            // a completion after the stop would show.
            s->enter(DfuState::Started);
        }
        proto::MsgParser p("1", proto::BuilderType::Velmo);
        auto stream = p.subscribe();
        p.publish(board(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_FW_UPDATED).velmo);
        rt::CancellationToken stop;
        {
            std::lock_guard lk(s->mu);
            s->set_state(DfuState::Aborted);
        }
        stop.cancel();
        auto image = load_tavo1_image(dir.write(1000, trailer_for(1000, 1, 1)));
        ASSERT_TRUE(image.ok());
        // Runs on this thread. The token is already cancelled before the call.
        handle_protobuf_dfu_resp(
            1, std::move(stream), stop, s, [](Bytes) { return true; }, std::move(*image),
            std::chrono::milliseconds(0));
        ASSERT_EQ(heard, (std::vector<uint8_t>{1, 2, 5})) << "run " << i;
    }
}

TEST_F(Tavo1TaskTest, CompletionEndsTheTaskAndClosesTheImage) {
    LogCapture log;
    {
        std::lock_guard lk(session->mu);
        // Marks the information as sent, so a later OK_FW_UPDATED counts as completion rather than
        // a protocol error.
        session->enter(DfuState::Started);  // the firmware information went out
    }
    run(std::chrono::milliseconds(0));
    parser->publish(board(OtaCmd::OTACMD_SYS_REBOOT, OtaCmdStatus::OK_FW_UPDATED).velmo);
    {
        // The session's Completed cancels the task's token, as the flow wires it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (state() != DfuState::Completed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(state(), DfuState::Completed);
    token.cancel();
    join();
    // The task's exit line, logged once the token is cancelled.
    EXPECT_TRUE(log.contains(kDebug, "收到 abort 信号，listen_serial_stream exiting..."));
    // The image file is closed: no descriptor of the process points at it any more.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(fd.path(), ec);
        EXPECT_EQ(target.string().find(dir.dir()), std::string::npos) << target;
    }
}

// --- forwarding received bytes ---

TEST(Tavo1Forward, BytesBeforeTheTriggerNeverReachTheParser) {
    // Id 7 names both the parser and the forwarder.
    auto session = std::make_shared<DfuSession>();
    auto parser = std::make_shared<proto::MsgParser>("7", proto::BuilderType::Velmo);
    auto stream = parser->subscribe();
    auto forward = gated_dfu_forwarder(parser, session, 7);
    proto::UMtrToApp msg;
    msg.hand_info_resp.emplace().board_sn = "X";
    // A frame from the motor board to the library.
    Bytes frame = proto::velmo_builder().build_frame(proto::encode(msg), 2, 3);

    LogCapture log;
    // Before trigger_sent, the frame is dropped and logged with its leading bytes in hex; only the
    // start of that line is compared.
    forward(frame);
    EXPECT_EQ(stream.try_recv().status, rt::RecvStatus::TimedOut);
    EXPECT_EQ(parser->buffered(), 0u);
    ASSERT_FALSE(log.messages(kDebug).empty());
    EXPECT_EQ(log.messages(kDebug).back().rfind(
                  "[7] Discarding pre-trigger stale raw serial data: [51, 7A, 56, 50", 0),
              0u);
    {
        std::lock_guard lk(session->mu);
        // With trigger_sent set, the same frame passes to the parser, and the stream item carries
        // the parser's id "7".
        session->trigger_sent = true;
    }
    forward(frame);
    auto got = stream.try_recv();
    ASSERT_EQ(got.status, rt::RecvStatus::Item);
    EXPECT_EQ(got.item->first, "7");
}

// An upgrade's task may still frame a message while the process exits: the process-wide
// objects it uses are never destroyed. A child process exits with a thread framing messages
// meanwhile; a destroyed builder shows as a use after free (sanitizers) or a crash.
TEST(Tavo1ProcessExit, FramingGoesOnWhileTheProcessExits) {
    // The child starts a detached thread that frames messages and reads the timings without end.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<bool> running{false};
        std::thread([&running] {
            proto::UAppToMtr msg;
            msg.ota_operation_request.emplace().cmd_code = 3;
            for (;;) {
                auto frame = proto::encode_app_to_mtr(msg, 3);
                (void)tavo1_timings();
                // A frame longer than its 8 header bytes shows that framing has begun; the main
                // thread waits for that before exiting.
                running = frame.size() > 8;
            }
        }).detach();
        while (!running) std::this_thread::yield();
        // std::exit runs the process's static destructors while the detached thread is still
        // framing.
        std::exit(0);
    }
    int status = 0;
    // Bounded wait: a child still running after 20 s is killed and the test fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the child did not exit";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exit status 0 requires the child to end through std::exit, not by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmo
