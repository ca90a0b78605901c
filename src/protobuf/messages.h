// The hand's message set as C++ records. Every message is written once, as a field list in
// the schema_*.h headers; the lists below yield the records here and their descriptor tables
// in descriptors.cpp, so code reads `reply.motor_feedback->current_finger_status[0]` while the
// walkers read the tables.
//
// Field shapes and what a record holds for them:
//   u32 uint32_t   i32 int32_t   u64 uint64_t   boolean bool   f32 float
//   str std::string   secret std::string never rendered in either text form (operation keys)
//   bytes std::vector<uint8_t>   enm int32_t (number of the referred enumeration)
//   u32s / i32s / enms std::vector<uint32_t / int32_t / int32_t>
//   msg std::optional<T>   msgs std::vector<T>
//   oneof_u32 / oneof_enm the two alternatives of ExtraInfo's `extra` (a std::variant)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protobuf/descriptor.h"
#include "protobuf/enums.h"
#include "protobuf/schema_app_motor.h"
#include "protobuf/schema_main_board.h"
#include "protobuf/schema_motor_board.h"
#include "protobuf/schema_top_level.h"

namespace velmo::proto {

// Every message, nested ones before the messages holding them: (type, display name). The
// display name is the name of the text form and of decode failures.
// clang-format off
#define VELMO_MESSAGES(X) \
    X(GenericReq, GenericReq) \
    X(FingerStatus, FingerStatus) X(MtrCmd, MtrCmd) X(LedCmd, LedCmd) \
    X(Rs485Config, Rs485Config) X(TotalStillCurrentLimit, TotalStillCurrentLimit) \
    X(MtrFeedback, MtrFeedback) X(ButtonEvent, ButtonEvent) X(BatVoltResp, BatVoltResp) \
    X(HandTypeResp, HandTypeResp) X(MtrMovementResp, MtrMovementResp) X(ImuCmd, ImuCmd) \
    X(AccData, AccData) X(GyroData, GyroData) X(EulerAngle, EulerAngle) X(ImuData, ImuData) \
    X(FirmwareData, FirmwareData) X(FirmwareInfo, FirmwareInfo) X(OtaOpReq, OtaOpReq) \
    X(ExtraInfo, ExtraInfo) X(MtrOtaResp, MtrOtaResp) X(FingerFault, FingerFault) \
    X(DeprecatedDevinfoReq, DeprecatedDevinfoReq) X(DeprecatedBuildInfo, BuildInfo) \
    X(DeprecatedFingerFault, FingerFault) \
    X(DeprecatedDevInfoFeedback, DeprecatedDevInfoFeedback) X(SysLog, SysLog) \
    X(FingerAttributesDef, FingerAttributesDef) X(MotorGearsDef, MotorGearsDef) \
    X(PwmLitmits, PwmLitmits) X(BatProfile, BatProfile) X(HandDefsVars, HandDefsVars) \
    X(ForceControl, ForceControl) X(HandInfoResp, HandInfoResp) X(PidParam, PidParam) \
    X(SetPidCmd, SetPidCmd) X(MtrFactoryOpReq, MtrFactoryOpReq) X(BuildInfo, BuildInfo) \
    X(FactoryResp, FactoryResp) \
    X(ClassifierParamStd, ClassifierParamStd) X(TriggerArrayStd, TriggerArrayStd) \
    X(Grip, Grip) X(GripConfigStd, GripConfigStd) X(FilterConfigStd, FilterConfigStd) \
    X(LrParamStd, LrParamStd) X(TrainingParamStd, TrainingParamStd) X(EmgCmd, EmgCmd) \
    X(ChannelData, ChannelData) X(EmgData, EmgData) X(ModeConfig, ModeConfig) \
    X(MainStatus, MainStatus) X(MainInfoResp, MainInfoResp) \
    X(MainFactoryOpReq, MainFactoryOpReq) X(MainFactoryResp, MainFactoryResp) \
    X(HandConfig, HandConfig) X(VibrationItem, VibrationItem) \
    X(VibrationConfig, VibrationConfig) X(VibrationDebugReq, VibrationDebugReq) \
    X(GestureConfig, GestureConfig) X(Gesture, Gesture) \
    X(GestureConfigResp, GestureConfigResp) X(ModelInfo, ModelInfo) X(ModelParam, ModelParam) \
    X(DataInfo, DataInfo) X(Data, Data) X(DataTransfer, DataTransfer) \
    X(TransferResp, TransferResp) X(DataTransferResp, DataTransferResp) \
    X(ModelConfig, ModelConfig) X(ModelConfigResp, ModelConfigResp) \
    X(OtaResetMain, OtaResetMain) \
    X(UMainToMtr, UMainToMtr) X(UMtrToMain, UMtrToMain) X(UAppToMtr, UAppToMtr) \
    X(UMtrToApp, UMtrToApp) X(UAppToMainStd, UAppToMainStd) \
    X(UMainToAppStd, UMainToAppStd) X(UAppToMainPrem, UAppToMainPrem) \
    X(UMainToAppPrem, UMainToAppPrem)
// clang-format on

// The two alternatives of ExtraInfo's oneof `extra`.
struct NextOffsetExpected {
    uint32_t value = 0;
    bool operator==(const NextOffsetExpected&) const = default;
};
struct FirmwareInfoErrcode {
    int32_t value = 0;  // an FwInfoErrcode number
    bool operator==(const FirmwareInfoErrcode&) const = default;
};
using Extra = std::variant<std::monostate, NextOffsetExpected, FirmwareInfoErrcode>;

#define VELMO_MEMBER_u32(name, ref) uint32_t name = 0;
#define VELMO_MEMBER_i32(name, ref) int32_t name = 0;
#define VELMO_MEMBER_u64(name, ref) uint64_t name = 0;
#define VELMO_MEMBER_boolean(name, ref) bool name = false;
#define VELMO_MEMBER_f32(name, ref) float name = 0.0f;
#define VELMO_MEMBER_str(name, ref) std::string name;
#define VELMO_MEMBER_secret(name, ref) std::string name;
#define VELMO_MEMBER_bytes(name, ref) std::vector<uint8_t> name;
#define VELMO_MEMBER_enm(name, ref) int32_t name = 0;
#define VELMO_MEMBER_u32s(name, ref) std::vector<uint32_t> name;
#define VELMO_MEMBER_i32s(name, ref) std::vector<int32_t> name;
#define VELMO_MEMBER_enms(name, ref) std::vector<int32_t> name;
#define VELMO_MEMBER_msg(name, ref) std::optional<ref> name;
#define VELMO_MEMBER_msgs(name, ref) std::vector<ref> name;
#define VELMO_MEMBER_oneof_u32(name, ref) Extra extra;
#define VELMO_MEMBER_oneof_enm(name, ref)
#define VELMO_MEMBER(M, number, name, shape, ref) VELMO_MEMBER_##shape(name, ref)

#define VELMO_DEFINE_MESSAGE(M, display)                                             \
    struct M {                                                                       \
        VELMO_FIELDS_##M(VELMO_MEMBER, M) bool operator==(const M&) const = default; \
    };                                                                               \
    extern const MessageDesc k##M##Desc;                                             \
    inline const MessageDesc& descriptor_of(const M*) {                              \
        return k##M##Desc;                                                           \
    }
VELMO_MESSAGES(VELMO_DEFINE_MESSAGE)
#undef VELMO_DEFINE_MESSAGE

// A record of the message set.
template <typename T>
concept Message = requires {
    descriptor_of(static_cast<const T*>(nullptr));
};

template <Message T>
const MessageDesc& descriptor() {
    return descriptor_of(static_cast<const T*>(nullptr));
}

// Every message descriptor, nested messages first.
std::span<const MessageDesc* const> all_messages();

}  // namespace velmo::proto
