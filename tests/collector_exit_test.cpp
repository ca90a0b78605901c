// A host that returns from main while a collector samples a hand: the process
// must end cleanly, whatever link the handle has, while the collector's thread
// is still reading (the process-wide objects it reads through are never
// destroyed). Each case runs in a child process, this test program started
// again for that case alone, which opens the link, starts a collector, waits
// for its first samples and ends the process as main's return does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qz_velmo_sdk.h"
#include "sim/can20_sim.h"
#include "sim/canfd_sim.h"
#include "sim/protobuf_hand.h"
#include "sim/serial_sim.h"
#include "sim/sim_socketcan.h"
#include "sim/sim_usb_adapter.h"
#include "sim/sim_zqwl.h"
#include "transport/morvane_backend.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "VELMO_TEST_EXIT_CHILD";
constexpr const char* kTestName = "CollectorAtExit.ProcessEndsCleanlyOnEveryKindOfHandle";

// How a child opens its handle. The simulations are made with `new` and never
// destroyed: they must keep serving while the process ends.
struct ExitCase {
    const char* name;
    uint8_t slave;
    std::function<DeviceHandler*()> open;
};

const std::vector<ExitCase>& exit_cases() {
    static const std::vector<ExitCase> all = {
        {"modbus", 1,
         [] {
             auto* sim = new velmo::sim::SerialSim();
             sim->add_hand(1);
             return modbus_open(sim->slave_path().c_str(), 115200);
         }},
        {"protobuf", 10,
         [] {
             auto* sim = new velmo::sim::ProtobufHandSim();
             return protobuf_open(sim->path().c_str(), 10, 0);
         }},
        {"can20-host-callbacks", 1,
         [] {
             auto* bus = new velmo::sim::Can20Sim();
             bus->add_hand(1);
             bus->install_host_callbacks();
             return init_device_handler(VELMO_PROTOCOL_CAN, 0);
         }},
        {"canfd-host-callbacks", 1,
         [] {
             auto* bus = new velmo::sim::CanFdSim();
             bus->add_hand(1);
             bus->install_host_callbacks();
             return init_device_handler(VELMO_PROTOCOL_CANFD, 1);
         }},
        {"socketcan-canfd", 1,
         [] {
             auto* net = new velmo::sim::SimSocketCan("vcan-sim");
             net->canfd().add_hand(1);
             net->install();
             return init_socketcan_canfd("vcan-sim") == 0
                        ? init_device_handler(VELMO_PROTOCOL_CANFD, 1)
                        : nullptr;
         }},
        {"usb-adapter-can20", 1,
         [] {
             auto* usb = new velmo::sim::SimUsbAdapter();
             usb->can20(0).add_hand(1);
             usb->install();
             return velmo::morvane_open(0, false, 1000000, 1000000).ok()
                        ? init_device_handler(VELMO_PROTOCOL_CAN, 0)
                        : nullptr;
         }},
        {"zqwl-canfd", 1,
         [] {
             auto* adapter = new velmo::sim::SimZqwl();
             adapter->canfd().add_hand(1);
             return init_zqwl_canfd(adapter->slave_path().c_str(), 1000000, 5000000) == 0
                        ? init_device_handler(VELMO_PROTOCOL_CANFD, 1)
                        : nullptr;
         }},
        {"zqwl-can20", 1,
         [] {
             auto* adapter = new velmo::sim::SimZqwl();
             adapter->can20().add_hand(1);
             return init_zqwl_can(adapter->slave_path().c_str(), 1000000) == 0
                        ? init_device_handler(VELMO_PROTOCOL_CAN, 0)
                        : nullptr;
         }},
    };
    return all;
}

// The child: a collector running at full speed when the process ends. Gives
// the exit status it would have had without the end (2: not set up).
[[noreturn]] void run_child(const std::string& name) {
    for (const ExitCase& c : exit_cases()) {
        if (name != c.name) continue;
        DeviceHandler* h = c.open();
        if (h == nullptr) std::_Exit(2);
        MotorBuffer* motor = motor_buffer_new(1000);
        DataCollector* collector = data_collector_new_basic(h, motor, c.slave, 1000, 1);
        if (collector == nullptr || data_collector_start(collector) != 0) std::_Exit(2);
        // Waits on state: the collector has pushed samples, so its thread is in
        // its loop, reading through the link.
        std::vector<CMotorStatusData> out(1000);
        size_t total = 0;
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (total < 3 && std::chrono::steady_clock::now() < give_up) {
            size_t n = 0;
            if (motor_buffer_pop_all(motor, out.data(), out.size(), &n) != 0) std::_Exit(2);
            total += n;
            std::this_thread::sleep_for(2ms);
        }
        if (total < 3) std::_Exit(2);
        std::exit(0);  // what returning from main does: static objects are destroyed
    }
    std::_Exit(2);
}

struct ChildOutcome {
    bool finished = false;
    int status = 0;
    std::string output;
};

ChildOutcome run_case(const char* name) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::setenv(kChildVariable, name, 1);
        // The child ends on purpose with threads and objects alive.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const std::string filter = std::string("--gtest_filter=") + kTestName;
        ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    ChildOutcome outcome;
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return outcome;
    }
    // Reads the child's output until it closes; a child that never ends is killed.
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    char buffer[4096];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            outcome.output.append(buffer, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            outcome.output += "\n(killed: still running after 90 s)";
            break;
        }
    }
    ::close(pipe_fds[0]);
    outcome.finished = ::waitpid(pid, &outcome.status, 0) == pid;
    return outcome;
}

TEST(CollectorAtExit, ProcessEndsCleanlyOnEveryKindOfHandle) {
    if (const char* child = std::getenv(kChildVariable)) run_child(child);
    for (const ExitCase& c : exit_cases()) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = run_case(c.name);
        ASSERT_TRUE(outcome.finished);
        // A sanitizer's report on a thread may lose the race with the exit
        // status: its text counts as the failure it is.
        const bool reported = outcome.output.find("Sanitizer") != std::string::npos ||
                              outcome.output.find("runtime error") != std::string::npos;
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0 && !reported)
            << (WIFSIGNALED(outcome.status)
                    ? "signal " + std::to_string(WTERMSIG(outcome.status))
                    : "exit status " + std::to_string(WEXITSTATUS(outcome.status)))
            << "\n"
            << outcome.output;
    }
}

}  // namespace
