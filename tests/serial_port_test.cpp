// Opening serial ports: exclusive locking, line settings, exact rates, the
// low-latency switch, and the drain setting of the Modbus transport.
#include "transport/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "log_capture.h"
#include "sim/pty_link.h"
#include "transport/modbus_rtu_client.h"
#include "unprivileged_child.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using log::Level;
using testing::LogCapture;

// A pseudo-terminal nobody answers on, for the opening tests.
class QuietServer final : public sim::ByteServer {
  public:
    // It answers nothing, so the pty carries only bytes the test injects itself.
    std::vector<sim::Outgoing> on_bytes(std::span<const uint8_t>) override { return {}; }
};

// server_ is declared before pty_, so it is built first; pty_ keeps a reference to it.
class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override { pty_.start(); }
    QuietServer server_;
    sim::PtyLink pty_{server_};
};

TEST_F(SerialPortTest, SecondOpenFailsWhileTheFirstIsOpen) {
    auto first = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(first.ok()) << first.error().message();

    // The second open is refused while the first port is open. The error text must contain "busy",
    // because port probing matches on that word.
    auto second = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_FALSE(second.ok());
    // Port probing gives up on a port whose error text says it is busy.
    EXPECT_NE(second.error().message().find("busy"), std::string::npos) << second.error().message();

    // Destroying the first port must release its hold on the device, as the third open shows.
    first.value().reset();
    auto third = open_serial_port(pty_.slave_path(), 115200);
    EXPECT_TRUE(third.ok()) << third.error().message();
}

// Opens `path` as another, unprivileged process would (root ignores the
// terminal's exclusive mode): 0 when the open succeeds, else its errno.
int open_as_unprivileged_process(const std::string& path) {
    return testing::run_unprivileged([&path] {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // errno is masked to its low byte; 0 stands for a successful open.
        return fd >= 0 ? 0 : (errno & 0xFF);
    });
}

TEST_F(SerialPortTest, AFailedSecondOpenLeavesTheTerminalOpenToOthers) {
    // World read-write mode lets the unprivileged child open the device. Without it, the child's
    // failure would come from permissions, not from exclusive mode.
    ASSERT_EQ(chmod(pty_.slave_path().c_str(), 0666), 0);
    auto first = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ(open_as_unprivileged_process(pty_.slave_path()), 0) << "shared after the opening";

    // The refused second open must not leave exclusive mode set behind it.
    ASSERT_FALSE(open_serial_port(pty_.slave_path(), 115200).ok());
    EXPECT_EQ(open_as_unprivileged_process(pty_.slave_path()), 0)
        << "the failed open must not leave the terminal exclusive (16 is EBUSY)";
}

TEST_F(SerialPortTest, ClosedPortCanBeReopened) {
    auto first = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE((*first)->close().ok());
    EXPECT_FALSE((*first)->is_open());
    EXPECT_TRUE((*first)->close().ok()) << "a second close is harmless";
    auto again = open_serial_port(pty_.slave_path(), 115200);
    EXPECT_TRUE(again.ok());
}

TEST_F(SerialPortTest, RateIsAppliedExactly) {
    // The rates include values outside the classic fixed termios list, such as 250000. Each one is
    // read back from the descriptor and compared with the request and with baud_rate().
    for (uint32_t rate : {9600u, 115200u, 250000u, 460800u, 1000000u, 2000000u, 5000000u}) {
        SCOPED_TRACE(rate);
        auto port = open_serial_port(pty_.slave_path(), rate);
        ASSERT_TRUE(port.ok()) << port.error().message();
        uint32_t applied = 0;
        ASSERT_EQ(detail::read_line_rate((*port)->fd(), &applied), 0);
        EXPECT_EQ(applied, rate);
        EXPECT_EQ((*port)->baud_rate(), rate);
    }
}

TEST_F(SerialPortTest, LineIsRaw8N1WithoutFlowControl) {
    auto port = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(port.ok());
    termios t{};
    ASSERT_EQ(tcgetattr((*port)->fd(), &t), 0);
    // The line must be 8 data bits, no parity, one stop bit and no hardware flow control. The
    // receiver is on and modem lines are ignored. There is no software flow control or input
    // translation, input is non-canonical without echo or signals, and output is unprocessed.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // VMIN and VTIME of 0 make a read return at once with whatever has arrived, so waiting is left
    // to the port's own deadlines.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(SerialPortTest, OpeningAPtyLogsTheRefusedLowLatencyAtDebugOnly) {
    LogCapture logs;
    auto port = open_serial_port(pty_.slave_path(), 460800);
    ASSERT_TRUE(port.ok());
    EXPECT_TRUE(logs.contains(Level::Debug,
                              "opening serial_port: " + pty_.slave_path() + ", baudrate: 460800"));
    // A pty driver knows no TIOCGSERIAL: the port still opens, and the refusal,
    // expected on a pty, is a debug line rather than a warning on every open.
    EXPECT_TRUE(logs.messages(Level::Warn).empty());
    // The expected text is built with os_error_text(ENOTTY), so it matches the library's wording
    // exactly.
    EXPECT_TRUE(
        logs.contains(Level::Debug, "enable_low_latency failed: " + detail::os_error_text(ENOTTY)));
    EXPECT_FALSE(logs.contains(Level::Debug, "enable_low_latency success"));
    // Every record, the debug lines included, must carry the serial base target.
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, "qz_velmo_sdk::serial::base");
}

// Only a pseudo-terminal's refusal is expected; a real port (on-board UART,
// USB serial, USB modem) that refuses low latency is warned about.
TEST(LowLatencyRefusal, ExpectedOnlyOnAPseudoTerminal) {
    struct Case {
        const char* name;
        unsigned major, minor;
        bool expected;
    };
    const Case cases[] = {
        {"first pty", 136, 0, true},
        {"last pty major", 143, 1048575, true},
        {"ttyS0", 4, 64, false},
        {"ttyUSB0", 188, 0, false},
        {"ttyACM0", 166, 0, false},
        {"below the pty majors", 135, 0, false},
        {"above the pty majors", 144, 0, false},
        {"ptmx", 5, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // makedev builds each device number. Majors 136 to 143 are the pty range, 135 and 144 sit
        // just outside it, and ptmx is excluded even though it is terminal-related.
        EXPECT_EQ(detail::is_pseudo_terminal_device(makedev(c.major, c.minor)), c.expected);
    }
}

TEST_F(SerialPortTest, ThePortsOwnDescriptorTellsAPtyFromOtherFiles) {
    auto port = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(port.ok());
    EXPECT_TRUE(low_latency_refusal_expected((*port)->fd()));
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // /dev/null and the invalid descriptor -1 both give false rather than an error.
    EXPECT_FALSE(low_latency_refusal_expected(null_fd));
    ::close(null_fd);
    EXPECT_FALSE(low_latency_refusal_expected(-1));
}

TEST(SerialPortOpen, MissingDeviceFailsWithTheSystemText) {
    auto port = open_serial_port("/dev/velmo-no-such-port", 115200);
    ASSERT_FALSE(port.ok());
    EXPECT_NE(port.error().message().find("No such file or directory"), std::string::npos)
        << port.error().message();
    // An empty path is refused as well.
    EXPECT_FALSE(open_serial_port("", 115200).ok());
}

TEST(SerialPortOpen, NonTerminalIsRefused) {
    EXPECT_FALSE(open_serial_port("/dev/null", 115200).ok());
}

// --- enable_low_latency against scripted driver answers ---

struct FakeDriver {
    // The fields are static so that the plain function pointers given to enable_low_latency_with
    // can reach them. Each case resets every field except written_flags.
    static inline int get_errno = 0;
    static inline int set_errno = 0;
    static inline int flags = 0;
    static inline int set_calls = 0;
    static inline int written_flags = 0;

    // A nonzero return is the refusal's errno, and flags are only filled on success.
    static int get(int, serial_struct* s) {
        if (get_errno) return get_errno;
        s->flags = flags;
        return 0;
    }
    static int set(int, const serial_struct* s) {
        ++set_calls;
        written_flags = s->flags;
        return set_errno;
    }
};

TEST(EnableLowLatency, AsksTheDriverOnlyWhenNeeded) {
    struct Case {
        const char* name;
        int get_errno, set_errno, flags;
        bool ok;
        int set_calls;
    };
    // When 0x2000 is already set, nothing is written. Otherwise exactly one write carries the old
    // flags with 0x2000 added; for example, 0x40 becomes 0x2040.
    const Case cases[] = {
        {"already low latency", 0, 0, 0x2000 | 0x40, true, 0},
        {"flag added", 0, 0, 0x40, true, 1},
        {"read refused", ENOTTY, 0, 0, false, 0},
        {"write refused", 0, EPERM, 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver::get_errno = c.get_errno;
        FakeDriver::set_errno = c.set_errno;
        FakeDriver::flags = c.flags;
        FakeDriver::set_calls = 0;
        // Descriptor 3 is arbitrary, because both fakes ignore it.
        Status st = detail::enable_low_latency_with(3, {&FakeDriver::get, &FakeDriver::set});
        EXPECT_EQ(st.ok(), c.ok);
        EXPECT_EQ(FakeDriver::set_calls, c.set_calls);
        if (c.set_calls == 1) {
            EXPECT_EQ(FakeDriver::written_flags, c.flags | 0x2000);
        }
    }
    // After the table, a read refusal's message must equal os_error_text of its errno. That text
    // has the form "<system text> (os error N)".
    FakeDriver::get_errno = ENOTTY;
    Status st = detail::enable_low_latency_with(3, {&FakeDriver::get, &FakeDriver::set});
    EXPECT_EQ(st.error().message(), detail::os_error_text(ENOTTY));
    EXPECT_EQ(detail::os_error_text(EBUSY), "Device or resource busy (os error 16)");
}

// --- Reading and writing through the port ---

TEST_F(SerialPortTest, ReadsWaitUntilTheDeadline) {
    auto port = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(port.ok());
    uint8_t buf[4];
    // With nothing sent, read_some returns 0 once the 20 ms deadline passes, not an error.
    auto got = (*port)->read_some(buf, SerialPort::Clock::now() + 20ms);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);

    pty_.inject({1, 2, 3});
    // read_exact asks for four bytes but only three arrive. At the deadline it succeeds with the
    // count it has, 3.
    auto exact = (*port)->read_exact(buf, SerialPort::Clock::now() + 200ms);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, 3u) << "three of four bytes, then the deadline";
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
}

TEST_F(SerialPortTest, DiscardDropsWhatArrived) {
    auto port = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(port.ok());
    pty_.inject({9, 9, 9});
    uint8_t one[1];
    // Wait until the bytes are there, then drop the rest.
    ASSERT_EQ((*port)->read_exact(one, SerialPort::Clock::now() + 1s).value(), 1u);
    ASSERT_TRUE((*port)->discard_input().ok());
    EXPECT_EQ((*port)->read_some(one, SerialPort::Clock::now() + 20ms).value(), 0u);
}

TEST_F(SerialPortTest, WritesReachTheOtherEnd) {
    auto port = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(port.ok());
    const uint8_t bytes[] = {0x01, 0x03, 0x00, 0x00};
    auto written = (*port)->write_all(bytes, SerialPort::Clock::now() + 1s);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, sizeof bytes);
    EXPECT_TRUE((*port)->drain().ok());
    // Poll up to 200 times at 5 ms, about 1 s, for the pty to report the four bytes.
    for (int i = 0; i < 200 && pty_.bytes_received() < sizeof bytes; ++i) usleep(5000);
    EXPECT_EQ(pty_.bytes_received(), sizeof bytes);
}

TEST_F(SerialPortTest, ClosedPortRefusesIo) {
    auto port = open_serial_port(pty_.slave_path(), 115200);
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE((*port)->close().ok());
    uint8_t buf[1];
    // After close, each I/O call fails, even with a deadline already reached.
    EXPECT_FALSE((*port)->read_some(buf, SerialPort::Clock::now()).ok());
    EXPECT_FALSE((*port)->write_all(buf, SerialPort::Clock::now()).ok());
    EXPECT_FALSE((*port)->drain().ok());
    EXPECT_FALSE((*port)->discard_input().ok());
}

// --- VELMO_MODBUS_DRAIN_ON_FLUSH ---

struct DrainCase {
    std::optional<std::string> value;  // nullopt: unset
    bool drain;
    bool warns;
};

// Unset and "0" give no drain and no warning, and "1" drains. Any other text, including "true",
// "01" and the empty string, drains and is flagged as invalid.
const DrainCase kDrainCases[] = {
    {std::nullopt, false, false}, {"0", false, false}, {"1", true, false},
    {"true", true, true},         {"01", true, true},  {"", true, true},
};

TEST(DrainOnFlush, ValueTable) {
    for (const DrainCase& c : kDrainCases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        DrainSetting s = drain_on_flush_from_value(c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(s.drain, c.drain);
        EXPECT_EQ(s.invalid, c.warns);
    }
}

// The variable is set again for every row, so a value cached from an earlier read would fail the
// later rows. It is unset at the end so other tests do not see it.
TEST(DrainOnFlush, ReadsTheEnvironmentEveryTime) {
    const char* kVar = "VELMO_MODBUS_DRAIN_ON_FLUSH";
    for (const DrainCase& c : kDrainCases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value)
            setenv(kVar, c.value->c_str(), 1);
        else
            unsetenv(kVar);
        LogCapture logs;
        EXPECT_EQ(drain_on_flush_from_env(), c.drain);
        auto warns = logs.messages(Level::Warn);
        if (c.warns) {
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_EQ(warns[0],
                      "Invalid VELMO_MODBUS_DRAIN_ON_FLUSH; using compatibility drain mode");
            // The warning must come from the Modbus transport target, not the serial base one.
            EXPECT_EQ(logs.records()[0].target, "qz_velmo_sdk::serial::modbus_transport");
        } else {
            EXPECT_TRUE(warns.empty());
        }
    }
    unsetenv(kVar);
}

}  // namespace
}  // namespace velmo
