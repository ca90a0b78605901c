// The small enumerations every subsystem shares. Their numeric values are what
// the hand, the C interface and the per-slave table carry; their names are how
// log lines print them.
//
// Printing: `name_of(v)` gives the listed name of a value. An unlisted value
// (one made by casting a raw byte from the host or the wire) has no name and
// gives an empty view, with one exception: a ProtocolType above 5 prints as
// "Auto", because such a protocol byte is kept in a context and matches no link.
// The fmt formatters below print the name, or the decimal value when there is
// none, so a log line never loses an unexpected value.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmo {

// The link of a device context.
enum class ProtocolType : uint8_t {
    Auto = 0,
    Modbus = 1,
    Can = 2,
    CanFd = 3,
    EtherCAT = 4,
    Protobuf = 5
};

// The hand's hardware variant, kept per slave. Values 5 to 9 are unused.
enum class HardwareType : uint8_t {
    Tavo1Protobuf = 0,
    Tavo1Basic = 1,
    Tavo1Touch = 2,
    Tavo1Advanced = 3,
    Tavo1AdvancedTouch = 4,
    Tavo2Basic = 10,
    Tavo2Touch = 11,
    Tavo2TouchPressure = 12,
    Tavo2TouchForce3D = 13,
    Tavo2TouchArrayPressure = 14,
    Tavo2VisionTouch = 15,
};

// The C form of the hardware type: 0 to 4 and 10 to 14, same names; 15 has no C value.
using CHardwareType = uint8_t;

enum class SkuType : uint8_t { MediumRight = 1, MediumLeft = 2, SmallRight = 3, SmallLeft = 4 };

enum class FingerId : uint8_t {
    Thumb = 1,
    ThumbAux = 2,
    Index = 3,
    Middle = 4,
    Ring = 5,
    Pinky = 6
};

enum class FingerUnitMode : uint8_t { Normalized = 0, Physical = 1 };

// The tactile sensor kind, derived from the hardware type.
enum class TouchSensorType : uint8_t {
    None = 0,
    Capacitive = 1,
    Pressure = 2,
    Force3D = 3,
    ArrayPressure = 4
};

// The sensor vendor kind as the hand reports it. Note 3 and 4 are the other way
// round from TouchSensorType.
enum class TouchVendor : uint8_t {
    Unknown = 0,
    Capacitive = 1,
    Pressure = 2,
    ArrayPressure = 3,
    Force3D = 4
};

enum class HandGeneration : uint8_t { Tavo1 = 0, Tavo2 = 1 };

enum class DfuState : uint8_t {
    Idle = 0,
    Starting = 1,
    Started = 2,
    Transfer = 3,
    Completed = 4,
    Aborted = 5
};

// Command codes of the CAN 2.0 command protocol.
enum class CanCommand : uint8_t {
    Position = 1,
    Speed = 2,
    Current = 3,
    Pwm = 4,
    PositionRead = 5,
    SpeedRead = 6,
    CurrentRead = 7,
    StateRead = 8,
    ParamConfig = 9,
    ParamRead = 10,
    MultiRead = 11,
    PositionWithDuration = 12,
    TouchSensorRead = 13,
};

// Parameter addresses of the CAN 2.0 command protocol. 15 and 23 to 31 are
// unused; the protected current of a finger is 15 plus its FingerId.
enum class CanParam : uint8_t {
    Unknown = 0,
    SkuType = 1,
    DeviceId = 2,
    TurboSwitch = 3,
    TurboParam = 4,
    AutoCalibration = 5,
    ManualCalibration = 6,
    StoreAndReboot = 7,
    LedSwitch = 8,
    BuzzerSwitch = 9,
    VibrationSwitch = 10,
    ResetSettings = 11,
    LockCurrentThumbAux = 12,
    UnitMode = 13,
    EnterOta = 14,
    ProtectedCurrentThumbBase = 16,
    ProtectedCurrentThumbAux = 17,
    ProtectedCurrentIndex = 18,
    ProtectedCurrentMiddle = 19,
    ProtectedCurrentRing = 20,
    ProtectedCurrentPinky = 21,
    DefaultGesture = 22,
    TouchCalibration = 32,
    TouchSwitch = 33,
    TouchReset = 34,
};

// What a CAN 2.0 multi-frame read fetches; the values are the request's first
// byte on the wire. No host ever sees them.
enum class MultiFrameReadType : uint8_t { FirmwareVersion = 1, SerialNumber = 2 };

// RS-485 rate codes as the hand stores them. Not in rate order past code 5.
enum class Baudrate : uint8_t {
    Baud115200 = 0,
    Baud57600 = 1,
    Baud19200 = 2,
    Baud460800 = 3,
    Baud1Mbps = 4,
    Baud2Mbps = 5,
    Baud5Mbps = 6,
    Baud6Mbps = 7,
    Baud4Mbps = 8,
    Baud3Mbps = 9,
};

// CAN FD data-phase rate codes as the hand stores them.
enum class CanFdBaudrate : uint8_t {
    Baud100Kbps = 0,
    Baud125Kbps = 1,
    Baud200Kbps = 2,
    Baud250Kbps = 3,
    Baud400Kbps = 4,
    Baud500Kbps = 5,
    Baud800Kbps = 6,
    Baud1Mbps = 7,
    Baud2Mbps = 8,
    Baud4Mbps = 9,
    Baud5Mbps = 10,
};

// Grip force level of a first-generation hand.
enum class ForceLevel : uint8_t { Small = 1, Normal = 2, Full = 3 };

// Stored action sequences. Custom gestures 22 to 24 sit at 7 to 9, ahead of
// custom gesture 1 at 10 (value n >= 10 is CustomGesture(n - 9)).
enum class ActionSequenceId : uint8_t {
    DefaultGestureOpen = 1,
    DefaultGestureFist = 2,
    DefaultGesturePinchTwo = 3,
    DefaultGesturePinchThree = 4,
    DefaultGesturePinchSide = 5,
    DefaultGesturePoint = 6,
    CustomGesture22 = 7,
    CustomGesture23 = 8,
    CustomGesture24 = 9,
    CustomGesture1 = 10,
    CustomGesture2 = 11,
    CustomGesture3 = 12,
    CustomGesture4 = 13,
    CustomGesture5 = 14,
    CustomGesture6 = 15,
    CustomGesture7 = 16,
    CustomGesture8 = 17,
    CustomGesture9 = 18,
    CustomGesture10 = 19,
    CustomGesture11 = 20,
    CustomGesture12 = 21,
    CustomGesture13 = 22,
    CustomGesture14 = 23,
    CustomGesture15 = 24,
    CustomGesture16 = 25,
    CustomGesture17 = 26,
    CustomGesture18 = 27,
    CustomGesture19 = 28,
    CustomGesture20 = 29,
    CustomGesture21 = 30,
};

// The step of an action-sequence command.
enum class ActionSequenceMode : uint8_t {
    SetStart = 1,
    SetFinish = 2,
    ReadStart = 3,
    ReadFinish = 4,
    Save = 5,
    Run = 6
};

// ---- names -------------------------------------------------------------------

std::string_view name_of(ProtocolType v);
std::string_view name_of(HardwareType v);
std::string_view name_of(SkuType v);
std::string_view name_of(FingerId v);
std::string_view name_of(FingerUnitMode v);
std::string_view name_of(TouchSensorType v);
std::string_view name_of(TouchVendor v);
std::string_view name_of(HandGeneration v);
std::string_view name_of(DfuState v);
std::string_view name_of(CanCommand v);
std::string_view name_of(CanParam v);
std::string_view name_of(MultiFrameReadType v);
std::string_view name_of(Baudrate v);
std::string_view name_of(CanFdBaudrate v);
std::string_view name_of(ForceLevel v);
std::string_view name_of(ActionSequenceId v);
std::string_view name_of(ActionSequenceMode v);

// Name of a C hardware-type value as the host gave it: the HardwareType name for
// the ten C values (0 to 4, 10 to 14), an empty name for anything else (15 included).
std::string_view c_hardware_type_name(CHardwareType v);

// ---- hardware type, C form ---------------------------------------------------

// Every hardware type the host hands in: 0..4 and 11..14 kept, 5..10 and
// everything above 14 become Tavo2Basic.
HardwareType hardware_type_from_c(CHardwareType v);

// Every hardware type handed out: the C values unchanged, Tavo2VisionTouch (15)
// as Tavo2Basic (10). An unlisted internal value (never made by the library)
// also goes out as 10, so the host only ever sees one of the ten C values.
CHardwareType hardware_type_to_c(HardwareType v);

// ---- rate codes --------------------------------------------------------------

// RS-485 rate code -> bit/s; nullopt for a code outside 0..9.
std::optional<uint32_t> baudrate_bps(uint8_t code);
inline std::optional<uint32_t> baudrate_bps(Baudrate code) {
    return baudrate_bps(static_cast<uint8_t>(code));
}
// bit/s -> the code whose rate equals it exactly; nullopt for any other rate
// (the caller decides the fallback).
std::optional<Baudrate> baudrate_from_bps(uint32_t bps);

// CAN FD data rate code -> kbit/s; nullopt for a code outside 0..10.
std::optional<uint16_t> canfd_baudrate_kbps(uint8_t code);
inline std::optional<uint16_t> canfd_baudrate_kbps(CanFdBaudrate code) {
    return canfd_baudrate_kbps(static_cast<uint8_t>(code));
}
// kbit/s -> the code whose rate equals it exactly; nullopt for any other rate.
std::optional<CanFdBaudrate> canfd_baudrate_from_kbps(uint32_t kbps);

// ---- formatting --------------------------------------------------------------

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { name_of(e) } -> std::same_as<std::string_view>;
};

// The name, or the decimal value for an unlisted value.
template <NamedEnum E>
std::string display_name(E v) {
    std::string_view n = name_of(v);
    if (!n.empty()) return std::string(n);
    return fmt::format("{}", static_cast<std::underlying_type_t<E>>(v));
}

}  // namespace velmo

// Lets log lines pass the enumerations directly: "{}" prints display_name(v);
// width and alignment work as for strings.
template <velmo::NamedEnum E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
    template <typename FormatContext>
    auto format(E v, FormatContext& ctx) const {
        std::string_view n = velmo::name_of(v);
        if (!n.empty()) return fmt::formatter<std::string_view, char>::format(n, ctx);
        std::string num = velmo::display_name(v);
        return fmt::formatter<std::string_view, char>::format(num, ctx);
    }
};
