// Field lists of the messages between the library and the motor board: firmware upgrade steps,
// device and hand information, log lines, hand definitions, factory operations.
// One entry per field in declaration order: X(message, number, name, shape, referred type).
#pragma once

// clang-format off
#define VELMO_FIELDS_FirmwareData(X, M) X(M, 1, offset, u32, _) X(M, 2, data, bytes, _)
// Each VELMO_FIELDS_ list expands X once per field and passes M through untouched, so one
// caller-supplied X generates code for every field of a message. For FirmwareInfo that is three X
// calls, with tags 1, 2 and 3, all of shape u32. Scalar shapes put _ in the referred-type slot.
#define VELMO_FIELDS_FirmwareInfo(X, M) \
    X(M, 1, ota_version, u32, _) X(M, 2, image_size, u32, _) X(M, 3, crc32, u32, _)
// For enm and msg shapes the last slot names the enum or message type. Here firmware_data refers
// to the FirmwareData list above.
#define VELMO_FIELDS_OtaOpReq(X, M) \
    X(M, 1, cmd_code, enm, OtaCmd) X(M, 2, firmware_data, msg, FirmwareData) \
    X(M, 3, firmware_info, msg, FirmwareInfo)
// The set's only oneof, `extra`: the schema holds the field names (JSON keys), the text form
// prints the alternatives' names, a decode failure names "extra".
#define VELMO_FIELDS_ExtraInfo(X, M) \
    X(M, 1, next_offset_expected, oneof_u32, NextOffsetExpected) \
    X(M, 2, firmware_info_errcode, oneof_enm, FirmwareInfoErrcode)
// cmd_extra_info refers to ExtraInfo, the only list with oneof shapes, so a decoded MtrOtaResp
// carries at most the one alternative ExtraInfo holds.
#define VELMO_FIELDS_MtrOtaResp(X, M) \
    X(M, 1, cmd_code, enm, OtaCmd) X(M, 2, cmd_status, enm, OtaCmdStatus) \
    X(M, 3, cmd_extra_info, msg, ExtraInfo)
// FingerFault and DeprecatedFingerFault have the same field name and tag but refer to different
// enums: FingerFaultStatus here, DeprecatedFingerFaultStatus there.
#define VELMO_FIELDS_FingerFault(X, M) X(M, 1, finger_fault_status, enms, FingerFaultStatus)
// Four boolean flags with tags 1 to 4, each naming one item that DeprecatedDevInfoFeedback answers
// with.
#define VELMO_FIELDS_DeprecatedDevinfoReq(X, M) \
    X(M, 1, req_fw_version, boolean, _) X(M, 2, req_fw_detail, boolean, _) \
    X(M, 3, req_battery_level, boolean, _) X(M, 4, req_finger_fault_status, boolean, _)
#define VELMO_FIELDS_DeprecatedBuildInfo(X, M) \
    X(M, 1, build_date, str, _) X(M, 2, build_time, str, _) X(M, 3, build_project, str, _) \
    X(M, 4, git_branch, str, _) X(M, 5, git_commit_hash, str, _) \
    X(M, 6, build_tag, enm, BuildType)
#define VELMO_FIELDS_DeprecatedFingerFault(X, M) \
    X(M, 1, finger_fault_status, enms, DeprecatedFingerFaultStatus)
// This list nests DeprecatedBuildInfo and DeprecatedFingerFault and refers to DeprecatedHandType.
// HandDefsVars uses HandType instead, so the two hand-type fields cannot share one enum.
#define VELMO_FIELDS_DeprecatedDevInfoFeedback(X, M) \
    X(M, 1, build_info, msg, DeprecatedBuildInfo) X(M, 2, fw_version, str, _) \
    X(M, 3, bat_volt, f32, _) X(M, 4, finger_fault, msg, DeprecatedFingerFault) \
    X(M, 5, hand_type, enm, DeprecatedHandType)
#define VELMO_FIELDS_SysLog(X, M) \
    X(M, 1, time_stamp, u32, _) X(M, 2, line_num, u32, _) X(M, 3, file_name, str, _) \
    X(M, 4, message, str, _)
// Shapes are mixed here: u32s for speed, bytes for the three per-finger tables, and a single u32
// gear ratio.
#define VELMO_FIELDS_FingerAttributesDef(X, M) \
    X(M, 1, mtr_rotate_speed_max, u32s, _) X(M, 2, phy_mvmnt_deg_max, bytes, _) \
    X(M, 3, spr_add_deg, bytes, _) X(M, 4, fin_2_mtr_map, bytes, _) \
    X(M, 5, worm_gear_ratio, u32, _)
// Tags run 1 to 11 without a gap. The milliampere limits in tags 5 to 8 are i32, while the
// squared-current quantities in tags 9 and 10 are u32.
#define VELMO_FIELDS_MotorGearsDef(X, M) \
    X(M, 1, encoder_line, u32, _) X(M, 2, encoder_prsc, u32, _) X(M, 3, gearbox_ratio, u32, _) \
    X(M, 4, nominal_cur_frac, u32, _) X(M, 5, no_load_m_a_min, i32, _) \
    X(M, 6, no_load_m_a_max, i32, _) X(M, 7, moving_cur_m_a_min, i32, _) \
    X(M, 8, stall_trig_cur_m_a, i32, _) X(M, 9, mtr_heat_bal_cur_m_a2, u32, _) \
    X(M, 10, heat_acc_max_m_a2, u32, _) X(M, 11, motor_stall_cur_vs_pwms, u32s, _)
#define VELMO_FIELDS_PwmLitmits(X, M) \
    X(M, 1, limit_zone_pwm_max, bytes, _) X(M, 2, homing_forward_pwm, bytes, _) \
    X(M, 3, all_time_pwm_max, bytes, _)
#define VELMO_FIELDS_BatProfile(X, M) \
    X(M, 1, nominal_volt_mv, u32, _) X(M, 2, critical_volt_mv, u32, _) \
    X(M, 3, max_current_m_a, u32, _)
// HandDefsVars nests four other lists. BatProfile is reused by MtrFactoryOpReq (set_bat_profile),
// and the whole HandDefsVars appears both in HandInfoResp and in MtrFactoryOpReq.
#define VELMO_FIELDS_HandDefsVars(X, M) \
    X(M, 1, finger_attr, msg, FingerAttributesDef) X(M, 2, motor_gears, msg, MotorGearsDef) \
    X(M, 3, pwm_limits, msg, PwmLitmits) X(M, 4, hand_type, enm, HandType) \
    X(M, 5, battery_profile, msg, BatProfile)
#define VELMO_FIELDS_ForceControl(X, M) \
    X(M, 1, force_level, enm, ForceLevel) X(M, 2, pwm_limit_force_small, i32s, _) \
    X(M, 3, pwm_limit_force_normal, i32s, _) X(M, 4, pwm_limit_force_full, i32s, _) \
    X(M, 5, stall_current_force_small, i32s, _) X(M, 6, stall_current_force_normal, i32s, _) \
    X(M, 7, stall_current_force_full, i32s, _)
// HandInfoResp reuses FingerFault, HandDefsVars and ForceControl, so changing any of those changes
// this reply's layout too.
#define VELMO_FIELDS_HandInfoResp(X, M) \
    X(M, 1, board_sn, str, _) X(M, 2, fw_version, str, _) X(M, 3, bat_volt, f32, _) \
    X(M, 4, finger_fault, msg, FingerFault) X(M, 5, hand_defs_vars, msg, HandDefsVars) \
    X(M, 6, force_control_paras, msg, ForceControl)
#define VELMO_FIELDS_PidParam(X, M) X(M, 1, kp, f32, _) X(M, 2, ki, f32, _) X(M, 3, kd, f32, _)
#define VELMO_FIELDS_SetPidCmd(X, M) \
    X(M, 1, type, enm, PidType) X(M, 2, finger_id, enm, FingerId) \
    X(M, 3, pid_param, msg, PidParam)
// The number column is the wire tag, not the position: tags jump from 6 to 126 and 127 here, and
// the same jump appears in FactoryResp.
#define VELMO_FIELDS_MtrFactoryOpReq(X, M) \
    X(M, 1, operation_key, secret, _) X(M, 2, set_sn, str, _) \
    X(M, 3, set_bat_profile, msg, BatProfile) X(M, 4, set_hand_defs_vars, msg, HandDefsVars) \
    X(M, 5, set_pid_param_perm, msgs, SetPidCmd) \
    X(M, 6, set_force_control_paras, msg, ForceControl) X(M, 126, get_build_info, boolean, _) \
    X(M, 127, set_debug_level, u32, _)
// BuildInfo is shared by FactoryResp (tag 126) and MainFactoryResp (tag 4).
#define VELMO_FIELDS_BuildInfo(X, M) \
    X(M, 1, timestamp, u64, _) X(M, 2, project_name, str, _) X(M, 3, git_branch_name, str, _) \
    X(M, 4, git_commit_hash, str, _) X(M, 5, is_debug, boolean, _) \
    X(M, 6, build_dirty, boolean, _)
// Each set_ request field has an answering FactoryOpStatus field of the same name, but the tags
// shift. For example, set_sn is tag 2 in MtrFactoryOpReq and tag 1 here, so a field can never be
// matched across the two messages by tag.
#define VELMO_FIELDS_FactoryResp(X, M) \
    X(M, 1, set_sn, enm, FactoryOpStatus) X(M, 2, set_bat_profile, enm, FactoryOpStatus) \
    X(M, 3, set_hand_defs_vars, enm, FactoryOpStatus) \
    X(M, 4, set_pid_param_perm, enm, FactoryOpStatus) \
    X(M, 5, set_force_control_paras, enm, FactoryOpStatus) X(M, 126, build_info, msg, BuildInfo) \
    X(M, 127, change_debug_level, enm, FactoryOpStatus)
// clang-format on
