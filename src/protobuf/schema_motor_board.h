// Field lists of the messages the main board and the motor board exchange (motion, finger
// status, LED, RS-485, battery, hand type, movement states, IMU), and the shared request flag.
// One entry per field in declaration order: X(message, number, name, shape, referred type).
// The shapes are listed in messages.h.
#pragma once

// clang-format off
#define VELMO_FIELDS_GenericReq(X, M) X(M, 1, req, boolean, _)
#define VELMO_FIELDS_FingerStatus(X, M) \
    X(M, 1, positions, bytes, _) X(M, 2, speeds, bytes, _) X(M, 3, currents, bytes, _) \
    X(M, 4, pwms, bytes, _)
#define VELMO_FIELDS_MtrCmd(X, M) \
    X(M, 1, ctrl_mode, enm, CtrlMode) X(M, 2, expect_status, msg, FingerStatus) \
    X(M, 3, sample_rate, enm, SampleRate) X(M, 4, lock_fingers, boolean, _)
#define VELMO_FIELDS_LedCmd(X, M) X(M, 1, set_mode, enm, LedMode) X(M, 2, set_color, enm, LedColor)
#define VELMO_FIELDS_Rs485Config(X, M) X(M, 1, id, u32, _) X(M, 2, baudrate, u32, _)
#define VELMO_FIELDS_TotalStillCurrentLimit(X, M) X(M, 1, limit_m_a, u32, _)
#define VELMO_FIELDS_MtrFeedback(X, M) \
    X(M, 1, current_finger_status, msgs, FingerStatus) X(M, 2, seq_num, u32, _) \
    X(M, 3, sample_rate, enm, SampleRate) X(M, 4, expected_finger_status, msg, FingerStatus) \
    X(M, 5, fingers_locked, boolean, _)
#define VELMO_FIELDS_ButtonEvent(X, M) \
    X(M, 1, press_status, enm, PressStatus) X(M, 2, timestamp, u32, _)
#define VELMO_FIELDS_BatVoltResp(X, M) X(M, 1, bat_volt, f32, _)
#define VELMO_FIELDS_HandTypeResp(X, M) X(M, 1, hand_type, enm, HandType)
#define VELMO_FIELDS_MtrMovementResp(X, M) X(M, 6, motor_movement, enms, MotorMovementState)
#define VELMO_FIELDS_ImuCmd(X, M) \
    X(M, 1, set_acc_sr, enm, AccSr) X(M, 2, set_gyro_sr, enm, GyroSr) \
    X(M, 3, subscribe_data, enm, ImuDataType)
#define VELMO_FIELDS_AccData(X, M) \
    X(M, 1, seq_num, u32, _) X(M, 2, sample_rate, enm, AccSr) X(M, 3, acc_raw, bytes, _)
#define VELMO_FIELDS_GyroData(X, M) \
    X(M, 1, seq_num, u32, _) X(M, 2, sample_rate, enm, GyroSr) X(M, 3, gyro_raw, bytes, _)
#define VELMO_FIELDS_EulerAngle(X, M) \
    X(M, 1, seq_num, u32, _) X(M, 2, sample_rate, enm, GyroSr) X(M, 3, euler_raw, bytes, _)
#define VELMO_FIELDS_ImuData(X, M) \
    X(M, 1, acc_data, msg, AccData) X(M, 2, gyro_data, msg, GyroData) \
    X(M, 3, euler_angle, msg, EulerAngle) X(M, 4, d6d, u32, _) X(M, 5, temperature, u32, _)
// clang-format on
