// The SocketCAN device on a simulated interface: opening (each failure, with no
// descriptor left behind), the frame records written and read, and the
// interface listing on sysfs trees laid out by the tests.
#include "transport/socketcan_device.h"

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "sim/sim_socketcan.h"
#include "transport/socketcan_interfaces.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

// Builds the OS error suffix that the device's messages end with: the strerror text, then "(os
// error N)" with the errno number, so each expected message below can be written out in full.
std::string os(int err) {
    return fmt::format("{} (os error {})", ::strerror(err), err);
}

// Each test gets its own simulated interface named vcan-sim; SetUp installs it before any open in
// the test runs.
class SocketCanOpen : public ::testing::Test {
  protected:
    void SetUp() override { net.install(); }
    sim::SimSocketCan net{"vcan-sim"};
};

// Each case makes one step of opening fail: socket creation, the CAN FD option, the interface
// lookup, or bind. After every failure the simulation must hold no socket, so the descriptor
// created before the failing step has to be closed on that error path.
TEST_F(SocketCanOpen, FailuresCloseTheNewSocket) {
    struct Case {
        const char* what;
        sim::SimSocketCanKnobs knobs;
        std::string name;
        bool canfd;
        std::string error;
    };
    // plain sets no knob, so in its case the only failure comes from can9 not being the simulated
    // interface, which the device reports as ENODEV.
    sim::SimSocketCanKnobs no_family, no_option, no_bind, plain;
    no_family.socket_errno = EAFNOSUPPORT;
    no_option.setsockopt_errno = ENOPROTOOPT;
    no_bind.bind_errno = ENETDOWN;
    const std::vector<Case> cases = {
        {"no CAN stack", no_family, "vcan-sim", false,
         "Failed to open SocketCAN: socket() failed: " + os(EAFNOSUPPORT)},
        {"no CAN FD option", no_option, "vcan-sim", true,
         "Failed to set socket option: Failed to enable CANFD: " + os(ENOPROTOOPT)},
        {"unknown interface", plain, "can9", true, "Interface not found: can9: " + os(ENODEV)},
        {"bind refused", no_bind, "vcan-sim", false,
         "Failed to bind interface: vcan-sim: " + os(ENETDOWN)},
    };
    for (const Case& c : cases) {
        // The knobs are replaced on every pass, so a failure set for one case does not carry over
        // into the next.
        net.set_knobs(c.knobs);
        auto opened = open_can_socket(c.name, c.canfd);
        ASSERT_FALSE(opened.ok()) << c.what;
        EXPECT_EQ(opened.error().message(), c.error) << c.what;
        EXPECT_EQ(net.sockets_held(), 0u) << c.what;
    }
    // A classic open does not ask for CAN FD frames, so the option cannot fail it.
    net.set_knobs(no_option);
    // no_option is still set here. The classic open succeeds, so the CAN FD option is only
    // requested when canfd is true.
    EXPECT_TRUE(open_can_socket("vcan-sim", false).ok());
}

// Each pair holds a name and how it appears in the error. {"can\0x", 5} keeps the embedded NUL,
// which a C-string literal would cut off. vcan-sim-16bytes is 16 bytes, one more than the kernel
// allows, while the 15-byte name checked at the end is accepted.
TEST_F(SocketCanOpen, NamesOutsideTheKernelRuleAreRefusedWithoutASocket) {
    // Control characters reach the error text escaped: a name cannot start a log line.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"a/b", "a/b"},
        {"can:0", "can:0"},
        {"can 0", "can 0"},
        {"can\t0", "can\\t0"},
        {"can0\nERROR forged", "can0\\nERROR forged"},
        {"vcan-sim-16bytes", "vcan-sim-16bytes"},
        {{"can\0x", 5}, "can\\0x"}};
    for (const auto& [name, shown] : names) {
        auto opened = open_can_socket(name, false);
        ASSERT_FALSE(opened.ok()) << name;
        EXPECT_EQ(opened.error().message(),
                  fmt::format("Interface not found: {}: invalid interface name", shown));
        // The sysfs check refuses the same names, here against a root that does not exist.
        EXPECT_FALSE(is_can_interface(name, "/nonexistent")) << name;
    }
    // No socket is ever created for a refused name: the name is checked before socket() is called.
    EXPECT_EQ(net.sockets_opened(), 0u);
    EXPECT_TRUE(valid_interface_name("fifteen-bytes15"));
}

// Exactly two Info lines must appear. The moved-from device must not log a second close when it is
// destroyed, and the close line comes only when the moved-to device leaves the scope.
TEST_F(SocketCanOpen, OpenLogsAndCloseLogsOnce) {
    LogCapture logs;
    {
        auto opened = open_can_socket("vcan-sim", true);
        ASSERT_TRUE(opened.ok());
        SocketCanDevice moved(std::move(*opened));
        // The simulation records each interface name it was asked to resolve. One open causes
        // exactly one lookup.
        EXPECT_EQ(net.lookups(), std::vector<std::string>{"vcan-sim"});
        EXPECT_EQ(net.sockets_held(), 1u);
    }
    EXPECT_EQ(net.sockets_held(), 0u);
    const auto info = logs.messages(log::Level::Info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_TRUE(info[0].starts_with("SocketCAN opened: iface=vcan-sim, fd="));
    EXPECT_TRUE(info[0].ends_with(", canfd=true"));
    EXPECT_EQ(info[1], "SocketCAN closed: vcan-sim");
}

// --- Frames ---

class SocketCanFrames : public SocketCanOpen {
  protected:
    // This helper throws instead of using ASSERT, because gtest's fatal assertions only work in
    // functions that return void.
    SocketCanDevice open(bool canfd) {
        auto opened = open_can_socket("vcan-sim", canfd);
        if (!opened.ok()) throw std::runtime_error(opened.error().message());
        return std::move(*opened);
    }
    // Waits until the simulated bus has seen `n` records.
    std::vector<sim::SimCanRecord> written(size_t n) {
        // Polls up to 5000 times with a 1 ms sleep (about five seconds) for the records to appear.
        // It returns whatever is there, so a shortfall shows up in the size assertion that
        // follows.
        for (int i = 0; i < 5000 && net.written().size() < n; ++i)
            std::this_thread::sleep_for(milliseconds(1));
        return net.written();
    }
};

// Identifiers up to 0x7FF are sent in standard format. From 0x800 up they get CAN_EFF_FLAG, and
// 0xFFFFFFFF is masked to the 29 extended bits. Every classic record is 16 bytes, the size of
// struct can_frame.
TEST_F(SocketCanFrames, ClassicWritesChooseTheIdentifierFormatAndNeverCut) {
    SocketCanDevice dev = open(false);
    struct Case {
        uint32_t id;
        uint32_t raw;
    };
    const std::vector<Case> cases = {{0x000, 0x000},
                                     {0x7FF, 0x7FF},
                                     {0x800, 0x800 | CAN_EFF_FLAG},
                                     {0x1FFFFFFF, 0x1FFFFFFF | CAN_EFF_FLAG},
                                     {0xFFFFFFFF, 0x1FFFFFFF | CAN_EFF_FLAG}};
    for (const Case& c : cases) ASSERT_TRUE(dev.write_frame(c.id, Bytes{1, 2, 3}).ok());
    auto recs = written(cases.size());
    ASSERT_EQ(recs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(recs[i].size, 16u);
        EXPECT_EQ(recs[i].raw_id, cases[i].raw);
        EXPECT_EQ(recs[i].len, 3);
        EXPECT_EQ(recs[i].data, (Bytes{1, 2, 3}));
    }
    // A 12-byte payload is refused, not truncated to 8. The CAN FD calls are refused on a classic
    // socket.
    auto long_write = dev.write_frame(0x100, Bytes(12, 7));
    ASSERT_FALSE(long_write.ok());
    EXPECT_EQ(long_write.error().message(), "Failed to send frame: Data length exceeds 8 bytes");
    EXPECT_EQ(dev.write_fd_frame(0x100, Bytes{1}).error().message(),
              "Failed to send frame: CANFD not enabled");
    EXPECT_EQ(dev.read_fd_frame(milliseconds(0)).error().message(),
              "Failed to receive frame: CANFD not enabled");
    // The count is unchanged, which shows that none of the refused calls wrote a record.
    EXPECT_EQ(written(cases.size()).size(), cases.size());
}

// 0x123 would fit in 11 bits, yet the CAN FD record still carries CAN_EFF_FLAG. Each record is 72
// bytes, the size of struct canfd_frame.
TEST_F(SocketCanFrames, CanFdWritesAreAlwaysExtendedWithBitRateSwitch) {
    SocketCanDevice dev = open(true);
    ASSERT_TRUE(dev.write_fd_frame(0x123, Bytes{9, 8}).ok());
    ASSERT_TRUE(dev.write_fd_frame(0x010108, Bytes(64, 1)).ok());
    auto recs = written(2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].size, 72u);
    EXPECT_EQ(recs[0].raw_id, 0x123 | CAN_EFF_FLAG);
    EXPECT_EQ(recs[0].flags, CANFD_BRS);
    EXPECT_EQ(recs[0].len, 2);  // not raised to a CAN FD length
    EXPECT_EQ(recs[1].len, 64);
    // The length check comes first, also on a classic socket.
    for (bool canfd : {true, false}) {
        SocketCanDevice d = canfd ? std::move(dev) : open(false);
        EXPECT_EQ(d.write_fd_frame(0x123, Bytes(65, 0)).error().message(),
                  "Failed to send frame: CAN FD payload length exceeds 64 bytes: 65");
    }
}

// A failed write reports -1 and the errno text. A write that returns 16 bytes instead of the
// 72-byte CAN FD record is also an error and names the count. Only the prefix is checked because
// the text after the count is not fixed here.
TEST_F(SocketCanFrames, WriteFailuresCarryTheResultAndTheOsError) {
    SocketCanDevice dev = open(true);
    sim::SimSocketCanKnobs failing;
    failing.write_errno = ENOBUFS;
    net.set_knobs(failing);
    EXPECT_EQ(dev.write_fd_frame(0x1, Bytes{1}).error().message(),
              "Failed to send frame: write() returned -1: " + os(ENOBUFS));
    sim::SimSocketCanKnobs short_write;
    short_write.write_result = 16;
    net.set_knobs(short_write);
    EXPECT_TRUE(dev.write_fd_frame(0x1, Bytes{1})
                    .error()
                    .message()
                    .starts_with("Failed to send frame: write() returned 16: "));
}

// Each dropped record yields a nullopt read instead of skipping ahead. The RTR frame is dropped
// without a log line; the error frame is logged with its raw id (0x20000000 | 0xAE = 0x200000AE).
// Extended ids come back without the flag. The 0x800 bit of a standard id is masked off. A length
// of 15 still yields the eight payload bytes.
TEST_F(SocketCanFrames, ClassicReadsDropRemoteRequestsAndErrorFrames) {
    SocketCanDevice dev = open(false);
    LogCapture logs;
    net.inject_classic(0x0AE | CAN_RTR_FLAG, {1}, 1);
    net.inject_classic(0x0AE | CAN_ERR_FLAG, {5, 6}, 2);
    net.inject_classic(0x0AE, {1, 2}, 2);
    net.inject_classic(0x12345678 | CAN_EFF_FLAG, {3}, 1);
    net.inject_classic(0x0AE | 0x800, {4}, 1);  // standard: the 11 bits only
    net.inject_classic(0x0AE, {1, 2, 3, 4, 5, 6, 7, 8}, 15);
    EXPECT_EQ(dev.read_frame(milliseconds(0)), std::nullopt);
    EXPECT_EQ(dev.read_frame(milliseconds(0)), std::nullopt);
    EXPECT_EQ(dev.read_frame(milliseconds(0)), (CanFrame{0x0AE, {1, 2}}));
    EXPECT_EQ(dev.read_frame(milliseconds(0)), (CanFrame{0x12345678, {3}}));
    EXPECT_EQ(dev.read_frame(milliseconds(0)), (CanFrame{0x0AE, {4}}));
    EXPECT_EQ(dev.read_frame(milliseconds(0)), (CanFrame{0x0AE, {1, 2, 3, 4, 5, 6, 7, 8}}));
    EXPECT_EQ(dev.read_frame(milliseconds(0)), std::nullopt);
    EXPECT_EQ(logs.messages(log::Level::Debug),
              std::vector<std::string>{
                  "SocketCAN RX: skipping error frame can_id=0x200000AE, data=[05, 06]"});
}

// A classic record on a CAN FD socket is dropped silently. The CAN FD error frame is logged with
// its raw id (0x00010108 | 0x80000000 | 0x20000000 = 0xA0010108). Length 65 is an error, not a
// drop, and the next read still returns the following frame. That frame's BRS flag and EFF bit are
// not part of the CanFrame.
TEST_F(SocketCanFrames, CanFdReadsDropClassicRecordsAndErrorFramesAndRefuseLongLengths) {
    SocketCanDevice dev = open(true);
    LogCapture logs;
    net.inject_classic(0x0AE, {1, 2}, 2);
    net.inject_fd(0x00010108 | CAN_EFF_FLAG | CAN_ERR_FLAG, {1}, 1);
    net.inject_fd(0x00010108 | CAN_EFF_FLAG, Bytes(64, 3), 65);
    net.inject_fd(0x0001010B | CAN_EFF_FLAG, {1, 2, 3}, 3, CANFD_BRS);
    EXPECT_EQ(dev.read_fd_frame(milliseconds(0)).value(), std::nullopt);
    EXPECT_EQ(dev.read_fd_frame(milliseconds(0)).value(), std::nullopt);
    auto too_long = dev.read_fd_frame(milliseconds(0));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message(),
              "Failed to receive frame: CAN FD payload length exceeds 64 bytes: 65");
    EXPECT_EQ(dev.read_fd_frame(milliseconds(0)).value(), (CanFrame{0x0001010B, {1, 2, 3}}));
    EXPECT_EQ(dev.read_fd_frame(milliseconds(0)).value(), std::nullopt);
    EXPECT_EQ(
        logs.messages(log::Level::Debug),
        std::vector<std::string>{"SocketCAN CANFD RX: skipping error frame can_id=0xA0010108"});
}

// --- Interfaces in sysfs ---

class SysfsTree : public ::testing::Test {
  protected:
    // The directory name includes the process id and the test name, so concurrent runs and
    // separate tests never share a tree. remove_all first clears anything left by an aborted run.
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               fmt::format("velmo-net-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // Only the files whose text is given are written. nullopt leaves that file absent, so each
    // test can model a missing type, mtu or operstate.
    void iface(const std::string& name, std::optional<std::string> type,
               std::optional<std::string> mtu = std::nullopt,
               std::optional<std::string> operstate = std::nullopt) {
        auto dir = root / name;
        std::filesystem::create_directories(dir);
        auto put = [&](const char* file, const std::optional<std::string>& text) {
            if (text) std::ofstream(dir / file) << *text;
        };
        put("type", type);
        put("mtu", mtu);
        put("operstate", operstate);
    }
    std::filesystem::path root;
};

// A type of 280 (ARPHRD_CAN) is accepted with surrounding whitespace or a leading '+'; "28O", an
// empty file and a missing file are not. Sorting is by string, so can10 comes before can2. The
// first flag holds only for an MTU of 72 (CAN FD size) and the second only for operstate "up". A
// missing mtu or operstate just clears the flags.
TEST_F(SysfsTree, ListsCanInterfacesSortedWithTheirFlags) {
    iface("can2", "280\n", "72\n", "up\n");
    iface("can10", "+280", "16", "down");
    iface("can1", " 280 ", "garbage", "dormant");
    iface("vcan0", "280\n", "72\n", "unknown\n");
    iface("lo", "772\n", "65536\n", "unknown\n");
    iface("eth0", "1\n", "1500", "up");
    iface("bad", "28O\n", "72", "up");
    iface("empty", "", "72", "up");
    iface("notype", std::nullopt, "72", "up");
    iface("nomtu", "280", std::nullopt, std::nullopt);
    auto list = socketcan_list_interfaces(root.string());
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, (std::vector<SocketCanInterface>{{"can1", false, false},
                                                      {"can10", false, false},
                                                      {"can2", true, true},
                                                      {"nomtu", false, false},
                                                      {"vcan0", true, false}}));
    struct Case {
        const char* name;
        bool can;
    };
    // "../can2" is false even though can2 exists, because a name containing '/' is refused before
    // the tree is consulted.
    for (const Case& c : {Case{"can2", true}, Case{"can10", true}, Case{"lo", false},
                          Case{"bad", false}, Case{"empty", false}, Case{"notype", false},
                          Case{"missing", false}, Case{"../can2", false}})
        EXPECT_EQ(is_can_interface(c.name, root.string()), c.can) << c.name;
}

// An absent root counts as having no interfaces. A root that is a regular file cannot be listed
// and is an error whose message starts with the fixed prefix checked below.
TEST_F(SysfsTree, NoRootIsAnEmptyListAndAnUnlistableRootAnError) {
    auto none = socketcan_list_interfaces((root / "absent").string());
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    std::ofstream(root / "file") << "x";
    auto not_dir = socketcan_list_interfaces((root / "file").string());
    ASSERT_FALSE(not_dir.ok());
    EXPECT_TRUE(not_dir.error().message().starts_with(
        "Failed to open SocketCAN: Failed to read /sys/class/net: "));
}

}  // namespace
}  // namespace velmo
