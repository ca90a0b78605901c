// Firmware download over FoE against the simulated master: the file, its FoE
// name, the target byte and access code written first, and every refusal
// happening before the hand is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device/device_context.h"
#include "device/enums.h"
#include "ethercat/ec_foe.h"
#include "ethercat/ec_master.h"
#include "ethercat/ec_sdo.h"
#include "runtime/fmt_helpers.h"
#include "sim/ec_sim_port.h"
#include "support/log_capture.h"
#include "transport/host_callbacks.h"

namespace velmo {
namespace {

using sim::EcRequest;
using Level = log::Level;
namespace fs = std::filesystem;

// The codes every test of this program uses; read once, on the first download.
constexpr const char* kControlCode = "0102030405060708";
// Each setting is read once per process on the first download, so every test here must set these
// same codes; the byte vectors below are what the hand is expected to receive, two hex digits per
// byte.
constexpr const char* kWristCode = "A1a2A3a4A5a6A7a8";
const std::vector<uint8_t> kControlBytes{1, 2, 3, 4, 5, 6, 7, 8};
// The setting mixes upper and lower case, yet each byte comes out the same, as "a2" gives 0xA2.
const std::vector<uint8_t> kWristBytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

// Folds a Status into "ok" or its message, so one string comparison checks both success and the
// exact error.
std::string error_of(const Status& s) {
    return s.ok() ? "ok" : s.error().message();
}

// Each test gets a fresh EtherCAT context over simulated master 0, whose requests and slave state
// the tests inspect through bus_.
class EthercatFoe : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(kFoeControlCodeVariable, kControlCode, 1);
        ::setenv(kFoeWristCodeVariable, kWristCode, 1);
        // Clears any dictionary a previous test installed; otherwise start_dfu would pass its "SDO
        // entries not initialized" check.
        sdo_entry_map().reset();
        // Named by process id and removed in TearDown, so test files never outlive the test.
        dir_ = fs::temp_directory_path() / fmt::format("velmo_foe_{}", ::getpid());
        fs::create_directories(dir_);
        auto ctx = DeviceContext::create(static_cast<uint8_t>(ProtocolType::EtherCAT), 0);
        ASSERT_TRUE(ctx.ok());
        ctx_ = std::move(*ctx);
        master_ = ethercat_master_of(ctx_).value();
    }
    void TearDown() override {
        fs::remove_all(dir_);
        // Leaves the process with no dictionary and no SDO callbacks, whatever the test's set-up
        // installed.
        sdo_entry_map().reset();
        set_sdo_upload_callback(nullptr);
        set_sdo_download_callback(nullptr);
    }

    // Writes bytes 0, 1, 2, … wrapping at 256, so a file's content depends only on its size.
    std::string file(const std::string& name, size_t size = 100) {
        fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
        return p.string();
    }
    // Reads the slave's dictionary into sdo_entry_map; start_dfu refuses to send anything before
    // this.
    void set_up_sdo() { ASSERT_TRUE(ctx_.setup_ethercat_sdo(0).ok()); }

    sim::SimMasterFactory sim_;
    sim::EcSimMaster& bus_ = sim_.master(0);
    fs::path dir_;
    DeviceContext ctx_;
    ECMaster* master_ = nullptr;
};

// Targets 0 and 2 both send the control code and only 1 sends the wrist code; the target byte
// written is the foe_type as given.
TEST_F(EthercatFoe, TheTargetDecidesByteAndCode) {
    set_up_sdo();
    struct Case {
        uint8_t foe_type;
        const std::vector<uint8_t>& code;
        const char* name;
    } cases[] = {
        {0, kControlBytes, "Control"}, {1, kWristBytes, "Wrist"}, {2, kControlBytes, "Control"}};
    std::string path = file("hand_fw.bin", 5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.foe_type));
        bus_.clear_requests();
        testing::LogCapture logs;
        ASSERT_TRUE(master_->start_dfu(0, c.foe_type, path).ok());
        // Exactly two SDO writes, in order: the target byte first, then the access code.
        auto writes = bus_.requests(EcRequest::SdoDownload);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].subindex, kFoeTargetSubindex);
        EXPECT_EQ(writes[0].data, std::vector<uint8_t>{c.foe_type});
        EXPECT_EQ(writes[1].subindex, kFoeCodeSubindex);
        EXPECT_EQ(writes[1].data, c.code);
        auto files = bus_.requests(EcRequest::FoeWrite);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].text, "hand_fw.bin");
        EXPECT_EQ(files[0].data.size(), 5000u);
        EXPECT_EQ(
            logs.messages(Level::Info),
            (std::vector<std::string>{
                fmt::format("[0] Starting DFU {} for with file_path: {}", c.name, path),
                "DFU file_data length: 5000, file_name: hand_fw.bin",
                fmt::format("Slave[0] DFU {}, file_name: \"hand_fw.bin\", file_data len: 5000",
                            c.name),
                "ec_set_foe_type done", "ready to write FOE file, may take a while...",
                "FOE file write completed"}));
        // The access code appears in no log line, in any rendering.
        for (const auto& r : logs.records())
            for (const std::string& form :
                 {fmtx::hex_list(c.code), fmtx::dec_list<uint8_t>(c.code),
                  std::string(kControlCode), std::string(kWristCode), std::string("0102030405")})
                EXPECT_EQ(r.message.find(form), std::string::npos) << r.message;
    }
    // The simulated slave keeps one file per name, so the three downloads leave a single 5000-byte
    // file.
    auto received = bus_.with_slave(0, [](sim::EcSimSlave& s) { return s.foe_files; });
    EXPECT_EQ(received.at("hand_fw.bin").size(), 5000u);
}

// 28 characters plus ".bin" make 32, the longest name accepted; one more character is refused with
// the bus left untouched.
TEST_F(EthercatFoe, TheFoeNameIsCheckedBeforeTheHandIsTouched) {
    set_up_sdo();
    std::string name32(28, 'n');
    name32 += ".bin";
    ASSERT_TRUE(master_->start_dfu(0, 0, file(name32)).ok());
    EXPECT_EQ(bus_.requests(EcRequest::FoeWrite).at(0).text, name32);

    bus_.clear_requests();
    std::string name33 = "x" + name32;
    testing::LogCapture logs;
    EXPECT_EQ(error_of(master_->start_dfu(0, 0, file(name33))),
              fmt::format("FoE name can have a maximum length of 32, '{}' has 33", name33));
    EXPECT_TRUE(bus_.requests().empty());
}

// A FIFO would block a reader and a directory cannot be sent, so each must be refused from its
// file type before any SDO or FoE request.
TEST_F(EthercatFoe, FilesThatCannotBeSentFailWithoutBlockingOrWriting) {
    set_up_sdo();
    std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string big = (dir_ / "big.bin").string();
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Grows the file to one byte over the limit without writing data, so the size check is hit
        // cheaply.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFirmwareFileSize) + 1), 0);
        ::close(fd);
    }
    file("ok.bin");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {(dir_ / "missing.bin").string(),
         fmt::format("Failed to read firmware file {}: No such file or directory (os error 2)",
                     (dir_ / "missing.bin").string())},
        {dir_.string(), fmt::format("Firmware file {} is not a regular file", dir_.string())},
        {fifo, fmt::format("Firmware file {} is not a regular file", fifo)},
        {big, fmt::format("Firmware file {} is larger than 67108864 bytes", big)},
        {(dir_ / "..").string(),
         fmt::format("Firmware file {} is not a regular file", (dir_ / "..").string())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(master_->start_dfu(0, 0, c.path)), c.error);
    }
    // None of the five refusals reached the hand.
    EXPECT_EQ(bus_.count(EcRequest::SdoDownload), 0u);
    EXPECT_EQ(bus_.count(EcRequest::FoeWrite), 0u);
}

TEST_F(EthercatFoe, WithoutADictionaryNothingIsSent) {
    std::string path = file("fw.bin");
    EXPECT_EQ(error_of(master_->start_dfu(0, 0, path)), "SDO entries not initialized");
    EXPECT_TRUE(bus_.requests().empty());

    // A hand whose dictionary lacks the access-code entry keeps the target byte.
    bus_.with_slave(0, [](sim::EcSimSlave& s) {
        // Drops the access-code subindex from the hand object, leaving its other entries.
        s.dictionary[2].entries.erase(kFoeCodeSubindex);
        // Subindex 0 now states 21 as the highest, so the scan does not wait for the removed
        // entry.
        s.dictionary[2].entries[0].value = {21};
    });
    set_up_sdo();
    EXPECT_EQ(error_of(master_->start_dfu(0, 1, path)), "SDO entry not found for 0x8000/0x16");
    // The target byte was already written when the code's lookup failed, so one SDO write happens
    // and no file is sent.
    EXPECT_EQ(bus_.count(EcRequest::SdoDownload), 1u);
    EXPECT_EQ(bus_.count(EcRequest::FoeWrite), 0u);
}

TEST_F(EthercatFoe, AFailedTransferIsTheResult) {
    set_up_sdo();
    // An I/O failure of the FoE write comes back as the status message, after both SDO writes were
    // made.
    bus_.fail(EcRequest::FoeWrite, EIO);
    EXPECT_EQ(error_of(master_->start_dfu(0, 0, file("fw.bin"))),
              "Input/output error (os error 5)");
    EXPECT_EQ(bus_.count(EcRequest::SdoDownload), 2u);
}

TEST_F(EthercatFoe, AMalformedCodeSettingRefusesTheDownload) {
    set_up_sdo();
    std::string path = file("fw.bin");
    // The settings are read once per process: this case runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv(kFoeWristCodeVariable, "not a code", 1);
            Status s = master_->start_dfu(0, 1, path);
            bool refused = error_of(s) == "VELMO_FOE_WRIST_CODE is not 16 hexadecimal digits";
            bool nothing_sent = bus_.count(EcRequest::SdoDownload) == 0;
            bool control_unaffected = master_->start_dfu(0, 0, path).ok();
            std::_Exit(refused && nothing_sent && control_unaffected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Trailing slashes and "." components are dropped before taking the last component; a name of
// "..", or a path with no name at all, is refused.
TEST(FoeFileName, IsThePathsLastComponent) {
    struct Case {
        std::string path;
        std::string want;  // "" = refused
    } cases[] = {
        {"/lib/firmware/hand.bin", "hand.bin"},
        {"hand.bin", "hand.bin"},
        {"dir/sub/", "sub"},
        {"a/./b/.", "b"},
        {"..", ""},
        {"a/..", ""},
        {"/", ""},
        {"", ""},
        {".", ""},
    };
    for (const Case& c : cases) {
        auto name = foe_file_name(c.path);
        if (c.want.empty()) {
            EXPECT_FALSE(name.ok()) << c.path;
        } else {
            ASSERT_TRUE(name.ok()) << c.path;
            EXPECT_EQ(*name, c.want);
        }
    }
}

TEST(FoeAccessCode, SettingFormat) {
    // An unset setting yields a default-constructed code rather than a refusal.
    EXPECT_EQ(parse_foe_access_code(nullptr), FoeAccessCode{});
    EXPECT_EQ(parse_foe_access_code("00112233445566Ff"),
              (FoeAccessCode{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}));
    // Exactly sixteen hex digits are required: a trailing space, fifteen or seventeen digits, a
    // "0x" prefix or a non-hex digit is refused, and so is an empty string, unlike a null one.
    for (const char* bad : {"", "0011223344556677 ", "001122334455667", "00112233445566778",
                            "0x11223344556677", "001122334455667g"})
        EXPECT_FALSE(parse_foe_access_code(bad).has_value()) << bad;
}

}  // namespace
}  // namespace velmo
