// The 33 enumerations of the hand's message set. Each is written once below as a list of
// (number, schema name, text name); the list yields the C++ enumeration and its descriptor.
// Message fields hold the plain signed 32-bit number, not restricted to the members: a number
// outside the list is decoded, kept and encoded unchanged, and only the two text forms care
// (the text form prints it as a number, the JSON form refuses it). Conversion from a number
// (`enum_from_number`) is the one validity test.
#pragma once

#include <cstdint>
#include <optional>

#include "protobuf/descriptor.h"

namespace velmo::proto {

// clang-format off
#define VELMO_ENUM_CtrlMode(X) \
    X(0, UNUSED, Unused) X(1, POSITION, Position) X(2, SPEED, Speed) X(3, CURRENT, Current) \
    X(4, DIRECT_PWM, DirectPwm) X(5, TRAJECTORY_POSITION, TrajectoryPosition) \
    X(6, TRAJECTORY_SPEED, TrajectorySpeed) X(7, CASCADING_THREE_LOOP, CascadingThreeLoop) \
    X(127, SUBSCRIBE, Subscribe)
// The numbers here are not contiguous, so the C++ enumeration has gaps and enum_from_number
// refuses any number between listed ones, such as 3 or 15.
#define VELMO_ENUM_SampleRate(X) \
    X(0, RATE_UNUSED, RateUnused) X(1, RATE_1MS, Rate1ms) X(2, RATE_2MS, Rate2ms) \
    X(5, RATE_5MS, Rate5ms) X(10, RATE_10MS, Rate10ms) X(20, RATE_20MS, Rate20ms) \
    X(50, RATE_50MS, Rate50ms) X(100, RATE_100MS, Rate100ms) X(200, RATE_200MS, Rate200ms) \
    X(500, RATE_500MS, Rate500ms) X(1000, RATE_1000MS, Rate1000ms) \
    X(16382, UPON_EVENT, UponEvent) X(16383, RATE_OFF, RateOff)
#define VELMO_ENUM_MotorMovementState(X) \
    X(0, IDLE, Idle) X(1, NORMAL, Normal) X(2, PROTECTED_ZONE, ProtectedZone) X(3, STALL, Stall)
#define VELMO_ENUM_PressStatus(X) \
    X(0, UNUSED, Unused) X(1, PRESSING, Pressing) X(2, NOT_PRESSING, NotPressing)
#define VELMO_ENUM_LedMode(X) \
    X(0, LED_MODE_UNUSED, Unused) X(1, LED_MODE_SHUTDOWN, Shutdown) X(2, LED_MODE_KEEP, Keep) \
    X(3, LED_MODE_BLINK, Blink) X(4, LED_MODE_ONE_SHOT, OneShot) \
    X(5, LED_MODE_BLINK0_5HZ, Blink05hz) X(6, LED_MODE_BLINK2HZ, Blink2hz)
#define VELMO_ENUM_LedColor(X) \
    X(0, LED_COLOR_UNCHANGED, Unchanged) X(1, LED_COLOR_R, R) X(2, LED_COLOR_G, G) \
    X(3, LED_COLOR_RG, Rg) X(4, LED_COLOR_B, B) X(5, LED_COLOR_RB, Rb) X(6, LED_COLOR_GB, Gb) \
    X(7, LED_COLOR_RGB, Rgb)
#define VELMO_ENUM_HandType(X) \
    X(0, HANDTYPE_UNUSED, HandtypeUnused) X(1, REGULAR_RIGHT, RegularRight) \
    X(2, REGULAR_LEFT, RegularLeft) X(3, MINI_RIGHT, MiniRight) X(4, MINI_LEFT, MiniLeft)
// The numbers 1 to 4 and their schema names repeat HandType, and only member 0 differs; each enum
// class scopes its own names, so the repeats do not clash.
#define VELMO_ENUM_DeprecatedHandType(X) \
    X(0, NOT_DEFINED, NotDefined) X(1, REGULAR_RIGHT, RegularRight) \
    X(2, REGULAR_LEFT, RegularLeft) X(3, MINI_RIGHT, MiniRight) X(4, MINI_LEFT, MiniLeft)
// NO_FAULT_DETECTED is 127 here, whereas the deprecated list below gives its NO_FAULT member the
// number 0.
#define VELMO_ENUM_FingerFaultStatus(X) \
    X(0, UNUSED, Unused) X(1, MOTOR_ERR, MotorErr) X(2, ENCODER_ERR, EncoderErr) \
    X(3, MOTOR_GEARBOX_ABNORMAL, MotorGearboxAbnormal) X(4, NO_WORM_GEAR, NoWormGear) \
    X(127, NO_FAULT_DETECTED, NoFaultDetected)
// Member 0 is a real member here, yet a field holding it writes nothing, since the encoder leaves
// every zero enumeration value out.
#define VELMO_ENUM_DeprecatedFingerFaultStatus(X) \
    X(0, NO_FAULT, NoFault) X(1, MOTOR_ERR, MotorErr) X(2, ENCODER_ERR, EncoderErr) \
    X(3, MOTOR_GEARBOX_ABNORMAL, MotorGearboxAbnormal) X(4, NO_WORM_GEAR, NoWormGear)
#define VELMO_ENUM_ForceLevel(X) \
    X(0, FORCE_LEVEL_UNUSED, Unused) X(1, FORCE_LEVEL_SMALL, Small) \
    X(2, FORCE_LEVEL_NORMAL, Normal) X(3, FORCE_LEVEL_FULL, Full)
#define VELMO_ENUM_PidType(X) \
    X(0, UNUSED, Unused) X(1, POSITION, Position) X(2, SPEED, Speed) X(3, CURRENT, Current)
#define VELMO_ENUM_FingerId(X) \
    X(0, FINGERID_UNUSED, FingeridUnused) X(1, FINGERID_THUMB, FingeridThumb) \
    X(2, FINGERID_THUMB_AUX, FingeridThumbAux) X(3, FINGERID_INDEX, FingeridIndex) \
    X(4, FINGERID_MIDDLE, FingeridMiddle) X(5, FINGERID_RING, FingeridRing) \
    X(6, FINGERID_PINKY, FingeridPinky)
// The numbers rise in steps of 16 and then jump to 240, so only these twelve pass
// enum_from_number; 17 or 100 do not.
#define VELMO_ENUM_AccSr(X) \
    X(0, ACC_SR_UNUSED, Unused) X(16, ACC_SR_12_5, AccSr125) X(32, ACC_SR_26, AccSr26) \
    X(48, ACC_SR_52, AccSr52) X(64, ACC_SR_104, AccSr104) X(80, ACC_SR_208, AccSr208) \
    X(96, ACC_SR_416, AccSr416) X(112, ACC_SR_833, AccSr833) X(128, ACC_SR_1666, AccSr1666) \
    X(144, ACC_SR_3332, AccSr3332) X(160, ACC_SR_6664, AccSr6664) \
    X(240, ACC_POWER_DOWN, AccPowerDown)
// This follows the AccSr pattern but stops at 128 before 240, so 144 and 160, both members of
// AccSr, are refused here.
#define VELMO_ENUM_GyroSr(X) \
    X(0, GYRO_SR_UNUSED, Unused) X(16, GYRO_SR_12_5, GyroSr125) X(32, GYRO_SR_26, GyroSr26) \
    X(48, GYRO_SR_52, GyroSr52) X(64, GYRO_SR_104, GyroSr104) X(80, GYRO_SR_208, GyroSr208) \
    X(96, GYRO_SR_416, GyroSr416) X(112, GYRO_SR_833, GyroSr833) \
    X(128, GYRO_SR_1666, GyroSr1666) X(240, GYRO_POWER_DOWN, GyroPowerDown)
#define VELMO_ENUM_ImuDataType(X) \
    X(0, UNUSED, Unused) X(1, OFF, Off) X(2, ACC, Acc) X(3, GYRO, Gyro) X(4, ACC_GYRO, AccGyro) \
    X(5, EULER_ANGLE, EulerAngle) X(6, D6D, D6d)
#define VELMO_ENUM_EmgSr(X) \
    X(0, EMG_SR_UNUSED, Unused) X(1, EMG_SR_125, EmgSr125) X(2, EMG_SR_250, EmgSr250) \
    X(3, EMG_SR_500, EmgSr500) X(4, EMG_SR_1000, EmgSr1000) X(5, EMG_SR_2000, EmgSr2000) \
    X(6, EMG_SR_4000, EmgSr4000) X(127, EMG_POWER_DOWN, EmgPowerDown)
#define VELMO_ENUM_EmgSubscribeType(X) \
    X(0, UNUSED, Unused) X(1, EMG_RAW, EmgRaw) X(2, EMG_RMS, EmgRms) X(3, STOP, Stop)
#define VELMO_ENUM_EmgDataType(X) X(0, UNUSED, Unused) X(1, EMG, Emg) X(2, RMS, Rms)
#define VELMO_ENUM_ElectrodeMode(X) X(0, UNUSED, Unused) X(1, SINGLE, Single) X(2, DUAL, Dual)
// The numbers 4 to 6 are not members and fail enum_from_number.
#define VELMO_ENUM_OtaCmd(X) \
    X(0, OTACMD_UNUSED, OtacmdUnused) X(1, OTACMD_ENTER_OTA, OtacmdEnterOta) \
    X(2, OTACMD_SEND_FW_INFO, OtacmdSendFwInfo) X(3, OTACMD_SEND_FW_DATA, OtacmdSendFwData) \
    X(7, OTACMD_SYS_REBOOT, OtacmdSysReboot)
// Members 0 to 14 are contiguous, and ERR_UNKNOWN stands apart at 127.
#define VELMO_ENUM_OtaCmdStatus(X) \
    X(0, UNUSED, Unused) X(1, OK_ENTER_OTA_PREP, OkEnterOtaPrep) \
    X(2, OK_REBOOT_EXECUTED, OkRebootExecuted) X(3, OK_OTA_STARTED, OkOtaStarted) \
    X(4, OK_FW_INFO, OkFwInfo) X(5, OK_FW_DATA_ACCEPTED, OkFwDataAccepted) \
    X(6, OK_FW_UPDATED, OkFwUpdated) X(7, ERR_STEP, ErrStep) X(8, ERR_PARAMETER, ErrParameter) \
    X(9, ERR_FW_INFO_WRONG, ErrFwInfoWrong) X(10, ERR_FW_DATA_OFFSET, ErrFwDataOffset) \
    X(11, ERR_FW_CRC_CHECK, ErrFwCrcCheck) X(12, ERR_REBOOT_REFUSED, ErrRebootRefused) \
    X(13, FATAL_OTA_DISABLED, FatalOtaDisabled) \
    X(14, ERR_OTA_TRANSMIT_TIMEOUT, ErrOtaTransmitTimeout) X(127, ERR_UNKNOWN, ErrUnknown)
#define VELMO_ENUM_FwInfoErrcode(X) \
    X(0, UNUSED, Unused) X(1, FW_SIZE, FwSize) X(2, FORMAT, Format) X(3, FW_CRC, FwCrc) \
    X(4, BAD_TABLE, BadTable)
#define VELMO_ENUM_OtaResetType(X) X(0, UNUSED, Unused) X(1, LINK, Link) X(2, DEVICE, Device)
// The schema names no member 0; ERROR_UNKNOWN follows the other tables' manner (the JSON form
// never writes it: 0 is left out and every other number is refused).
#define VELMO_ENUM_TransferErrorCode(X) X(0, ERROR_UNKNOWN, ErrorUnknown)
#define VELMO_ENUM_FactoryOpStatus(X) \
    X(0, FACTORY_OP_UNUSED, FactoryOpUnused) X(1, FACTORY_OP_OK, FactoryOpOk) \
    X(2, FACTORY_OP_PRIVILEDGE_DENIED, FactoryOpPriviledgeDenied) \
    X(3, FACTORY_OP_FORMAT_ERROR, FactoryOpFormatError) \
    X(4, FACTORY_OP_OPERATION_FAIL, FactoryOpOperationFail)
// INVALID_BUILD is 0, so a field holding it is left off the wire like any zero.
#define VELMO_ENUM_BuildType(X) X(0, INVALID_BUILD, InvalidBuild) X(1, DEBUG, Debug) X(2, RELEASE, Release)
#define VELMO_ENUM_MainPlatform(X) \
    X(0, MAIN_PLATFORM_UNUSED, Unused) X(1, MAIN_PLATFORM_RPI_L, RpiL) \
    X(2, MAIN_PLATFORM_C404_L, C404L) X(3, MAIN_PLATFORM_STM32F405_F, Stm32f405F)
// ADD_MODEL is 0, so a field carrying it writes no bytes, and on the wire it looks the same as an
// unset field.
#define VELMO_ENUM_ModelCommand(X) \
    X(0, ADD_MODEL, AddModel) X(1, DELETE_MODEL, DeleteModel) X(2, GET_MODELS, GetModels) \
    X(3, SET_DEFAULT_MODEL, SetDefaultModel) X(4, GET_MODEL_PARAMS, GetModelParams) \
    X(5, SET_MODEL_PARAMS, SetModelParams)
// SUCCESS is 0 and so is never written by the encoder; a missing field and success look the same
// on the wire.
#define VELMO_ENUM_ResultCode(X) X(0, SUCCESS, Success) X(1, ERROR, Error)
#define VELMO_ENUM_GestureConfigCmd(X) X(0, UNUSED, Unused) X(1, GESTURE, Gesture) X(2, STOP, Stop)
#define VELMO_ENUM_MotorControlState(X) \
    X(0, UNUSED, Unused) X(1, RUNNING, Running) X(2, LOCKED, Locked) \
    X(3, SWITCHING_GESTURE, SwitchingGesture)
#define VELMO_ENUM_VibrationCtrl(X) X(0, UNUSED, Unused) X(1, ENABLE, Enable) X(2, DISABLE, Disable)

// Every enumeration with the schema-name prefix its text names drop.
#define VELMO_ENUMS(X) \
    X(CtrlMode, "") X(SampleRate, "") X(MotorMovementState, "") X(PressStatus, "") \
    X(LedMode, "LED_MODE_") X(LedColor, "LED_COLOR_") X(HandType, "") X(DeprecatedHandType, "") \
    X(FingerFaultStatus, "") X(DeprecatedFingerFaultStatus, "") X(ForceLevel, "FORCE_LEVEL_") \
    X(PidType, "") X(FingerId, "") X(AccSr, "ACC_SR_") X(GyroSr, "GYRO_SR_") X(ImuDataType, "") \
    X(EmgSr, "EMG_SR_") X(EmgSubscribeType, "") X(EmgDataType, "") X(ElectrodeMode, "") \
    X(OtaCmd, "") X(OtaCmdStatus, "") X(FwInfoErrcode, "") X(OtaResetType, "") \
    X(TransferErrorCode, "") X(FactoryOpStatus, "") X(BuildType, "") \
    X(MainPlatform, "MAIN_PLATFORM_") X(ModelCommand, "") X(ResultCode, "") \
    X(GestureConfigCmd, "") X(MotorControlState, "") X(VibrationCtrl, "")
// clang-format on

#define VELMO_ENUM_ENTRY(number, schema, text) schema = number,
// Each enumeration becomes an enum class over int32_t whose members are the schema names with
// their numbers, plus an extern descriptor kE defined in enums.cpp. It also gets an enum_desc
// overload chosen by the enumeration's type, which lets templates reach the descriptor from E
// alone.
#define VELMO_DECLARE_ENUM(E, prefix)                            \
    enum class E : int32_t { VELMO_ENUM_##E(VELMO_ENUM_ENTRY) }; \
    extern const EnumDesc k##E;                                  \
    constexpr const EnumDesc& enum_desc(E) {                     \
        return k##E;                                             \
    }
// One declaration group is made for each entry of VELMO_ENUMS; a VELMO_ENUM_ list not named there
// gets no type or descriptor.
VELMO_ENUMS(VELMO_DECLARE_ENUM)
#undef VELMO_DECLARE_ENUM
#undef VELMO_ENUM_ENTRY

// Every enumeration descriptor, in the order above.
std::span<const EnumDesc* const> all_enums();

// The number a message field holds for a member.
template <typename E>
constexpr int32_t num(E member) {
    // Every enumeration's underlying type is int32_t, so the cast keeps the value unchanged.
    return static_cast<int32_t>(member);
}

// Conversion from a number: the member, or the number back when it is not one.
template <typename E>
struct EnumConversion {
    // Empty when the number is not a member.
    std::optional<E> member;
    // The input number, kept in either case so an unknown value can be reported or stored as it
    // is.
    int32_t number;
    bool ok() const { return member.has_value(); }
};

template <typename E>
EnumConversion<E> enum_from_number(int32_t number) {
    // E{} is the value-initialised enumeration, used only to select the enum_desc overload. A
    // number counts as a member when the descriptor's find gives a non-null entry:
    // enum_from_number<SampleRate>(5) yields RATE_5MS and ok(), while 3 yields no member and
    // number 3.
    if (enum_desc(E{}).find(number) != nullptr) return {static_cast<E>(number), number};
    return {std::nullopt, number};
}

}  // namespace velmo::proto
