// The simulated hand itself: how it answers frames, what its profiles report,
// and the stand-alone program the examples start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "device/serial_number.h"
#include "sim/hand_profile.h"
#include "sim/modbus_rtu_responder.h"
#include "transport/modbus/modbus_frame.h"
#include "transport/modbus/modbus_rtu_client.h"

// posix_spawn below passes the test's environment to the child through this.
extern char** environ;

namespace velmo::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A test helper: value() assumes the request always builds.
Bytes frame_of(const ModbusRequest& r, uint8_t slave) {
    return build_modbus_rtu_frame(r, slave).value();
}

// Adds a CRC to hand-written bytes so they pass the responder's CRC check.
Bytes with_crc(Bytes b) {
    append_modbus_crc(b);
    return b;
}

TEST(ModbusRtuResponder, AnswersLikeASlave) {
    RegisterBank bank;
    bank.set(RegisterKind::Holding, 901, 3);
    // 65535 is the top address of the input space, for the edge cases below.
    bank.set(RegisterKind::Input, 65535, 9);
    const uint16_t two[] = {5, 6};
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<Bytes> reply;
    };
    Bytes bad_crc = frame_of(ModbusRequest::read_holding_registers(901, 1), 1);
    // One flipped bit in the last CRC byte is enough for the responder to stay silent.
    bad_crc.back() ^= 1;
    const Case cases[] = {
        {"read", frame_of(ModbusRequest::read_holding_registers(901, 1), 1),
         build_modbus_rtu_read_reply(1, 0x03, std::vector<uint16_t>{3})},
        {"read at the top", frame_of(ModbusRequest::read_input_registers(65535, 1), 1),
         build_modbus_rtu_read_reply(1, 0x04, std::vector<uint16_t>{9})},
        {"past the top", frame_of(ModbusRequest::read_input_registers(65535, 2), 1),
         build_modbus_rtu_exception_reply(1, 0x04, 0x02)},
        {"count 0", frame_of(ModbusRequest::read_holding_registers(0, 0), 1),
         build_modbus_rtu_exception_reply(1, 0x03, 0x03)},
        {"count 126", frame_of(ModbusRequest::read_holding_registers(0, 126), 1),
         build_modbus_rtu_exception_reply(1, 0x03, 0x03)},
        {"write echo", frame_of(ModbusRequest::write_multiple_registers(100, two), 1),
         with_crc({0x01, 0x10, 0x00, 0x64, 0x00, 0x02})},
        {"unknown function", with_crc({0x01, 0x2B, 0x0E, 0x01, 0x00}),
         build_modbus_rtu_exception_reply(1, 0x2B, 0x01)},
        {"another slave", frame_of(ModbusRequest::read_holding_registers(901, 1), 2), std::nullopt},
        {"bad CRC", bad_crc, std::nullopt},
        {"broadcast write", frame_of(ModbusRequest::write_single_register(904, 1), 0),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is answered as slave 1: the "another slave" frame is addressed to 2, and a
        // broadcast (id 0) is carried out but gets no reply.
        EXPECT_EQ(ModbusRtuResponder::respond(c.frame, 1, bank), c.reply);
    }
    // The "write echo" and "broadcast write" cases changed the shared bank; the checks come after
    // the loop.
    EXPECT_EQ(bank.get(RegisterKind::Holding, 100), 5);
    EXPECT_EQ(bank.get(RegisterKind::Holding, 101), 6);
    EXPECT_EQ(bank.get(RegisterKind::Holding, 904), 1) << "a broadcast write is carried out";
}

TEST(HandProfile, SerialNumbersAndRegistersMatchTheHardwareType) {
    // The second-generation touch hands share one serial-number form; the touch
    // vendor register tells them apart.
    auto refined = [](HardwareType from_serial, uint8_t vendor) -> uint8_t {
        if (from_serial != HardwareType::Tavo2Touch) return static_cast<uint8_t>(from_serial);
        switch (vendor) {
            case 2:
                return 12;
            case 3:
                return 14;
            case 4:
                return 13;
            default:
                return 11;
        }
    };
    for (uint8_t type : HandProfile::hardware_types()) {
        SCOPED_TRACE(static_cast<int>(type));
        HandProfile p = HandProfile::for_hardware_type(type);
        EXPECT_EQ(p.hardware_type, type);
        // Each register holds two bytes, so the serial number must fit in twice kTextRegisters
        // bytes.
        EXPECT_LE(p.serial_number.size(), 2u * kTextRegisters);
        EXPECT_EQ(refined(hardware_type_from_serial_number(p.serial_number), p.touch_vendor), type);

        RegisterBank bank;
        p.apply(bank);
        EXPECT_EQ(bank.get(RegisterKind::Holding, kSkuHolding), p.sku_code);
        EXPECT_EQ(bank.get(RegisterKind::Holding, kTouchVendorHolding), p.touch_vendor);
        auto sn = bank.read(RegisterKind::Input, kSerialNumberInput, kTextRegisters).value();
        // The first register holds the first two characters, high byte first, as set_text packs
        // them.
        EXPECT_EQ(sn[0], (p.serial_number[0] << 8) | p.serial_number[1]);
        auto status =
            bank.read(RegisterKind::Input, kMotorStatusInput, kMotorStatusRegisters).value();
        // Spot checks: the third speed sits 6 + 2 into the motor status block, the fourth state 18
        // + 3.
        EXPECT_EQ(status[6 + 2], static_cast<uint16_t>(p.speeds[2]));
        EXPECT_EQ(status[18 + 3], p.states[3]);
    }
    // 15 is not one of the hardware types, so the profile is refused.
    EXPECT_THROW(HandProfile::for_hardware_type(15), std::invalid_argument);
}

TEST(RegisterBank, TextIsPaddedAndCut) {
    RegisterBank bank;
    bank.set_text(RegisterKind::Input, 10, 2, "ABC");
    EXPECT_EQ(bank.read(RegisterKind::Input, 10, 2).value(),
              (std::vector<uint16_t>{0x4142, 0x4300}));
    // "XYZ" is cut to "XY" in one register, giving 0x5859; the second register keeps 0x4300 from
    // the first call.
    bank.set_text(RegisterKind::Input, 10, 1, "XYZ");
    EXPECT_EQ(bank.read(RegisterKind::Input, 10, 2).value(),
              (std::vector<uint16_t>{0x5859, 0x4300}));
    // 65535 + 2 runs past 65536, so the whole write is refused.
    EXPECT_FALSE(bank.write(RegisterKind::Holding, 65535, std::vector<uint16_t>{1, 2}));
}

// --- velmo_sim_hand, as the examples run it ---

std::string sim_program() {
    char self[PATH_MAX];
    // readlink does not add a NUL, so only the n bytes it reports are used.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // An empty path makes the access check below fail, so the test is skipped.
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    // The program is looked for beside the test binary.
    return path.substr(0, path.rfind('/') + 1) + "velmo_sim_hand";
}

TEST(SimHandProgram, ServesOnThePrintedPortUntilStdinCloses) {
    std::string program = sim_program();
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << program;

    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the child from inheriting the other pipe ends; the copies that dup2 makes on
    // 0 and 1 do not carry the flag.
    ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Slave 0x7E with hardware type 14.
    std::string hand_arg = "0x7E:14";
    char* argv[] = {program.data(), const_cast<char*>("--hand"), hand_arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so closing in_pipe[1] later gives the child end-of-file.
    close(in_pipe[0]);
    close(out_pipe[1]);

    FILE* out = fdopen(out_pipe[0], "r");
    char line[256] = {};
    // The program's first line is the pty path.
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    std::string path(line);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    {
        // No --rate was passed, so the hands answer at this rate too.
        auto port = open_serial_port(path, 460800);
        ASSERT_TRUE(port.ok()) << port.error().message();
        RtuClient client(std::move(port).value(), 0x7E, false);
        auto sn =
            client.read_input_registers(kSerialNumberInput, kTextRegisters, Clock::now() + 2s);
        ASSERT_TRUE(std::holds_alternative<std::vector<uint16_t>>(sn));
        // The type-14 profile's serial number starts with 'Q' then 'Z', packed high byte first.
        EXPECT_EQ(std::get<std::vector<uint16_t>>(sn)[0], ('Q' << 8) | 'Z');
    }

    // The port is already closed when its block ends; end-of-file on stdin makes
    // serve_until_stopped return.
    close(in_pipe[1]);  // the program ends when its stdin closes
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // A clean exit with status 0 shows the program shut its link down on stdin closing.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fclose(out);
}

}  // namespace
}  // namespace velmo::sim
