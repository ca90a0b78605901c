// Field lists of the messages between the library and the main board: training parameters,
// EMG, routing mode and status, factory operations, hand configuration, vibration; then the
// messages only the text-form top-level messages use.
// One entry per field in declaration order: X(message, number, name, shape, referred type).
#pragma once

// clang-format off
#define VELMO_FIELDS_ClassifierParamStd(X, M) \
    X(M, 1, trigger_threshold, f32, _) X(M, 2, pulse_time, f32, _) \
    X(M, 3, normalize_threshold, f32, _) X(M, 4, confirm_time, f32, _)
// num is a separate u32 alongside the bytes array; nothing in the list ties one to the other's
// length.
#define VELMO_FIELDS_TriggerArrayStd(X, M) X(M, 1, num, u32, _) X(M, 2, array, bytes, _)
// All five Grip fields are bytes blobs, tags 1 to 5.
#define VELMO_FIELDS_Grip(X, M) \
    X(M, 1, start_position, bytes, _) X(M, 2, speed_direction, bytes, _) \
    X(M, 3, forward_priority, bytes, _) X(M, 4, end_position, bytes, _) \
    X(M, 5, backward_priority, bytes, _)
// GripConfigStd nests Grip at tag 2 and refers to the LedColor enum at tag 3.
#define VELMO_FIELDS_GripConfigStd(X, M) \
    X(M, 1, index, u32, _) X(M, 2, grip, msg, Grip) X(M, 3, led_color, enm, LedColor)
#define VELMO_FIELDS_FilterConfigStd(X, M) \
    X(M, 1, bp_low, f32, _) X(M, 2, bp_high, f32, _) X(M, 3, notch_freq, f32, _)
// Twelve f32 fields, three per class for four classes. Class n's intercept has tag 3n−2, coef_ch1
// has 3n−1 and coef_ch2 has 3n, so class 3's intercept is tag 7 and its coef_ch2 is tag 9.
#define VELMO_FIELDS_LrParamStd(X, M) \
    X(M, 1, class_1_intercept, f32, _) X(M, 2, class_1_coef_ch1, f32, _) \
    X(M, 3, class_1_coef_ch2, f32, _) X(M, 4, class_2_intercept, f32, _) \
    X(M, 5, class_2_coef_ch1, f32, _) X(M, 6, class_2_coef_ch2, f32, _) \
    X(M, 7, class_3_intercept, f32, _) X(M, 8, class_3_coef_ch1, f32, _) \
    X(M, 9, class_3_coef_ch2, f32, _) X(M, 10, class_4_intercept, f32, _) \
    X(M, 11, class_4_coef_ch1, f32, _) X(M, 12, class_4_coef_ch2, f32, _)
// TrainingParamStd nests five of the lists above plus the ElectrodeMode enum. A change to any
// nested list changes this message.
#define VELMO_FIELDS_TrainingParamStd(X, M) \
    X(M, 1, classifier_param, msg, ClassifierParamStd) \
    X(M, 2, trigger_array, msg, TriggerArrayStd) X(M, 3, grip_config, msg, GripConfigStd) \
    X(M, 4, electrode_mode, enm, ElectrodeMode) X(M, 5, filter_config, msg, FilterConfigStd) \
    X(M, 6, lr_param, msg, LrParamStd)
// EmgCmd and EmgData both carry sample_rate as tag 2 with the EmgSr enum.
#define VELMO_FIELDS_EmgCmd(X, M) \
    X(M, 1, channels, u32, _) X(M, 2, sample_rate, enm, EmgSr) \
    X(M, 3, subscribe_data, enm, EmgSubscribeType)
#define VELMO_FIELDS_ChannelData(X, M) X(M, 1, data, bytes, _)
// channel_data refers to ChannelData, whose only field is a bytes blob at tag 1.
#define VELMO_FIELDS_EmgData(X, M) \
    X(M, 1, seq_num, u32, _) X(M, 2, sample_rate, enm, EmgSr) \
    X(M, 3, data_type, enm, EmgDataType) X(M, 4, channels, u32, _) \
    X(M, 5, channel_data, msgs, ChannelData)
#define VELMO_FIELDS_ModeConfig(X, M) \
    X(M, 1, copy_msg_to_app, boolean, _) X(M, 2, app_takeover_control, boolean, _)
// MainStatus holds only the ModeConfig message, under the name mode_config_resp.
#define VELMO_FIELDS_MainStatus(X, M) X(M, 1, mode_config_resp, msg, ModeConfig)
#define VELMO_FIELDS_MainInfoResp(X, M) \
    X(M, 1, device_name, str, _) X(M, 2, board_sn, str, _) X(M, 3, mac, str, _) \
    X(M, 4, firmware_version, str, _) X(M, 5, platform, enm, MainPlatform)
// operation_key has the shape secret at tag 1, as in MtrFactoryOpReq.
#define VELMO_FIELDS_MainFactoryOpReq(X, M) \
    X(M, 1, operation_key, secret, _) X(M, 2, mac_address, bytes, _) \
    X(M, 3, board_sn, str, _) X(M, 4, burn_in_test, boolean, _) \
    X(M, 5, req_build_info, boolean, _)
// burn_in_test is a boolean at tag 4 in MainFactoryOpReq but a FactoryOpStatus enum at tag 3 here:
// same name, different tag and shape.
#define VELMO_FIELDS_MainFactoryResp(X, M) \
    X(M, 1, sn_write, enm, FactoryOpStatus) X(M, 2, mac_write, enm, FactoryOpStatus) \
    X(M, 3, burn_in_test, enm, FactoryOpStatus) X(M, 4, build_info, msg, BuildInfo)
// HandConfig begins at tag 3. Its two i32 fields share names with ModelParam's tags 3 and 4.
#define VELMO_FIELDS_HandConfig(X, M) \
    X(M, 3, gesture_to_locked, i32, _) X(M, 4, locked_to_status_before, i32, _)
// Three u32 timings, in the units their names carry.
#define VELMO_FIELDS_VibrationItem(X, M) \
    X(M, 1, pwm_period_usec, u32, _) X(M, 2, pwm_pulse_usec, u32, _) \
    X(M, 3, duration_msec, u32, _)
// The four strength and length variants are each one VibrationItem, with tags 2 to 5 after the
// ctrl enum.
#define VELMO_FIELDS_VibrationConfig(X, M) \
    X(M, 1, ctrl, enm, VibrationCtrl) X(M, 2, low_strength_short, msg, VibrationItem) \
    X(M, 3, low_strength_long, msg, VibrationItem) \
    X(M, 4, high_strength_short, msg, VibrationItem) \
    X(M, 5, high_strength_long, msg, VibrationItem)
// VibrationDebugReq uses the msgs shape with VibrationItem for both motor_cfg0 and motor_cfg1,
// where VibrationConfig uses msg.
#define VELMO_FIELDS_VibrationDebugReq(X, M) \
    X(M, 1, ctrl, enm, VibrationCtrl) X(M, 2, motor_cfg0, msgs, VibrationItem) \
    X(M, 3, motor_cfg1, msgs, VibrationItem)

// The messages below exist for the two text forms only: the library never puts them on the
// wire and the main board's numbering of their fields is not known to us, so they are numbered
// in declaration order from 1.
#define VELMO_FIELDS_GestureConfig(X, M) X(M, 1, cmd, enm, GestureConfigCmd)
// The lone gesture field has the shape i32s.
#define VELMO_FIELDS_Gesture(X, M) X(M, 1, gesture, i32s, _)
// GestureConfigResp nests Gesture with msgs and refers to MotorControlState at tag 2.
#define VELMO_FIELDS_GestureConfigResp(X, M) \
    X(M, 1, gestures, msgs, Gesture) X(M, 2, motor_control_state, enm, MotorControlState)
// ModelInfo has two str fields. ModelConfigResp lists it under model_info with msgs.
#define VELMO_FIELDS_ModelInfo(X, M) X(M, 1, id, str, _) X(M, 2, description, str, _)
// ModelParam has eleven fields numbered 1 to 11 in order. All are i32 except
// intuitive_quantize_threshold, which is f32.
#define VELMO_FIELDS_ModelParam(X, M) \
    X(M, 1, classify_to_gesture, i32, _) X(M, 2, gesture_to_classify, i32, _) \
    X(M, 3, gesture_to_locked, i32, _) X(M, 4, locked_to_status_before, i32, _) \
    X(M, 5, intuitive_run_n_times, i32, _) X(M, 6, intuitive_result_queue_size, i32, _) \
    X(M, 7, intuitive_result_threshold, i32, _) X(M, 8, intuitive_max_speed, i32, _) \
    X(M, 9, intuitive_quantize_threshold, f32, _) X(M, 10, intuitive_poll_period_ms, i32, _) \
    X(M, 11, gesture_poll_period_ms, i32, _)
// DataInfo and Data sit under DataTransfer as info and data.
#define VELMO_FIELDS_DataInfo(X, M) \
    X(M, 1, size, i32, _) X(M, 2, md5, str, _) X(M, 3, info, str, _)
#define VELMO_FIELDS_Data(X, M) X(M, 1, offset, i32, _) X(M, 2, data, bytes, _)
#define VELMO_FIELDS_DataTransfer(X, M) X(M, 1, info, msg, DataInfo) X(M, 2, data, msg, Data)
// TransferResp nests in DataTransferResp at tag 2, after the ResultCode enum at tag 1.
#define VELMO_FIELDS_TransferResp(X, M) \
    X(M, 1, transfer_completed, boolean, _) X(M, 2, expected_offset, i32, _) \
    X(M, 3, error_code, enm, TransferErrorCode)
#define VELMO_FIELDS_DataTransferResp(X, M) \
    X(M, 1, info_resp, enm, ResultCode) X(M, 2, transfer_resp, msg, TransferResp)
// ModelConfig and ModelConfigResp both put ModelCommand at tag 1, but ModelParam sits at tag 4 in
// the request and tag 5 in the reply.
#define VELMO_FIELDS_ModelConfig(X, M) \
    X(M, 1, model_command, enm, ModelCommand) X(M, 2, model_id, str, _) \
    X(M, 3, model_transfer, msg, DataTransfer) X(M, 4, model_param, msg, ModelParam) \
    X(M, 5, model_description, str, _)
#define VELMO_FIELDS_ModelConfigResp(X, M) \
    X(M, 1, model_command, enm, ModelCommand) X(M, 2, config_resp, enm, ResultCode) \
    X(M, 3, model_info, msgs, ModelInfo) X(M, 4, model_transfer_resp, msg, DataTransferResp) \
    X(M, 5, model_param, msg, ModelParam)
// OtaResetMain has an OtaResetType enum and a u32 delay at tag 2.
#define VELMO_FIELDS_OtaResetMain(X, M) X(M, 1, type, enm, OtaResetType) X(M, 2, delay_ms, u32, _)
// clang-format on
