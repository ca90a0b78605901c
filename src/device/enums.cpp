/*
 * Turns the shared enumerations into their printed names and converts the C hardware-type byte and
 * the rate codes. Each enumeration has a constant table of value–name rows, and name_of searches
 * it linearly, giving an empty view for a value without a row. The two rate tables also carry each
 * code's rate, so name_of, the code-to-rate lookups and the rate-to-code lookups all read the same
 * rows. The hardware-type functions send any value outside the ten C values to Tavo2Basic, in both
 * directions.
 */
#include "device/enums.h"

#include <cstddef>

namespace velmo {
namespace {

// One row of a name table: an enumeration value and the name log lines print for it.
template <typename E>
struct Named {
    E value;
    std::string_view name;
};

// The tables are tiny; a linear search keeps them plain data in listing order.
template <typename E, size_t N>
std::string_view name_in(const Named<E> (&table)[N], E v) {
    // Returns the first row whose value matches, so a table must not list one value twice.
    for (const auto& entry : table)
        if (entry.value == v) return entry.name;
    // An empty view marks an unlisted value; display_name and the fmt formatter then print the
    // decimal value instead.
    return {};
}

using PT = ProtocolType;
// All six ProtocolType values 0 to 5 have a row; name_of handles any other byte separately.
constexpr Named<PT> kProtocolType[] = {
    {PT::Auto, "Auto"},   {PT::Modbus, "Modbus"},     {PT::Can, "Can"},
    {PT::CanFd, "CanFd"}, {PT::EtherCAT, "EtherCAT"}, {PT::Protobuf, "Protobuf"},
};

using HT = HardwareType;
// Tavo2VisionTouch (15) has a row here, so name_of prints it, even though c_hardware_type_name
// gives no name for 15.
constexpr Named<HT> kHardwareType[] = {
    {HT::Tavo1Protobuf, "Tavo1Protobuf"},
    {HT::Tavo1Basic, "Tavo1Basic"},
    {HT::Tavo1Touch, "Tavo1Touch"},
    {HT::Tavo1Advanced, "Tavo1Advanced"},
    {HT::Tavo1AdvancedTouch, "Tavo1AdvancedTouch"},
    {HT::Tavo2Basic, "Tavo2Basic"},
    {HT::Tavo2Touch, "Tavo2Touch"},
    {HT::Tavo2TouchPressure, "Tavo2TouchPressure"},
    {HT::Tavo2TouchForce3D, "Tavo2TouchForce3D"},
    {HT::Tavo2TouchArrayPressure, "Tavo2TouchArrayPressure"},
    {HT::Tavo2VisionTouch, "Tavo2VisionTouch"},
};

using Sku = SkuType;
// SkuType starts at 1, so a raw 0 has no row and prints as its number.
constexpr Named<Sku> kSkuType[] = {
    {Sku::MediumRight, "MediumRight"},
    {Sku::MediumLeft, "MediumLeft"},
    {Sku::SmallRight, "SmallRight"},
    {Sku::SmallLeft, "SmallLeft"},
};

using FI = FingerId;
// FingerId values 1 to 6, thumb first; 0 or 7 print as numbers.
constexpr Named<FI> kFingerId[] = {
    {FI::Thumb, "Thumb"},   {FI::ThumbAux, "ThumbAux"}, {FI::Index, "Index"},
    {FI::Middle, "Middle"}, {FI::Ring, "Ring"},         {FI::Pinky, "Pinky"},
};

constexpr Named<FingerUnitMode> kFingerUnitMode[] = {
    {FingerUnitMode::Normalized, "Normalized"},
    {FingerUnitMode::Physical, "Physical"},
};

using TST = TouchSensorType;
// Rows follow the sensor-type numbering, where Force3D is 3 and ArrayPressure is 4.
constexpr Named<TST> kTouchSensorType[] = {
    {TST::None, "None"},       {TST::Capacitive, "Capacitive"},       {TST::Pressure, "Pressure"},
    {TST::Force3D, "Force3D"}, {TST::ArrayPressure, "ArrayPressure"},
};

using TV = TouchVendor;
// Here ArrayPressure is 3 and Force3D is 4, the reverse of the sensor-type table; each row names
// its own value, so the names stay right.
constexpr Named<TV> kTouchVendor[] = {
    {TV::Unknown, "Unknown"},   {TV::Capacitive, "Capacitive"},
    {TV::Pressure, "Pressure"}, {TV::ArrayPressure, "ArrayPressure"},
    {TV::Force3D, "Force3D"},
};

constexpr Named<HandGeneration> kHandGeneration[] = {
    {HandGeneration::Tavo1, "Tavo1"},
    {HandGeneration::Tavo2, "Tavo2"},
};

using DS = DfuState;
constexpr Named<DS> kDfuState[] = {
    {DS::Idle, "Idle"},         {DS::Starting, "Starting"},   {DS::Started, "Started"},
    {DS::Transfer, "Transfer"}, {DS::Completed, "Completed"}, {DS::Aborted, "Aborted"},
};

using CC = CanCommand;
constexpr Named<CC> kCanCommand[] = {
    {CC::Position, "Position"},
    {CC::Speed, "Speed"},
    {CC::Current, "Current"},
    {CC::Pwm, "Pwm"},
    {CC::PositionRead, "PositionRead"},
    {CC::SpeedRead, "SpeedRead"},
    {CC::CurrentRead, "CurrentRead"},
    {CC::StateRead, "StateRead"},
    {CC::ParamConfig, "ParamConfig"},
    {CC::ParamRead, "ParamRead"},
    {CC::MultiRead, "MultiRead"},
    {CC::PositionWithDuration, "PositionWithDuration"},
    {CC::TouchSensorRead, "TouchSensorRead"},
};

using CP = CanParam;
// No rows for 15 or 23 to 31, so those addresses print as decimal numbers.
constexpr Named<CP> kCanParam[] = {
    {CP::Unknown, "Unknown"},
    {CP::SkuType, "SkuType"},
    {CP::DeviceId, "DeviceId"},
    {CP::TurboSwitch, "TurboSwitch"},
    {CP::TurboParam, "TurboParam"},
    {CP::AutoCalibration, "AutoCalibration"},
    {CP::ManualCalibration, "ManualCalibration"},
    {CP::StoreAndReboot, "StoreAndReboot"},
    {CP::LedSwitch, "LedSwitch"},
    {CP::BuzzerSwitch, "BuzzerSwitch"},
    {CP::VibrationSwitch, "VibrationSwitch"},
    {CP::ResetSettings, "ResetSettings"},
    {CP::LockCurrentThumbAux, "LockCurrentThumbAux"},
    {CP::UnitMode, "UnitMode"},
    {CP::EnterOta, "EnterOta"},
    {CP::ProtectedCurrentThumbBase, "ProtectedCurrentThumbBase"},
    {CP::ProtectedCurrentThumbAux, "ProtectedCurrentThumbAux"},
    {CP::ProtectedCurrentIndex, "ProtectedCurrentIndex"},
    {CP::ProtectedCurrentMiddle, "ProtectedCurrentMiddle"},
    {CP::ProtectedCurrentRing, "ProtectedCurrentRing"},
    {CP::ProtectedCurrentPinky, "ProtectedCurrentPinky"},
    {CP::DefaultGesture, "DefaultGesture"},
    {CP::TouchCalibration, "TouchCalibration"},
    {CP::TouchSwitch, "TouchSwitch"},
    {CP::TouchReset, "TouchReset"},
};

// Rows are in name order rather than value order; the search compares values, so the order has no
// effect.
constexpr Named<MultiFrameReadType> kMultiFrameReadType[] = {
    {MultiFrameReadType::SerialNumber, "SerialNumber"},
    {MultiFrameReadType::FirmwareVersion, "FirmwareVersion"},
};

// Rate tables carry the name and the rate together, so the name lookup and the
// rate lookups read the same rows.
template <typename E, typename Rate>
struct RateRow {
    // The code as the hand stores it.
    E code;
    std::string_view name;
    // Bit/s in the RS-485 table, kbit/s in the CAN FD table.
    Rate rate;
};

using BR = Baudrate;
// Rows follow code order 0 to 9, so the rates are not ascending past code 5; each rate appears
// once, which makes the reverse lookup by rate unambiguous.
constexpr RateRow<BR, uint32_t> kBaudrate[] = {
    {BR::Baud115200, "Baud115200", 115200}, {BR::Baud57600, "Baud57600", 57600},
    {BR::Baud19200, "Baud19200", 19200},    {BR::Baud460800, "Baud460800", 460800},
    {BR::Baud1Mbps, "Baud1Mbps", 1000000},  {BR::Baud2Mbps, "Baud2Mbps", 2000000},
    {BR::Baud5Mbps, "Baud5Mbps", 5000000},  {BR::Baud6Mbps, "Baud6Mbps", 6000000},
    {BR::Baud4Mbps, "Baud4Mbps", 4000000},  {BR::Baud3Mbps, "Baud3Mbps", 3000000},
};

using FD = CanFdBaudrate;
// Rates are kbit/s, so the largest, 5000, fits in uint16_t.
constexpr RateRow<FD, uint16_t> kCanFdBaudrate[] = {
    {FD::Baud100Kbps, "Baud100Kbps", 100}, {FD::Baud125Kbps, "Baud125Kbps", 125},
    {FD::Baud200Kbps, "Baud200Kbps", 200}, {FD::Baud250Kbps, "Baud250Kbps", 250},
    {FD::Baud400Kbps, "Baud400Kbps", 400}, {FD::Baud500Kbps, "Baud500Kbps", 500},
    {FD::Baud800Kbps, "Baud800Kbps", 800}, {FD::Baud1Mbps, "Baud1Mbps", 1000},
    {FD::Baud2Mbps, "Baud2Mbps", 2000},    {FD::Baud4Mbps, "Baud4Mbps", 4000},
    {FD::Baud5Mbps, "Baud5Mbps", 5000},
};

template <typename E, typename Rate, size_t N>
const RateRow<E, Rate>* rate_row_by_code(const RateRow<E, Rate> (&table)[N], E code) {
    // Gives a pointer into the static table, valid for the program's lifetime, or nullptr when no
    // row has the code.
    for (const auto& row : table)
        if (row.code == code) return &row;
    return nullptr;
}

using FL = ForceLevel;
constexpr Named<FL> kForceLevel[] = {
    {FL::Small, "Small"}, {FL::Normal, "Normal"}, {FL::Full, "Full"}};

using AS = ActionSequenceId;
// Rows follow value order, so CustomGesture22 to 24 (values 7 to 9) come before CustomGesture1
// (value 10).
constexpr Named<AS> kActionSequenceId[] = {
    {AS::DefaultGestureOpen, "DefaultGestureOpen"},
    {AS::DefaultGestureFist, "DefaultGestureFist"},
    {AS::DefaultGesturePinchTwo, "DefaultGesturePinchTwo"},
    {AS::DefaultGesturePinchThree, "DefaultGesturePinchThree"},
    {AS::DefaultGesturePinchSide, "DefaultGesturePinchSide"},
    {AS::DefaultGesturePoint, "DefaultGesturePoint"},
    {AS::CustomGesture22, "CustomGesture22"},
    {AS::CustomGesture23, "CustomGesture23"},
    {AS::CustomGesture24, "CustomGesture24"},
    {AS::CustomGesture1, "CustomGesture1"},
    {AS::CustomGesture2, "CustomGesture2"},
    {AS::CustomGesture3, "CustomGesture3"},
    {AS::CustomGesture4, "CustomGesture4"},
    {AS::CustomGesture5, "CustomGesture5"},
    {AS::CustomGesture6, "CustomGesture6"},
    {AS::CustomGesture7, "CustomGesture7"},
    {AS::CustomGesture8, "CustomGesture8"},
    {AS::CustomGesture9, "CustomGesture9"},
    {AS::CustomGesture10, "CustomGesture10"},
    {AS::CustomGesture11, "CustomGesture11"},
    {AS::CustomGesture12, "CustomGesture12"},
    {AS::CustomGesture13, "CustomGesture13"},
    {AS::CustomGesture14, "CustomGesture14"},
    {AS::CustomGesture15, "CustomGesture15"},
    {AS::CustomGesture16, "CustomGesture16"},
    {AS::CustomGesture17, "CustomGesture17"},
    {AS::CustomGesture18, "CustomGesture18"},
    {AS::CustomGesture19, "CustomGesture19"},
    {AS::CustomGesture20, "CustomGesture20"},
    {AS::CustomGesture21, "CustomGesture21"},
};

using AM = ActionSequenceMode;
constexpr Named<AM> kActionSequenceMode[] = {
    {AM::SetStart, "SetStart"},     {AM::SetFinish, "SetFinish"}, {AM::ReadStart, "ReadStart"},
    {AM::ReadFinish, "ReadFinish"}, {AM::Save, "Save"},           {AM::Run, "Run"},
};

}  // namespace

std::string_view name_of(ProtocolType v) {
    // A protocol byte above 5 has no row: for example 7 gives an empty view, which becomes "Auto"
    // below.
    std::string_view n = name_in(kProtocolType, v);
    // A protocol byte above 5 is kept as the host gave it and matches no link.
    return n.empty() ? "Auto" : n;
}
std::string_view name_of(HardwareType v) {
    return name_in(kHardwareType, v);
}
std::string_view name_of(SkuType v) {
    return name_in(kSkuType, v);
}
std::string_view name_of(FingerId v) {
    return name_in(kFingerId, v);
}
std::string_view name_of(FingerUnitMode v) {
    return name_in(kFingerUnitMode, v);
}
std::string_view name_of(TouchSensorType v) {
    return name_in(kTouchSensorType, v);
}
std::string_view name_of(TouchVendor v) {
    return name_in(kTouchVendor, v);
}
std::string_view name_of(HandGeneration v) {
    return name_in(kHandGeneration, v);
}
std::string_view name_of(DfuState v) {
    return name_in(kDfuState, v);
}
std::string_view name_of(CanCommand v) {
    return name_in(kCanCommand, v);
}
std::string_view name_of(CanParam v) {
    return name_in(kCanParam, v);
}
std::string_view name_of(MultiFrameReadType v) {
    return name_in(kMultiFrameReadType, v);
}
std::string_view name_of(ForceLevel v) {
    return name_in(kForceLevel, v);
}
std::string_view name_of(ActionSequenceId v) {
    return name_in(kActionSequenceId, v);
}
std::string_view name_of(ActionSequenceMode v) {
    return name_in(kActionSequenceMode, v);
}

std::string_view name_of(Baudrate v) {
    // An unlisted code, such as 12 cast to Baudrate, finds no row and gives an empty name.
    const auto* row = rate_row_by_code(kBaudrate, v);
    return row ? row->name : std::string_view{};
}
std::string_view name_of(CanFdBaudrate v) {
    const auto* row = rate_row_by_code(kCanFdBaudrate, v);
    return row ? row->name : std::string_view{};
}

// ---- hardware type, C form ---------------------------------------------------

namespace {
constexpr bool is_c_hardware_type(uint8_t v) {
    // Accepts 0 to 4 and 10 to 14; 5 to 9 and 15 and above are rejected, so 15 (Tavo2VisionTouch)
    // has no C form.
    return v <= 4 || (v >= 10 && v <= 14);
}
}  // namespace

std::string_view c_hardware_type_name(CHardwareType v) {
    // Checks the raw byte before the cast, so 15 gives an empty name here even though
    // name_of(HardwareType) has one.
    if (!is_c_hardware_type(v)) return {};
    return name_of(static_cast<HardwareType>(v));
}

HardwareType hardware_type_from_c(CHardwareType v) {
    // Example: 12 is kept as Tavo2TouchPressure, while 7 and 15 both become Tavo2Basic (10); 10
    // itself maps to 10 either way.
    if (is_c_hardware_type(v)) return static_cast<HardwareType>(v);
    return HardwareType::Tavo2Basic;
}

CHardwareType hardware_type_to_c(HardwareType v) {
    const auto raw = static_cast<uint8_t>(v);
    // Example: Tavo2VisionTouch (15) fails the check and leaves as 10, so the host sees only one
    // of the ten C values.
    if (is_c_hardware_type(raw)) return raw;
    return static_cast<CHardwareType>(HardwareType::Tavo2Basic);
}

// ---- rate codes --------------------------------------------------------------

std::optional<uint32_t> baudrate_bps(uint8_t code) {
    // The raw byte is cast without a range check; a code above 9 simply matches no row.
    const auto* row = rate_row_by_code(kBaudrate, static_cast<Baudrate>(code));
    if (!row) return std::nullopt;
    return row->rate;
}

std::optional<Baudrate> baudrate_from_bps(uint32_t bps) {
    // Needs an exact match: 115200 gives Baud115200, but 115201 gives nullopt.
    for (const auto& row : kBaudrate)
        if (row.rate == bps) return row.code;
    return std::nullopt;
}

std::optional<uint16_t> canfd_baudrate_kbps(uint8_t code) {
    // Codes 0 to 10 have rows; 11 and above give nullopt.
    const auto* row = rate_row_by_code(kCanFdBaudrate, static_cast<CanFdBaudrate>(code));
    if (!row) return std::nullopt;
    return row->rate;
}

std::optional<CanFdBaudrate> canfd_baudrate_from_kbps(uint32_t kbps) {
    // Takes kbit/s as uint32_t; a value above 5000, or one between the listed rates such as 300,
    // gives nullopt.
    for (const auto& row : kCanFdBaudrate)
        if (row.rate == kbps) return row.code;
    return std::nullopt;
}

}  // namespace velmo
