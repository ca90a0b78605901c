// What one simulated hand reports about itself, per hardware type, and where
// those facts sit in its registers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/register_bank.h"

namespace velmo::sim {

// Register addresses the device-information and motor-status reads use.
inline constexpr uint16_t kSkuHolding = 901;          // SKU code, low byte
inline constexpr uint16_t kTouchVendorHolding = 970;  // touch vendor code, low byte
inline constexpr uint16_t kFirmwareInput = 3000;      // 10 registers of text
inline constexpr uint16_t kSerialNumberInput = 3010;  // 10 registers of text
inline constexpr uint16_t kTextRegisters = 10;
inline constexpr uint16_t kMotorStatusInput = 2000;  // 24 registers
inline constexpr uint16_t kMotorStatusRegisters = 24;

struct HandProfile {
    uint8_t hardware_type = 10;  // HardwareType value the serial number implies
    uint16_t sku_code = 1;       // 1 MediumRight, 2 MediumLeft, 3 SmallRight, 4 SmallLeft
    uint8_t touch_vendor = 0;    // 0 none, 1 Capacitive, 2 Pressure, 3 ArrayPressure, 4 Force3D
    std::string serial_number;
    std::string firmware_version;
    // Motor status, finger order thumb .. pinky.
    std::array<uint16_t, 6> positions{};
    std::array<int16_t, 6> speeds{};
    std::array<int16_t, 6> currents{};
    std::array<uint16_t, 6> states{};

    // Hardware types 1, 2, 3, 4, 10, 11, 12, 13 and 14; others throw std::invalid_argument.
    static HandProfile for_hardware_type(uint8_t hardware_type);
    static const std::vector<uint8_t>& hardware_types();

    // The 24 motor-status registers: positions, speeds, currents, states.
    std::array<uint16_t, kMotorStatusRegisters> motor_status_registers() const;

    // Lays the profile into the registers the hand is read from.
    void apply(RegisterBank& bank) const;
};

}  // namespace velmo::sim
