// Holding and input registers of the hand's configuration, identity and factory
// operations. Where the two hand generations differ, a RegisterPair names the
// first-generation address first.
#pragma once

#include <cstdint>

#include "hand/slave_rules.h"

namespace velmo::hand::config_reg {

// --- Peripherals ---
inline constexpr RegisterPair kLedSwitch = RegisterPair::same(904);
inline constexpr RegisterPair kBuzzerSwitch = RegisterPair::same(905);
inline constexpr RegisterPair kVibrationSwitch = RegisterPair::same(906);
inline constexpr RegisterPair kLedInfo{1022, 1064};  // colour low byte, mode high byte
inline constexpr uint16_t kVoltageInput = 2024;      // first generation, millivolts
inline constexpr uint16_t kButtonInput = 2025;       // press state, low byte
inline constexpr uint16_t kForceLevel = 1002;        // first generation

// --- Motor configuration ---
inline constexpr RegisterPair kUnitMode = RegisterPair::same(937);
inline constexpr RegisterPair kThumbAuxLockCurrent = RegisterPair::same(936);
inline constexpr RegisterPair kProtectedCurrentBase = RegisterPair::same(929);  // + FingerId
inline constexpr RegisterPair kTurboSwitch{1030, 1065};
inline constexpr RegisterPair kTurboParams{1031, 1066};  // interval, duration
inline constexpr RegisterPair kAutoCalibration{1033, 1068};
inline constexpr RegisterPair kCalibratePosition{1034, 1069};

// Finger limits: read one register at base + FingerId (946..969, six per
// limit); write [finger index, value] to the two registers from the write address.
inline constexpr uint16_t kMinPositionRead = 945;
inline constexpr uint16_t kMaxPositionRead = 951;
inline constexpr uint16_t kMaxSpeedRead = 957;
inline constexpr uint16_t kMaxCurrentRead = 963;
inline constexpr uint16_t kMinPositionWrite = 938;
inline constexpr uint16_t kMaxPositionWrite = 940;
inline constexpr uint16_t kMaxSpeedWrite = 942;
inline constexpr uint16_t kMaxCurrentWrite = 944;

// --- Identity ---
inline constexpr uint16_t kSkuHolding = 901;          // SKU code, low byte
inline constexpr uint16_t kTouchVendorHolding = 970;  // touch vendor code, low byte
inline constexpr uint16_t kSerialNumberInput = 3010;
inline constexpr uint16_t kFirmwareInput = 3000;
inline constexpr uint16_t kTextRegisters = 10;

// --- System ---
inline constexpr uint16_t kResetGesture = 902;   // := the reset confirmation code
inline constexpr uint16_t kResetSettings = 903;  // := the reset confirmation code
inline constexpr uint16_t kSlaveId = 1000;
inline constexpr uint16_t kRs485Rate = 1001;  // Baudrate code
inline constexpr uint16_t kCanFdRate = 1002;  // CanFdBaudrate code
inline constexpr uint16_t kReboot = 1009;     // := 1

// --- Action sequences ---
inline constexpr uint16_t kActionCommand = 1098;  // mode << 8 | action id
inline constexpr uint16_t kActionRowCount = 1099;
inline constexpr uint16_t kActionRow = 1100;  // every row goes here

// --- Factory ---
inline constexpr uint16_t kBacklash = 980;           // six values, finger order
inline constexpr uint16_t kBacklashSelfCheck = 986;  // := finger index 0..5

}  // namespace velmo::hand::config_reg
