// Field lists of the eight top-level messages, one per direction between the library (App),
// the main board (Main) and the motor board (Mtr).
// One entry per field in declaration order: X(message, number, name, shape, referred type).
#pragma once

// clang-format off
#define VELMO_FIELDS_UMainToMtr(X, M) \
    X(M, 1, imu_cmd, msg, ImuCmd) X(M, 2, mtr_cmd, msg, MtrCmd) X(M, 3, led_cmd, msg, LedCmd) \
    X(M, 4, bat_volt_req, msg, GenericReq) X(M, 5, go_hibernation, msg, GenericReq) \
    X(M, 6, hand_type_req, msg, GenericReq) X(M, 7, button_req, msg, GenericReq) \
    X(M, 8, motor_movement_req, msg, GenericReq) X(M, 9, finger_status_req, msg, GenericReq) \
    X(M, 10, rs485_cfg_req, msg, GenericReq) X(M, 11, rs485_cfg, msg, Rs485Config) \
    X(M, 12, still_current_limit_req, msg, GenericReq) \
    X(M, 13, still_current_limit, msg, TotalStillCurrentLimit)
#define VELMO_FIELDS_UMtrToMain(X, M) \
    X(M, 1, imu_data, msg, ImuData) X(M, 2, motor_feedback, msg, MtrFeedback) \
    X(M, 3, button_event, msg, ButtonEvent) X(M, 4, bat_volt_resp, msg, BatVoltResp) \
    X(M, 5, hand_type_resp, msg, HandTypeResp) X(M, 8, movement_resp, msg, MtrMovementResp) \
    X(M, 10, rs485_cfg_resp, msg, Rs485Config) \
    X(M, 12, still_current_limit, msg, TotalStillCurrentLimit)
#define VELMO_FIELDS_UAppToMtr(X, M) \
    X(M, 1, ota_operation_request, msg, OtaOpReq) \
    X(M, 2, deprecated_device_info_request, msg, DeprecatedDevinfoReq) \
    X(M, 3, hand_info_req, msg, GenericReq) X(M, 4, factory_req, msg, MtrFactoryOpReq) \
    X(M, 5, set_pid_param_temp, msg, SetPidCmd)
#define VELMO_FIELDS_UMtrToApp(X, M) \
    X(M, 1, ota_resp, msg, MtrOtaResp) X(M, 2, sys_log, msg, SysLog) \
    X(M, 3, device_info_feedback, msg, DeprecatedDevInfoFeedback) \
    X(M, 4, factory_resp, msg, FactoryResp) X(M, 5, hand_info_resp, msg, HandInfoResp)
#define VELMO_FIELDS_UAppToMainStd(X, M) \
    X(M, 1, dev_info_req, msg, GenericReq) X(M, 2, mainboard_status, msg, GenericReq) \
    X(M, 3, training_param_req, msg, GenericReq) \
    X(M, 4, training_param_write, msg, TrainingParamStd) X(M, 5, imu_config, msg, ImuCmd) \
    X(M, 6, emg_config, msg, EmgCmd) X(M, 7, mode_config, msg, ModeConfig) \
    X(M, 8, factory_req, msg, MainFactoryOpReq) X(M, 9, hand_config_req, msg, GenericReq) \
    X(M, 10, hand_config, msg, HandConfig) X(M, 11, message_id, u32, _) \
    X(M, 12, vibration_config_req, msg, GenericReq) \
    X(M, 13, vibration_config, msg, VibrationConfig) \
    X(M, 14, vibration_debug_req, msg, VibrationDebugReq)
// Declared with hand_config (9) before message_id (7): both text forms follow this order,
// encoding follows the numbers.
#define VELMO_FIELDS_UMainToAppStd(X, M) \
    X(M, 1, factory_resp, msg, MainFactoryResp) X(M, 2, emg_data, msg, EmgData) \
    X(M, 3, imu_data, msg, ImuData) X(M, 4, training_param_resp, msg, TrainingParamStd) \
    X(M, 5, mainboard_status, msg, MainStatus) X(M, 6, mainboard_info, msg, MainInfoResp) \
    X(M, 9, hand_config, msg, HandConfig) X(M, 7, message_id, u32, _) \
    X(M, 10, vibration_config, msg, VibrationConfig)
// Text forms only; numbered in declaration order from 1 (the main board's numbering of these is
// not known to us and the library never puts them on the wire).
#define VELMO_FIELDS_UAppToMainPrem(X, M) \
    X(M, 1, dev_info_req, msg, GenericReq) X(M, 2, factory_req, msg, MainFactoryOpReq) \
    X(M, 3, mainboard_status, msg, GenericReq) X(M, 4, mode_config, msg, ModeConfig) \
    X(M, 5, imu_config, msg, ImuCmd) X(M, 6, emg_config, msg, EmgCmd) \
    X(M, 7, gesture_config, msg, GestureConfig) X(M, 8, model_config, msg, ModelConfig) \
    X(M, 9, pi_ota, msg, DataTransfer) X(M, 10, message_id, u32, _) \
    X(M, 11, ota_reset_main, msg, OtaResetMain)
#define VELMO_FIELDS_UMainToAppPrem(X, M) \
    X(M, 1, mainboard_info, msg, MainInfoResp) X(M, 2, factory_resp, msg, MainFactoryResp) \
    X(M, 3, mainboard_status, msg, MainStatus) X(M, 4, imu_data, msg, ImuData) \
    X(M, 5, emg_data, msg, EmgData) X(M, 6, gesture_cfg_resp, msg, GestureConfigResp) \
    X(M, 7, model_cfg_resp, msg, ModelConfigResp) X(M, 8, pi_ota_resp, msg, DataTransferResp) \
    X(M, 9, message_id, u32, _)
// clang-format on
