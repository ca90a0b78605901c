/*
 * Reads and changes a hand's link settings (the RS-485 and CAN FD rates and the slave id) and
 * restores its default gesture and settings. Each setter validates its input before anything is
 * sent. It then reaches the hand either through a handler table given to run_on_wire or through
 * require_wire for the register-only operations. After a register write, first-generation hands
 * (types 0..2) are rebooted so that the setting takes effect. Both resets first forget the
 * positions the library holds as commanded, and the register resets write a confirm code that is
 * read once from VELMO_RESET_CONFIRM_CODE.
 */
#include "hand/system_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hand/can_protocol.h"
#include "hand/config_registers.h"
#include "hand/operation.h"
#include "hand/protobuf_wire.h"
#include "hand/reboot.h"
#include "hand/slave_rules.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::system_config";

constexpr uint8_t kMaxRs485Code = 8;  // 9 (3 Mbit/s) and above read as the default
// A CAN FD code above 10 in the register's low byte reads as code 0.
constexpr uint8_t kMaxCanFdCode = 10;
// New register slave ids must be 1..247.
constexpr uint8_t kMaxRegisterSlaveId = 247;
constexpr uint8_t kMaxCanAddressedSlaveId = 14;  // the hand being renumbered

// Types 0..2 take the new setting only on restart.
Status reboot_first_generation(DeviceContext& ctx, uint8_t slave_id) {
    // If the look-up fails, its error is returned although the setting has already been written.
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    if (hardware_type <= 2) return reboot(ctx, slave_id);
    return {};
}

// --- Slave id ---

Status slave_id_over_can(DeviceContext& ctx, uint8_t slave_id, uint8_t new_id) {
    // This limit applies to the id the hand has now, not to the new one.
    if (slave_id > kMaxCanAddressedSlaveId)
        return Error::format("set_slave_id: CAN slave {} cannot be renumbered (must be 0-14)",
                             slave_id);
    // The new id goes out as given. Identifiers carry four bits of the id, so a
    // hand given an id above 15 is out of this link's reach afterwards (its other
    // links still reach it); the host chose that.
    VELMO_CHECK(set_can_param_u8(slave_id, CanParam::DeviceId, new_id));
    VELMO_TRY(std::vector<uint8_t> echoed, get_can_params(slave_id, CanParam::DeviceId));
    // An empty echo is only logged; the reboot follows whatever was read back.
    if (echoed.empty())
        LOG_INFO(kTarget, "verify new_id from can: none");
    else
        LOG_INFO(kTarget, "verify new_id from can: {}", echoed[0]);
    // The CAN path reboots every hardware type, not just types 0..2.
    return reboot(ctx, slave_id);
}

Status slave_id_over_registers(DeviceContext& ctx, uint8_t slave_id, uint8_t new_id) {
    // Rejected before anything is sent; for example, 0 or 248 fails.
    if (new_id == 0 || new_id > kMaxRegisterSlaveId)
        return Error::format("invalid slave id: {}", new_id);
    // One attempt: the hand may answer under its new id already.
    VELMO_CHECK(ctx.write_single_register(slave_id, config_reg::kSlaveId, new_id, false));
    return reboot_first_generation(ctx, slave_id);
}

// Renumbering has no EtherCAT handler.
constexpr WireHandlers<Status, uint8_t> kSlaveId{
    .protobuf = slave_id_over_protobuf,
    .can = slave_id_over_can,
    .registers = slave_id_over_registers,
};

// --- Reset of the default settings ---

Status reset_settings_over_can(DeviceContext&, uint8_t slave_id) {
    // Writing 1 to the reset parameter requests the reset; no confirm code is sent over CAN.
    return set_can_param_u8(slave_id, CanParam::ResetSettings, 1);
}

Status reset_settings_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    // The register reset writes the confirm code once, with no retry.
    return ctx.write_single_register(slave_id, config_reg::kResetSettings, reset_confirm_code(),
                                     /*retry=*/false);
}

// Settings can be reset only over CAN or registers.
constexpr WireHandlers<Status> kResetSettings{
    .can = reset_settings_over_can,
    .registers = reset_settings_over_registers,
};

}  // namespace

Result<Baudrate> get_serial_port_baudrate(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    LOG_DEBUG(kTarget, "get_serial_port_baudrate");
    VELMO_TRY(uint16_t value, ctx.read_holding_register(slave_id, config_reg::kRs485Rate));
    // Codes 0..8 map straight onto Baudrate. Any other value falls back by generation: for
    // example, a reading of 9 gives 115200 on type 1 and 460800 on type 3.
    if (value <= kMaxRs485Code) return static_cast<Baudrate>(value);
    VELMO_TRY(uint8_t hardware_type, hardware_type_of(ctx, slave_id));
    return uses_first_register(hardware_type) ? Baudrate::Baud115200 : Baudrate::Baud460800;
}

Result<CanFdBaudrate> get_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    VELMO_TRY(uint16_t value, ctx.read_holding_register(slave_id, config_reg::kCanFdRate));
    // Only the low byte carries the code: 0x0105 reads as 5, and 0x000B (11) reads as 0.
    const uint8_t low = value & 0xFF;
    return static_cast<CanFdBaudrate>(low <= kMaxCanFdCode ? low : 0);
}

Status set_serialport_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t bps) {
    std::optional<Baudrate> code = baudrate_from_bps(bps);
    // An unsupported rate is warned about and fails before any wire is checked.
    if (!code) {
        LOG_WARN(kTarget, "set_serialport_baudrate: unsupported rate {} bit/s, nothing sent", bps);
        return Error::format("set_serialport_baudrate: unsupported rate {} bit/s", bps);
    }
    LOG_WARN(kTarget, "set_serialport_baudrate: {}", *code);
    // A protobuf hand takes every rate of the table, 3 Mbit/s included, and no restart.
    if (wire_offered(ctx, Wire::Protobuf)) return serial_rate_over_protobuf(ctx, slave_id, bps);
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    // Checked after the wire requirement, so a context without registers reports that error
    // instead.
    if (*code == Baudrate::Baud3Mbps) return Error("Baudrate 3Mbps not supported by Tavo1/2");
    VELMO_CHECK(ctx.write_single_register(slave_id, config_reg::kRs485Rate,
                                          static_cast<uint16_t>(*code), /*retry=*/true));
    return reboot_first_generation(ctx, slave_id);
}

Status set_canfd_baudrate(DeviceContext& ctx, uint8_t slave_id, uint32_t kbps) {
    std::optional<CanFdBaudrate> code = canfd_baudrate_from_kbps(kbps);
    if (!code) {
        LOG_WARN(kTarget, "set_canfd_baudrate: unsupported rate {} kbit/s, nothing sent", kbps);
        return Error::format("set_canfd_baudrate: unsupported rate {} kbit/s", kbps);
    }
    // The rate is validated before the wire check, and the log line comes only after it.
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    LOG_WARN(kTarget, "set_canfd_baudrate: {}", *code);
    VELMO_CHECK(ctx.write_single_register(slave_id, config_reg::kCanFdRate,
                                          static_cast<uint16_t>(*code), /*retry=*/true));
    return reboot_first_generation(ctx, slave_id);
}

Status set_slave_id(DeviceContext& ctx, uint8_t slave_id, uint8_t new_slave_id) {
    LOG_WARN(kTarget, "set_slave_id: {}", new_slave_id);
    // The log names the new id before any wire is picked or any range is checked.
    return run_on_wire(kSlaveId, ctx, slave_id, new_slave_id);
}

Status reset_default_gesture(DeviceContext& ctx, uint8_t slave_id) {
    // Defaults restored: the hand no longer holds what the library told it.
    forget_commanded_positions(ctx, slave_id);
    VELMO_CHECK(require_wire(ctx, Wire::Registers));
    return ctx.write_single_register(slave_id, config_reg::kResetGesture, reset_confirm_code(),
                                     /*retry=*/true);
}

Status reset_default_settings(DeviceContext& ctx, uint8_t slave_id) {
    // The positions are forgotten before a wire is picked, so a failed reset still clears them.
    forget_commanded_positions(ctx, slave_id);
    return run_on_wire(kResetSettings, ctx, slave_id);
}

std::optional<uint16_t> reset_confirm_code_from_value(const char* value) {
    // Null or empty input gives no code.
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Accepts a 0x or 0X prefix and then reads hexadecimal, so "0x1A2B" gives 6699.
    const bool hex = std::strncmp(value, "0x", 2) == 0 || std::strncmp(value, "0X", 2) == 0;
    const char* digits = hex ? value + 2 : value;
    // Rejects an empty digit part, so "0x" alone fails, and rejects explicit signs that strtoul
    // would otherwise accept.
    if (*digits == '\0' || *digits == '-' || *digits == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(digits, &end, hex ? 16 : 10);
    // Range errors, trailing characters such as "12ab", and values above 65535 such as "65536" all
    // give no code.
    if (errno != 0 || *end != '\0' || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

uint16_t reset_confirm_code_setting(const char* value) {
    // An unset variable gives the default silently; a set but unparsable one logs a warning first.
    if (value == nullptr) return kDefaultResetConfirmCode;
    if (std::optional<uint16_t> parsed = reset_confirm_code_from_value(value)) return *parsed;
    LOG_WARN(kTarget, "Invalid VELMO_RESET_CONFIRM_CODE; using 0x{:04X}", kDefaultResetConfirmCode);
    return kDefaultResetConfirmCode;
}

uint16_t reset_confirm_code() {
    // The variable is read once, at the first call; later changes to the environment are ignored
    // for the process's lifetime.
    static const uint16_t code =
        reset_confirm_code_setting(std::getenv("VELMO_RESET_CONFIRM_CODE"));
    return code;
}

}  // namespace velmo::hand
