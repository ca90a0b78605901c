/*
 * Reads a hand's identity (SKU, side, serial number, firmware text and hardware type) and its
 * touch vendor. Each reader picks a routine per wire from a WireHandlers table passed to
 * run_on_wire. The CAN and register routines read the SKU, then the serial number, derive a
 * hardware type from it and store that in the slave's SlaveEntry; the type they return is read
 * back from that entry. On registers, a touch hand is then refined by its vendor code, which
 * touch_vendor_from_register caches in the same entry. A deadline check precedes each read.
 */
#include "hand/device_info.h"

#include <nlohmann/json.hpp>

#include "device/hardware_predicates.h"
#include "device/register_attempts.h"
#include "device/serial_number.h"
#include "exports/c_strings.h"
#include "hand/can_protocol.h"
#include "hand/config_registers.h"
#include "hand/ethercat_device_info.h"
#include "hand/operation.h"
#include "hand/protobuf_wire.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::hand {

namespace {

constexpr const char* kTarget = "qz_velmo_sdk::velmo::api::device_info";

std::string bytes_dec(std::span<const uint8_t> bytes) {
    return fmtx::dec_list(bytes);
}

// The side byte of a CAN 2.0 SkuType reply.
Result<uint8_t> can_side(std::span<const uint8_t> bytes) {
    // An empty reply fails here rather than being read as a side byte.
    if (bytes.empty()) return Error("get_sku_type: no response data");
    return bytes[0];
}

Status store_hardware_type(DeviceContext& ctx, uint8_t slave_id, HardwareType type) {
    // If ctx.slave fails, its error ends the caller's read.
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    entry->hardware_type = static_cast<uint8_t>(type);
    return {};
}

Result<HardwareType> stored_hardware_type(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    // This returns the last stored byte, cast back to HardwareType without a range check.
    return static_cast<HardwareType>(entry->hardware_type);
}

// --- SKU ---

Result<SkuType> sku_over_can(DeviceContext&, uint8_t slave_id) {
    VELMO_TRY(std::vector<uint8_t> bytes, get_can_params(slave_id, CanParam::SkuType));
    VELMO_TRY(uint8_t side, can_side(bytes));
    // CAN carries only a side byte, so the result is always a medium SKU: 1 gives MediumRight and
    // anything else MediumLeft.
    return sku_from_can_side(side);
}

Result<SkuType> sku_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(uint16_t value, ctx.read_holding_register(slave_id, config_reg::kSkuHolding));
    // Only the low byte holds the code; the high byte is dropped before mapping.
    return sku_from_code(static_cast<uint8_t>(value & 0xFF));
}

constexpr WireHandlers<Result<SkuType>> kSku{
    .ethercat = sku_over_ethercat,
    .protobuf = sku_over_protobuf,
    .can = sku_over_can,
    .registers = sku_over_registers,
};

// --- Device information ---

Result<DeviceInfo> device_info_over_can(DeviceContext& ctx, uint8_t slave_id) {
    LOG_DEBUG(kTarget, "CAN protocol, getting SkuType...");
    // Each of the three CAN exchanges is preceded by a deadline check, so an expired budget stops
    // the sequence before the next request is sent.
    VELMO_CHECK(regs::check_deadline());
    VELMO_TRY(std::vector<uint8_t> sku_bytes, get_can_params(slave_id, CanParam::SkuType));
    LOG_DEBUG(kTarget, "CAN SkuType bytes: {}", bytes_dec(sku_bytes));
    VELMO_TRY(uint8_t side, can_side(sku_bytes));
    DeviceInfo info;
    info.sku_type = sku_from_can_side(side);
    info.hand_type = hand_side(info.sku_type);

    LOG_DEBUG(kTarget, "Getting SN via multi-frame...");
    VELMO_CHECK(regs::check_deadline());
    VELMO_TRY(std::vector<uint8_t> sn,
              get_can_multi_frames(slave_id, MultiFrameReadType::SerialNumber));
    LOG_DEBUG(kTarget, "SN bytes: {}", bytes_dec(sn));
    info.serial_number = text_from_can_bytes(sn);
    // The derived type is stored before the firmware read, so it stays in the slave entry even if
    // that later read fails.
    VELMO_CHECK(
        store_hardware_type(ctx, slave_id, hardware_type_from_serial_number(info.serial_number)));
    LOG_INFO(kTarget, "SN: {}", info.serial_number);

    LOG_DEBUG(kTarget, "Getting FW version via multi-frame...");
    VELMO_CHECK(regs::check_deadline());
    VELMO_TRY(std::vector<uint8_t> fw,
              get_can_multi_frames(slave_id, MultiFrameReadType::FirmwareVersion));
    LOG_DEBUG(kTarget, "FW bytes: {}", bytes_dec(fw));
    info.firmware_version = text_from_can_bytes(fw);
    LOG_INFO(kTarget, "FW version: {}", info.firmware_version);

    // The type is read back from the entry rather than reused locally. On CAN a Tavo2Touch is not
    // refined further, because no vendor read follows.
    VELMO_TRY(info.hardware_type, stored_hardware_type(ctx, slave_id));
    // The touch vendor register is not reachable over CAN 2.0.
    if (info.hardware_type == HardwareType::Tavo2Touch)
        LOG_DEBUG(kTarget, "CAN 2.0: Tavo2Touch detected, defaulting to capacitive touch");
    return info;
}

Result<DeviceInfo> device_info_over_registers(DeviceContext& ctx, uint8_t slave_id) {
    DeviceInfo info;
    VELMO_CHECK(regs::check_deadline());
    VELMO_TRY(uint16_t sku, ctx.read_holding_register(slave_id, config_reg::kSkuHolding));
    LOG_DEBUG(kTarget, "sku: {}", sku);
    // For example, a register value of 0x0103 keeps the low byte 3, which maps to SmallRight.
    info.sku_type = sku_from_code(static_cast<uint8_t>(sku & 0xFF));
    // The side comes from this one read; a second read that failed would
    // otherwise report a right hand as left.
    info.hand_type = hand_side(info.sku_type);

    VELMO_CHECK(regs::check_deadline());
    VELMO_TRY(info.serial_number, ctx.read_input_string(slave_id, config_reg::kSerialNumberInput,
                                                        config_reg::kTextRegisters));
    // An empty serial number fails before anything is stored, so the entry keeps whatever type it
    // held before.
    if (info.serial_number.empty()) return Error("Serial number is empty");
    LOG_DEBUG(kTarget, "SN: {}", fmtx::debug_str(info.serial_number));
    VELMO_CHECK(
        store_hardware_type(ctx, slave_id, hardware_type_from_serial_number(info.serial_number)));

    VELMO_CHECK(regs::check_deadline());
    VELMO_TRY(info.firmware_version, ctx.read_input_string(slave_id, config_reg::kFirmwareInput,
                                                           config_reg::kTextRegisters));
    LOG_DEBUG(kTarget, "Firmware version: {}", fmtx::debug_str(info.firmware_version));
    // The firmware text is logged before this check, so an empty value still shows up in the debug
    // line.
    if (info.firmware_version.empty()) return Error("Firmware version is empty");

    VELMO_TRY(info.hardware_type, stored_hardware_type(ctx, slave_id));
    if (info.hardware_type == HardwareType::Tavo2Touch) {
        VELMO_CHECK(regs::check_deadline());
        // The vendor read goes back through get_touch_vendor, which consults the entry this
        // function has just updated.
        Result<TouchVendor> vendor = get_touch_vendor(ctx, slave_id);
        if (!vendor) {
            LOG_WARN(kTarget, "Failed to get TouchVendor for slave {}: {}, keeping Tavo2Touch",
                     slave_id, vendor.error().message());
            // A passed deadline ends the read; any other failure leaves Tavo2Touch.
            VELMO_CHECK(regs::check_deadline());
        } else {
            LOG_INFO(kTarget, "TouchVendor for slave {}: {}", slave_id, *vendor);
            // Pressure, ArrayPressure and Force3D each select their own hardware type; every other
            // vendor value leaves Tavo2Touch.
            info.hardware_type = touch_hardware_from_vendor(static_cast<uint8_t>(*vendor));
            VELMO_CHECK(store_hardware_type(ctx, slave_id, info.hardware_type));
        }
    }
    // The level check avoids building the JSON string when info lines are not emitted.
    if (log::enabled(log::Level::Info))
        LOG_INFO(kTarget, "DeviceInfo: {}", fmtx::debug_str(info.serialize()));
    LOG_DEBUG(kTarget, "hw_type: {}", info.hardware_type);
    return info;
}

constexpr WireHandlers<Result<DeviceInfo>> kDeviceInfo{
    .ethercat = ec_get_device_info,
    .protobuf = device_info_over_protobuf,
    .can = device_info_over_can,
    .registers = device_info_over_registers,
};

// --- Touch vendor ---

Result<TouchVendor> touch_vendor_from_register(DeviceContext& ctx, uint8_t slave_id) {
    VELMO_TRY(SlaveEntry * entry, ctx.slave(slave_id));
    if (!is_touch_hardware(entry->hardware_type)) {
        LOG_WARN(kTarget, "get_touch_vendor: while not tactile sensor device");
        return TouchVendor::Unknown;
    }
    // A nonzero cached vendor is returned without reading the register.
    if (entry->touch_vendor != 0) return static_cast<TouchVendor>(entry->touch_vendor);
    VELMO_TRY(uint16_t value, ctx.read_holding_register(slave_id, config_reg::kTouchVendorHolding));
    const uint8_t code = value & 0xFF;
    // Codes above 4 become 0 before the TouchVendor cast; for example, a code of 7 is stored and
    // returned as 0.
    const uint8_t vendor = code <= 4 ? code : 0;
    // Unknown is stored as 0, so the next call asks the hand again.
    entry->touch_vendor = vendor;
    return static_cast<TouchVendor>(vendor);
}

// No wire test: the register read itself tells a context without registers.
constexpr WireHandlers<Result<TouchVendor>> kTouchVendor{
    .registers = touch_vendor_from_register,
    .fallthrough = touch_vendor_from_register,
};

}  // namespace

std::string DeviceInfo::serialize() const {
    const uint8_t sku = static_cast<uint8_t>(sku_type);
    // Values 2 to 4 keep their own SKU name; any other value, including one outside the enum, is
    // written as MediumRight, matching the default of sku_from_code.
    const SkuType named = sku >= 2 && sku <= 4 ? sku_type : SkuType::MediumRight;
    nlohmann::ordered_json j;
    j["sku_type"] = std::string(name_of(named));
    // Only a side value of 1 prints as Right; every other value prints as Left.
    j["hand_type"] = hand_type == 1 ? "Right" : "Left";
    j["hardware_type"] = display_name(hardware_type);
    j["serial_number"] = serial_number;
    j["firmware_version"] = firmware_version;
    j["hardware_version"] = hardware_version;
    // The output is compact with keys in insertion order. The replace handler substitutes invalid
    // UTF-8 in the serial or firmware text instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SkuType sku_from_code(uint8_t code) {
    switch (code) {
        case 2:
            return SkuType::MediumLeft;
        case 3:
            return SkuType::SmallRight;
        case 4:
            return SkuType::SmallLeft;
        default:
            return SkuType::MediumRight;
    }
}

SkuType sku_from_can_side(uint8_t side) {
    return side == 1 ? SkuType::MediumRight : SkuType::MediumLeft;
}

HardwareType touch_hardware_from_vendor(uint8_t vendor) {
    switch (static_cast<TouchVendor>(vendor)) {
        case TouchVendor::Pressure:
            return HardwareType::Tavo2TouchPressure;
        case TouchVendor::ArrayPressure:
            return HardwareType::Tavo2TouchArrayPressure;
        case TouchVendor::Force3D:
            return HardwareType::Tavo2TouchForce3D;
        default:
            return HardwareType::Tavo2Touch;
    }
}

std::string text_from_can_bytes(std::span<const uint8_t> bytes) {
    // The bytes are repaired as UTF-8 first, then trailing NUL bytes are trimmed while NULs inside
    // the text stay. For example, {'V', '1', 0, 0} gives "V1".
    std::string text = cexp::utf8_repair(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

Result<SkuType> get_sku_type(DeviceContext& ctx, uint8_t slave_id) {
    // run_on_wire picks the SKU routine for the context's wire.
    return run_on_wire(kSku, ctx, slave_id);
}

Result<DeviceInfo> get_device_info(DeviceContext& ctx, uint8_t slave_id) {
    LOG_INFO(kTarget, "slave[{}] get_device_info...", slave_id);
    return run_on_wire(kDeviceInfo, ctx, slave_id);
}

Result<TouchVendor> get_touch_vendor(DeviceContext& ctx, uint8_t slave_id) {
    // On any wire, the touch vendor read ends in touch_vendor_from_register.
    return run_on_wire(kTouchVendor, ctx, slave_id);
}

}  // namespace velmo::hand
