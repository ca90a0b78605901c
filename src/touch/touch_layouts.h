// Where the hand keeps its tactile values, as data, and the one decoding
// routine of each layout. Decoders never read past what arrived: every fixed
// position is length-checked first and a short block is the operation's error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "touch/touch_records.h"

namespace velmo::touch {

// --- 32-bit values from two registers ---

// The register at the lower address holds the low 16 bits.
constexpr uint32_t u32_low_word_first(uint16_t first, uint16_t second) {
    return uint32_t{second} << 16 | first;
}
// The register at the lower address holds the high 16 bits.
constexpr uint32_t u32_high_word_first(uint16_t first, uint16_t second) {
    return uint32_t{first} << 16 | second;
}
// (first << 16 | second) with its four bytes in reverse order.
constexpr uint32_t u32_byte_reversed(uint16_t first, uint16_t second) {
    return uint32_t{static_cast<uint8_t>(second)} << 24 |
           uint32_t{static_cast<uint8_t>(second >> 8)} << 16 |
           uint32_t{static_cast<uint8_t>(first)} << 8 | uint32_t{static_cast<uint8_t>(first >> 8)};
}
// A raw channel value: 16 low bits, then the low byte of the second register as
// bits 16 to 23; the second register's high byte is not part of it.
constexpr uint32_t raw24(uint16_t low, uint16_t high) {
    return uint32_t{static_cast<uint8_t>(high)} << 16 | low;
}

// The low-word-first u32 at `address` of a block read from `base`; an address
// whose two registers are not both in the block fails.
Result<uint32_t> read_u32_at(std::span<const uint16_t> block, uint16_t address, uint16_t base);

// --- Capacitive status, first generation: 68 input registers from 4000 ---

inline constexpr uint16_t kFirstGenStatusAddress = 4000;
inline constexpr uint16_t kFirstGenStatusRegisters = 68;

// One finger's contiguous block and the register of each field (0: the finger
// has no such field). Proximity values are low-word-first u32 pairs.
struct FirstGenFingerLayout {
    uint16_t start;
    uint16_t count;
    std::array<uint16_t, 3> normal;
    std::array<uint16_t, 3> tangential;
    std::array<uint16_t, 3> dir;
    std::array<uint16_t, 3> proximity;
    uint16_t status;
};

inline constexpr std::array<FirstGenFingerLayout, 5> kFirstGenFingers = {{
    {4000, 9, {4000, 4003, 0}, {4001, 4004, 0}, {4002, 4005, 0}, {4006, 0, 0}, 4008},
    {4009,
     16,
     {4009, 4012, 4015},
     {4010, 4013, 4016},
     {4011, 4014, 4017},
     {4018, 4020, 4022},
     4024},
    {4025,
     16,
     {4025, 4028, 4031},
     {4026, 4029, 4032},
     {4027, 4030, 4033},
     {4034, 4036, 4038},
     4040},
    {4041,
     16,
     {4041, 4044, 4047},
     {4042, 4045, 4048},
     {4043, 4046, 4049},
     {4050, 4052, 4054},
     4056},
    {4057, 11, {4057, 4060, 0}, {4058, 4061, 0}, {4059, 4062, 0}, {4063, 0, 0}, 4067},
}};

// One finger's item from a block read from `base` that holds the finger's
// registers; a block that does not fails.
Result<TouchFingerItem> decode_first_gen_finger(std::span<const uint16_t> block, uint16_t base,
                                                size_t finger);

// --- Capacitive status, second generation: 30 input registers from 4200 ---

inline constexpr uint16_t kSecondGenStatusAddress = 4200;
inline constexpr uint16_t kSecondGenStatusRegisters = 30;

// Single-finger block: 6 registers at 4250 + 6 x finger.
inline constexpr uint16_t kSingleFingerAddress = 4250;
inline constexpr uint16_t kSingleFingerRegisters = 6;

// The five items of a whole status block of either generation; a block shorter
// than the generation's fails with "get_touch_sensor_status: invalid values length".
Result<std::vector<TouchFingerItem>> decode_touch_status(std::span<const uint16_t> values,
                                                         bool first_generation);

// A second-generation single-finger block: normal, tangential, direction,
// proximity words A and B (byte-reversed u32), status.
Result<TouchFingerItem> decode_single_finger_block(std::span<const uint16_t> values);

// --- Capacitive raw data from 4300 ---

inline constexpr uint16_t kRawDataAddress = 4300;

// Channels per finger, thumb to pinky: the only two shapes.
inline constexpr std::array<size_t, 5> kFirstGenRawShape = {7, 11, 11, 11, 7};
inline constexpr std::array<size_t, 5> kSecondGenRawShape = {6, 6, 6, 6, 6};

constexpr const std::array<size_t, 5>& raw_shape(bool first_generation) {
    return first_generation ? kFirstGenRawShape : kSecondGenRawShape;
}
// Two registers per channel: 94 or 60.
uint16_t raw_registers(bool first_generation);

// The five lists from a block that holds at least raw_registers(); else
// "invalid values length".
Result<TouchRawData> decode_raw_data(std::span<const uint16_t> values, bool first_generation);

// --- Pressure (hardware type 12) ---

inline constexpr uint16_t kModulusSummaryAddress = 6001;
inline constexpr uint16_t kModulusSummaryValues = 6;  // five fingers, then the palm
inline constexpr uint16_t kModulusDataAddress = 6010;
inline constexpr uint16_t kModulusDataValues = 91;  // five fingers of 9, then the palm's 46

// The detailed values of a read: fewer than 91 fail ("insufficient values
// length", after a warning), a surplus is dropped (and logged at debug level).
Result<std::vector<uint16_t>> modulus_data_values(std::vector<uint16_t> values);

// --- Force-3D ---

inline constexpr uint16_t kForce3dSummaryAddress = 7100;
inline constexpr uint16_t kForce3dSummaryRegisters = 8;
inline constexpr uint16_t kForce3dArrayAddress = 7200;  // + 100 x finger
inline constexpr uint16_t kForce3dArrayStride = 100;
inline constexpr uint16_t kForce3dArrayRegisters = 62;
inline constexpr uint8_t kForce3dFingers = 4;

constexpr Force3dPoint force3d_point(uint16_t first, uint16_t second) {
    return {static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), second};
}

// At least 8 registers; else "Force3D summary: invalid values length {}".
Result<Force3dTouchSummary> decode_force3d_summary(std::span<const uint16_t> values);
// At least 62 registers; else "Force3D array: invalid values length {}".
Result<Force3dFingerArray> decode_force3d_finger_array(std::span<const uint16_t> values);
// The 32-bit form of pairs first..end-1; pairs outside the values are left out.
std::vector<uint32_t> force3d_u32_values(std::span<const uint16_t> values, size_t first,
                                         size_t end);

// --- Array pressure (hardware type 14) ---

inline constexpr uint16_t kArrayStatusAddress = 8020;
inline constexpr uint16_t kArrayStatusRegisters = 2;
inline constexpr uint16_t kArrayDataAddress = 8100;
inline constexpr uint16_t kArrayDataRegisters = 25;
inline constexpr uint16_t kArraySleepHolding = 8016;
inline constexpr uint16_t kArraySetupHolding = 8000;        // one global on/off word
inline constexpr uint16_t kArrayZeroAllHolding = 8010;      // the word 1 zeroes every finger
inline constexpr uint16_t kArrayZeroFingersHolding = 8011;  // five mask words
inline constexpr uint16_t kArrayZeroFingersWords = 5;

struct ArrayPressureStatus {
    uint16_t status = 0;
    bool flag = false;
};
// At least 2 registers; else "ArrayPressure status: invalid values length {}".
Result<ArrayPressureStatus> decode_array_pressure_status(std::span<const uint16_t> values);

// --- Set-up, calibration and reset registers (holding, one write each) ---

enum class TouchAction : uint8_t { Setup, Calibrate, Reset };

struct TouchWriteRow {
    uint8_t hardware_type;
    uint16_t setup;
    uint16_t calibrate;
    uint16_t reset;
    uint16_t words;  // one 0/1 word per sensor

    constexpr uint16_t address(TouchAction action) const {
        return action == TouchAction::Setup       ? setup
               : action == TouchAction::Calibrate ? calibrate
                                                  : reset;
    }
};

// The pressure sensor resets at the capacitive reset register, and the force-3D
// sensor calibrates and resets at one register: that is how the hands are built.
inline constexpr std::array<TouchWriteRow, 5> kTouchWriteRows = {{
    {2, 4110, 4105, 4100, 5},
    {4, 4110, 4105, 4100, 5},
    {11, 4000, 4010, 4005, 5},
    {12, 6200, 6310, 4005, 6},
    {13, 7001, 7006, 7006, 4},
}};

// The row of a hardware type; none for the array-pressure hand (its own steps)
// and for types without tactile sensors.
std::optional<TouchWriteRow> touch_write_row(uint8_t hardware_type);

// `count` words, word i = bit i of the whole mask byte.
std::vector<uint16_t> mask_words(uint8_t mask, uint16_t count);

// --- The CAN 2.0 wire ---

// The finger numbering of the CAN frames: the FingerId minus 1, 6 the whole hand.
enum class TouchChannel : uint8_t {
    Thumb = 0,
    ThumbAux = 1,
    Index = 2,
    Middle = 3,
    Ring = 4,
    Pinky = 5,
    All = 6,
    Reserved = 7
};
// "Thumb" .. "Reserved"; an empty name above 7.
std::string_view channel_name(uint8_t channel);

// Touch finger k (mask bit k) on the CAN wire.
struct CanTouchFinger {
    const char* name;
    uint8_t channel;
};
inline constexpr std::array<CanTouchFinger, 5> kCanTouchFingers = {{
    {"Thumb", 0},
    {"Index", 2},
    {"Middle", 3},
    {"Ring", 4},
    {"Pinky", 5},
}};

// What a touch read (command 13) asks for: the first payload byte.
enum class TouchDataKind : uint8_t { Force = 1, Proximity = 2, Status = 3 };
inline constexpr std::array<TouchDataKind, 3> kTouchDataKinds = {
    TouchDataKind::Force, TouchDataKind::Proximity, TouchDataKind::Status};

// Joined bytes a channel's data need before they are decoded (little-endian):
// force data hold normal, tangential and direction of each sensor in turn.
struct CanChannelLayout {
    uint8_t sensors;         // 2 (thumb, pinky) or 3
    size_t force_bytes;      // 6 bytes per sensor
    size_t proximity_bytes;  // 4 bytes per proximity value
    uint8_t proximity_values;
};
inline constexpr size_t kCanStatusBytes = 2;
// The layout of a channel with tactile sensors; none for ThumbAux, All, Reserved.
std::optional<CanChannelLayout> can_channel_layout(uint8_t channel);

}  // namespace velmo::touch
