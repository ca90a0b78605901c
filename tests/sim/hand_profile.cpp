/*
 * Builds simulated hand profiles from a fixed table keyed by hardware type and lays them into a
 * register bank. for_hardware_type copies one table row and adds motor-status values that are the
 * same for every type. motor_status_registers packs those values into 24 registers. apply writes
 * the identity fields and that block at the addresses the header defines.
 */
#include "sim/hand_profile.h"

#include <stdexcept>
#include <string>

namespace velmo::sim {

namespace {

// Serial numbers whose prefixes name the hardware type: QZKA + side for the
// first-generation basic hand, QZKC + side + 1 for its touch variant, QZV
// without D for the second-generation basic hand, QZVD + side for a
// second-generation touch hand (whose touch vendor register then tells the kind).
struct Row {
    uint8_t hardware_type;
    uint16_t sku_code;
    uint8_t touch_vendor;
    const char* serial_number;
    const char* firmware_version;
};

// Each hardware type appears once, so the first match in for_hardware_type is the only one.
// hardware_types lists the types in table order.
constexpr Row kRows[] = {
    {1, 1, 0, "QZKAR2405000101", "V1.4.2"},  {2, 3, 0, "QZKCR12405000201", "V1.4.2"},
    {3, 1, 0, "QZKBR2405000301", "V1.6.0"},  {4, 2, 1, "QZKCL22405000401", "V1.6.0"},
    {10, 1, 0, "QZVBR2405001001", "V2.3.1"}, {11, 2, 1, "QZVDL2405001101", "V2.3.1"},
    {12, 1, 2, "QZVDR2405001201", "V2.3.1"}, {13, 4, 4, "QZVDL2405001301", "V2.3.1"},
    {14, 3, 3, "QZVDR2405001401", "V2.3.1"},
};

}  // namespace

const std::vector<uint8_t>& HandProfile::hardware_types() {
    // Built from the table on the first call only; later calls return the same vector.
    static const std::vector<uint8_t> kTypes = [] {
        std::vector<uint8_t> out;
        for (const Row& r : kRows) out.push_back(r.hardware_type);
        return out;
    }();
    return kTypes;
}

HandProfile HandProfile::for_hardware_type(uint8_t hardware_type) {
    for (const Row& r : kRows) {
        if (r.hardware_type != hardware_type) continue;
        HandProfile p;
        p.hardware_type = r.hardware_type;
        p.sku_code = r.sku_code;
        p.touch_vendor = r.touch_vendor;
        p.serial_number = r.serial_number;
        p.firmware_version = r.firmware_version;
        // The motor values are fixed and identical for every hardware type; only the table fields
        // differ between profiles.
        p.positions = {100, 200, 300, 400, 500, 600};
        p.speeds = {0, 10, -10, 20, -20, 30};
        p.currents = {50, -50, 60, -60, 70, -70};
        p.states = {0, 1, 2, 3, 0, 1};
        return p;
    }
    // A type missing from the table, such as 5, throws std::invalid_argument with the number in
    // the message.
    throw std::invalid_argument("no simulated hand of hardware type " +
                                std::to_string(hardware_type));
}

std::array<uint16_t, kMotorStatusRegisters> HandProfile::motor_status_registers() const {
    std::array<uint16_t, kMotorStatusRegisters> regs{};
    // Four blocks of six registers, one entry per finger. Signed values are stored in two's
    // complement, so speeds[2] = -10 becomes regs[8] = 65526.
    for (size_t i = 0; i < 6; ++i) {
        regs[i] = positions[i];
        regs[6 + i] = static_cast<uint16_t>(speeds[i]);
        regs[12 + i] = static_cast<uint16_t>(currents[i]);
        regs[18 + i] = states[i];
    }
    return regs;
}

void HandProfile::apply(RegisterBank& bank) const {
    // SKU and touch vendor go to holding registers, while the two texts and the motor block go to
    // input registers.
    bank.set(RegisterKind::Holding, kSkuHolding, sku_code);
    bank.set(RegisterKind::Holding, kTouchVendorHolding, touch_vendor);
    bank.set_text(RegisterKind::Input, kSerialNumberInput, kTextRegisters, serial_number);
    bank.set_text(RegisterKind::Input, kFirmwareInput, kTextRegisters, firmware_version);
    auto status = motor_status_registers();
    bank.write(RegisterKind::Input, kMotorStatusInput, status);
}

}  // namespace velmo::sim
