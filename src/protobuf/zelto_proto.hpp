/*
 * Each enumeration is an X-list of rows (wire value, C++ enumerator, JSON text) handed to
 * WV_PB_ENUM. Each message is an F-list of rows (field number, member, kind, nested enum or
 * message type, or _ when the kind needs none) handed to WV_PB_MESSAGE, or to WV_PB_TEXT_MESSAGE
 * for the text-only pair. A message names nested types by their C++ names, and every type here is
 * defined above the first message that names it. ExtraInfo is the one message written out by hand,
 * because its two alternatives share one pb::Oneof member. The two lists at the end split the
 * messages by whether they have a wire form.
 */
#pragma once
// The hand's message set (motor-board requests and replies, the main-board/motor-board traffic,
// the main-board/application traffic): enumerations and messages as descriptor tables over plain
// structs. UAppToMtr is the only message the library encodes (pb::encode_to_vec); the others are
// decoded with pb::decode, except the second app/main-board pair (UAppToMainPrem,
// UMainToAppPrem and their parts), which has no wire form and exists for its texts only.
// Two pairs of distinct types share a printed name: LegacyBuildInfo and LegacyFingerFault print as
// "BuildInfo" and "FingerFault".
#include "protobuf/pb/pb.hpp"

namespace wv::zelto_proto {
namespace pb = ::wv::pb;

// ---- enumerations: value, debug name, JSON name --------------------------------------

#define WV_ZELTO_E_OTA_CMD(X) \
    X(0, OtacmdUnused, "OTACMD_UNUSED") \
    X(1, OtacmdEnterOta, "OTACMD_ENTER_OTA") \
    X(2, OtacmdSendFwInfo, "OTACMD_SEND_FW_INFO") \
    X(3, OtacmdSendFwData, "OTACMD_SEND_FW_DATA") \
    X(7, OtacmdSysReboot, "OTACMD_SYS_REBOOT")
// Every WV_PB_ENUM here reads its rows the same way. The first column is the number on the wire,
// the second the C++ enumerator, and the third the JSON text. CtrlMode, Rate, EmgSr, ConfigResp
// and TransferErr each leave that text as nullptr, always on the value 0. Enumerators such as
// Unused, Position and MotorErr recur across several enums, so each enum's names must live in a
// scope of their own or the header would not compile. Values need not be contiguous: OtaCmd lists
// 0 to 3 and then 7, so 4, 5 and 6 are not members.
WV_PB_ENUM(OtaCmd, WV_ZELTO_E_OTA_CMD)

#define WV_ZELTO_E_HANDTYPE_DEF(X) \
    X(0, HandtypeUnused, "HANDTYPE_UNUSED") \
    X(1, RegularRight, "REGULAR_RIGHT") \
    X(2, RegularLeft, "REGULAR_LEFT") \
    X(3, MiniRight, "MINI_RIGHT") \
    X(4, MiniLeft, "MINI_LEFT")
WV_PB_ENUM(HandtypeDef, WV_ZELTO_E_HANDTYPE_DEF)

#define WV_ZELTO_E_FORCE_LEVEL(X) \
    X(0, Unused, "FORCE_LEVEL_UNUSED") \
    X(1, Small, "FORCE_LEVEL_SMALL") \
    X(2, Normal, "FORCE_LEVEL_NORMAL") \
    X(3, Full, "FORCE_LEVEL_FULL")
WV_PB_ENUM(ForceLevel, WV_ZELTO_E_FORCE_LEVEL)

#define WV_ZELTO_E_PID_TYPE(X) \
    X(0, Unused, "UNUSED") \
    X(1, Position, "POSITION") \
    X(2, Speed, "SPEED") \
    X(3, Current, "CURRENT")
WV_PB_ENUM(PidType, WV_ZELTO_E_PID_TYPE)

#define WV_ZELTO_E_FINGER_ID(X) \
    X(0, FingeridUnused, "FINGERID_UNUSED") \
    X(1, FingeridThumb, "FINGERID_THUMB") \
    X(2, FingeridThumbAux, "FINGERID_THUMB_AUX") \
    X(3, FingeridIndex, "FINGERID_INDEX") \
    X(4, FingeridMiddle, "FINGERID_MIDDLE") \
    X(5, FingeridRing, "FINGERID_RING") \
    X(6, FingeridPinky, "FINGERID_PINKY")
WV_PB_ENUM(FingerId, WV_ZELTO_E_FINGER_ID)

#define WV_ZELTO_E_OTA_STATUS(X) \
    X(0, Unused, "UNUSED") \
    X(1, OkEnterOtaPrep, "OK_ENTER_OTA_PREP") \
    X(2, OkRebootExecuted, "OK_REBOOT_EXECUTED") \
    X(3, OkOtaStarted, "OK_OTA_STARTED") \
    X(4, OkFwInfo, "OK_FW_INFO") \
    X(5, OkFwDataAccepted, "OK_FW_DATA_ACCEPTED") \
    X(6, OkFwUpdated, "OK_FW_UPDATED") \
    X(7, ErrStep, "ERR_STEP") \
    X(8, ErrParameter, "ERR_PARAMETER") \
    X(9, ErrFwInfoWrong, "ERR_FW_INFO_WRONG") \
    X(10, ErrFwDataOffset, "ERR_FW_DATA_OFFSET") \
    X(11, ErrFwCrcCheck, "ERR_FW_CRC_CHECK") \
    X(12, ErrRebootRefused, "ERR_REBOOT_REFUSED") \
    X(13, FatalOtaDisabled, "FATAL_OTA_DISABLED") \
    X(14, ErrOtaTransmitTimeout, "ERR_OTA_TRANSMIT_TIMEOUT") \
    X(127, ErrUnknown, "ERR_UNKNOWN")
WV_PB_ENUM(OtaStatus, WV_ZELTO_E_OTA_STATUS)

#define WV_ZELTO_E_FW_INFO_ERR(X) \
    X(0, Unused, "UNUSED") \
    X(1, FwSize, "FW_SIZE") \
    X(2, Format, "FORMAT") \
    X(3, FwCrc, "FW_CRC") \
    X(4, BadTable, "BAD_TABLE")
WV_PB_ENUM(FwInfoErr, WV_ZELTO_E_FW_INFO_ERR)

#define WV_ZELTO_E_BUILD_TAG(X) \
    X(0, InvalidBuild, "INVALID_BUILD") \
    X(1, Debug, "DEBUG") \
    X(2, Release, "RELEASE")
WV_PB_ENUM(BuildTag, WV_ZELTO_E_BUILD_TAG)

#define WV_ZELTO_E_FINGER_FAULT_A(X) \
    X(0, Unused, "UNUSED") \
    X(1, MotorErr, "MOTOR_ERR") \
    X(2, EncoderErr, "ENCODER_ERR") \
    X(3, MotorGearboxAbnormal, "MOTOR_GEARBOX_ABNORMAL") \
    X(4, NoWormGear, "NO_WORM_GEAR") \
    X(127, NoFaultDetected, "NO_FAULT_DETECTED")
WV_PB_ENUM(FingerFaultA, WV_ZELTO_E_FINGER_FAULT_A)

#define WV_ZELTO_E_FINGER_FAULT_B(X) \
    X(0, NoFault, "NO_FAULT") \
    X(1, MotorErr, "MOTOR_ERR") \
    X(2, EncoderErr, "ENCODER_ERR") \
    X(3, MotorGearboxAbnormal, "MOTOR_GEARBOX_ABNORMAL") \
    X(4, NoWormGear, "NO_WORM_GEAR")
WV_PB_ENUM(FingerFaultB, WV_ZELTO_E_FINGER_FAULT_B)

#define WV_ZELTO_E_HAND_TYPE(X) \
    X(0, NotDefined, "NOT_DEFINED") \
    X(1, RegularRight, "REGULAR_RIGHT") \
    X(2, RegularLeft, "REGULAR_LEFT") \
    X(3, MiniRight, "MINI_RIGHT") \
    X(4, MiniLeft, "MINI_LEFT")
WV_PB_ENUM(HandType, WV_ZELTO_E_HAND_TYPE)

#define WV_ZELTO_E_FACTORY_OP(X) \
    X(0, FactoryOpUnused, "FACTORY_OP_UNUSED") \
    X(1, FactoryOpOk, "FACTORY_OP_OK") \
    X(2, FactoryOpPriviledgeDenied, "FACTORY_OP_PRIVILEDGE_DENIED") \
    X(3, FactoryOpFormatError, "FACTORY_OP_FORMAT_ERROR") \
    X(4, FactoryOpOperationFail, "FACTORY_OP_OPERATION_FAIL")
WV_PB_ENUM(FactoryOp, WV_ZELTO_E_FACTORY_OP)

#define WV_ZELTO_E_ACC_SR(X) \
    X(0, Unused, "ACC_SR_UNUSED") \
    X(16, AccSr125, "ACC_SR_12_5") \
    X(32, AccSr26, "ACC_SR_26") \
    X(48, AccSr52, "ACC_SR_52") \
    X(64, AccSr104, "ACC_SR_104") \
    X(80, AccSr208, "ACC_SR_208") \
    X(96, AccSr416, "ACC_SR_416") \
    X(112, AccSr833, "ACC_SR_833") \
    X(128, AccSr1666, "ACC_SR_1666") \
    X(144, AccSr3332, "ACC_SR_3332") \
    X(160, AccSr6664, "ACC_SR_6664") \
    X(240, AccPowerDown, "ACC_POWER_DOWN")
WV_PB_ENUM(AccSr, WV_ZELTO_E_ACC_SR)

#define WV_ZELTO_E_GYRO_SR(X) \
    X(0, Unused, "GYRO_SR_UNUSED") \
    X(16, GyroSr125, "GYRO_SR_12_5") \
    X(32, GyroSr26, "GYRO_SR_26") \
    X(48, GyroSr52, "GYRO_SR_52") \
    X(64, GyroSr104, "GYRO_SR_104") \
    X(80, GyroSr208, "GYRO_SR_208") \
    X(96, GyroSr416, "GYRO_SR_416") \
    X(112, GyroSr833, "GYRO_SR_833") \
    X(128, GyroSr1666, "GYRO_SR_1666") \
    X(240, GyroPowerDown, "GYRO_POWER_DOWN")
WV_PB_ENUM(GyroSr, WV_ZELTO_E_GYRO_SR)

#define WV_ZELTO_E_IMU_SUBSCRIBE(X) \
    X(0, Unused, "UNUSED") \
    X(1, Off, "OFF") \
    X(2, Acc, "ACC") \
    X(3, Gyro, "GYRO") \
    X(4, AccGyro, "ACC_GYRO") \
    X(5, EulerAngle, "EULER_ANGLE") \
    X(6, D6d, "D6D")
WV_PB_ENUM(ImuSubscribe, WV_ZELTO_E_IMU_SUBSCRIBE)

#define WV_ZELTO_E_LED_MODE(X) \
    X(0, Unused, "LED_MODE_UNUSED") \
    X(1, Shutdown, "LED_MODE_SHUTDOWN") \
    X(2, Keep, "LED_MODE_KEEP") \
    X(3, Blink, "LED_MODE_BLINK") \
    X(4, OneShot, "LED_MODE_ONE_SHOT") \
    X(5, Blink05hz, "LED_MODE_BLINK0_5HZ") \
    X(6, Blink2hz, "LED_MODE_BLINK2HZ")
WV_PB_ENUM(LedMode, WV_ZELTO_E_LED_MODE)

#define WV_ZELTO_E_LED_COLOR(X) \
    X(0, Unchanged, "LED_COLOR_UNCHANGED") \
    X(1, R, "LED_COLOR_R") \
    X(2, G, "LED_COLOR_G") \
    X(3, Rg, "LED_COLOR_RG") \
    X(4, B, "LED_COLOR_B") \
    X(5, Rb, "LED_COLOR_RB") \
    X(6, Gb, "LED_COLOR_GB") \
    X(7, Rgb, "LED_COLOR_RGB")
WV_PB_ENUM(LedColor, WV_ZELTO_E_LED_COLOR)

#define WV_ZELTO_E_CTRL_MODE(X) \
    X(0, Unused, nullptr) \
    X(1, Position, "POSITION") \
    X(2, Speed, "SPEED") \
    X(3, Current, "CURRENT") \
    X(4, DirectPwm, "DIRECT_PWM") \
    X(5, TrajectoryPosition, "TRAJECTORY_POSITION") \
    X(6, TrajectorySpeed, "TRAJECTORY_SPEED") \
    X(7, CascadingThreeLoop, "CASCADING_THREE_LOOP") \
    X(127, Subscribe, "SUBSCRIBE")
WV_PB_ENUM(CtrlMode, WV_ZELTO_E_CTRL_MODE)

#define WV_ZELTO_E_RATE(X) \
    X(0, RateUnused, nullptr) \
    X(1, Rate1ms, "RATE_1MS") \
    X(2, Rate2ms, "RATE_2MS") \
    X(5, Rate5ms, "RATE_5MS") \
    X(10, Rate10ms, "RATE_10MS") \
    X(20, Rate20ms, "RATE_20MS") \
    X(50, Rate50ms, "RATE_50MS") \
    X(100, Rate100ms, "RATE_100MS") \
    X(200, Rate200ms, "RATE_200MS") \
    X(500, Rate500ms, "RATE_500MS") \
    X(1000, Rate1000ms, "RATE_1000MS") \
    X(16382, UponEvent, "UPON_EVENT") \
    X(16383, RateOff, "RATE_OFF")
WV_PB_ENUM(Rate, WV_ZELTO_E_RATE)

#define WV_ZELTO_E_PRESS_STATUS(X) \
    X(0, Unused, "UNUSED") \
    X(1, Pressing, "PRESSING") \
    X(2, NotPressing, "NOT_PRESSING")
WV_PB_ENUM(PressStatus, WV_ZELTO_E_PRESS_STATUS)

#define WV_ZELTO_E_MOTOR_STATE(X) \
    X(0, Idle, "IDLE") \
    X(1, Normal, "NORMAL") \
    X(2, ProtectedZone, "PROTECTED_ZONE") \
    X(3, Stall, "STALL")
WV_PB_ENUM(MotorState, WV_ZELTO_E_MOTOR_STATE)

// ---- messages: F(number, member, kind, enum or message type) --------------------------

#define WV_ZELTO_M_FINGER_STATUS(F) \
    F(1, positions, BYTES, _) \
    F(2, speeds, BYTES, _) \
    F(3, currents, BYTES, _) \
    F(4, pwms, BYTES, _)
WV_PB_MESSAGE(FingerStatus, WV_ZELTO_M_FINGER_STATUS)

#define WV_ZELTO_M_VIBRATION_ITEM(F) \
    F(1, pwm_period_usec, UINT32, _) \
    F(2, pwm_pulse_usec, UINT32, _) \
    F(3, duration_msec, UINT32, _)
WV_PB_MESSAGE(VibrationItem, WV_ZELTO_M_VIBRATION_ITEM)

#define WV_ZELTO_M_GENERIC_REQ(F) \
    F(1, req, BOOL, _)
WV_PB_MESSAGE(GenericReq, WV_ZELTO_M_GENERIC_REQ)

#define WV_ZELTO_M_FIRMWARE_DATA(F) \
    F(1, offset, UINT32, _) \
    F(2, data, BYTES, _)
WV_PB_MESSAGE(FirmwareData, WV_ZELTO_M_FIRMWARE_DATA)

#define WV_ZELTO_M_FIRMWARE_INFO(F) \
    F(1, ota_version, UINT32, _) \
    F(2, image_size, UINT32, _) \
    F(3, crc32, UINT32, _)
WV_PB_MESSAGE(FirmwareInfo, WV_ZELTO_M_FIRMWARE_INFO)

#define WV_ZELTO_M_OTA_OP_REQ(F) \
    F(1, cmd_code, ENUM, OtaCmd) \
    F(2, firmware_data, MSG, FirmwareData) \
    F(3, firmware_info, MSG, FirmwareInfo)
WV_PB_MESSAGE(OtaOpReq, WV_ZELTO_M_OTA_OP_REQ)

#define WV_ZELTO_M_DEPRECATED_DEVINFO_REQ(F) \
    F(1, req_fw_version, BOOL, _) \
    F(2, req_fw_detail, BOOL, _) \
    F(3, req_battery_level, BOOL, _) \
    F(4, req_finger_fault_status, BOOL, _)
WV_PB_MESSAGE(DeprecatedDevinfoReq, WV_ZELTO_M_DEPRECATED_DEVINFO_REQ)

#define WV_ZELTO_M_BAT_PROFILE(F) \
    F(1, nominal_volt_mv, UINT32, _) \
    F(2, critical_volt_mv, UINT32, _) \
    F(3, max_current_m_a, UINT32, _)
WV_PB_MESSAGE(BatProfile, WV_ZELTO_M_BAT_PROFILE)

#define WV_ZELTO_M_FINGER_ATTRIBUTES_DEF(F) \
    F(1, mtr_rotate_speed_max, REP_UINT32, _) \
    F(2, phy_mvmnt_deg_max, BYTES, _) \
    F(3, spr_add_deg, BYTES, _) \
    F(4, fin_2_mtr_map, BYTES, _) \
    F(5, worm_gear_ratio, UINT32, _)
WV_PB_MESSAGE(FingerAttributesDef, WV_ZELTO_M_FINGER_ATTRIBUTES_DEF)

#define WV_ZELTO_M_MOTOR_GEARS_DEF(F) \
    F(1, encoder_line, UINT32, _) \
    F(2, encoder_prsc, UINT32, _) \
    F(3, gearbox_ratio, UINT32, _) \
    F(4, nominal_cur_frac, UINT32, _) \
    F(5, no_load_m_a_min, INT32, _) \
    F(6, no_load_m_a_max, INT32, _) \
    F(7, moving_cur_m_a_min, INT32, _) \
    F(8, stall_trig_cur_m_a, INT32, _) \
    F(9, mtr_heat_bal_cur_m_a2, UINT32, _) \
    F(10, heat_acc_max_m_a2, UINT32, _) \
    F(11, motor_stall_cur_vs_pwms, REP_UINT32, _)
WV_PB_MESSAGE(MotorGearsDef, WV_ZELTO_M_MOTOR_GEARS_DEF)

#define WV_ZELTO_M_PWM_LITMITS(F) \
    F(1, limit_zone_pwm_max, BYTES, _) \
    F(2, homing_forward_pwm, BYTES, _) \
    F(3, all_time_pwm_max, BYTES, _)
WV_PB_MESSAGE(PwmLitmits, WV_ZELTO_M_PWM_LITMITS)

#define WV_ZELTO_M_HAND_DEFS_VARS(F) \
    F(1, finger_attr, MSG, FingerAttributesDef) \
    F(2, motor_gears, MSG, MotorGearsDef) \
    F(3, pwm_limits, MSG, PwmLitmits) \
    F(4, hand_type, ENUM, HandtypeDef) \
    F(5, battery_profile, MSG, BatProfile)
WV_PB_MESSAGE(HandDefsVars, WV_ZELTO_M_HAND_DEFS_VARS)

#define WV_ZELTO_M_FORCE_CONTROL(F) \
    F(1, force_level, ENUM, ForceLevel) \
    F(2, pwm_limit_force_small, REP_INT32, _) \
    F(3, pwm_limit_force_normal, REP_INT32, _) \
    F(4, pwm_limit_force_full, REP_INT32, _) \
    F(5, stall_current_force_small, REP_INT32, _) \
    F(6, stall_current_force_normal, REP_INT32, _) \
    F(7, stall_current_force_full, REP_INT32, _)
WV_PB_MESSAGE(ForceControl, WV_ZELTO_M_FORCE_CONTROL)

#define WV_ZELTO_M_PID_PARAM(F) \
    F(1, kp, FLOAT, _) \
    F(2, ki, FLOAT, _) \
    F(3, kd, FLOAT, _)
WV_PB_MESSAGE(PidParam, WV_ZELTO_M_PID_PARAM)

#define WV_ZELTO_M_SET_PID_CMD(F) \
    F(1, type, ENUM, PidType) \
    F(2, finger_id, ENUM, FingerId) \
    F(3, pid_param, MSG, PidParam)
WV_PB_MESSAGE(SetPidCmd, WV_ZELTO_M_SET_PID_CMD)

#define WV_ZELTO_M_MTR_FACTORY_OP_REQ(F) \
    F(1, operation_key, STRING, _) \
    F(2, set_sn, STRING, _) \
    F(3, set_bat_profile, MSG, BatProfile) \
    F(4, set_hand_defs_vars, MSG, HandDefsVars) \
    F(5, set_pid_param_perm, REP_MSG, SetPidCmd) \
    F(6, set_force_control_paras, MSG, ForceControl) \
    F(126, get_build_info, BOOL, _) \
    F(127, set_debug_level, UINT32, _)
WV_PB_MESSAGE(MtrFactoryOpReq, WV_ZELTO_M_MTR_FACTORY_OP_REQ)

#define WV_ZELTO_M_U_APP_TO_MTR(F) \
    F(1, ota_operation_request, MSG, OtaOpReq) \
    F(2, deprecated_device_info_request, MSG, DeprecatedDevinfoReq) \
    F(3, hand_info_req, MSG, GenericReq) \
    F(4, factory_req, MSG, MtrFactoryOpReq) \
    F(5, set_pid_param_temp, MSG, SetPidCmd)
WV_PB_MESSAGE(UAppToMtr, WV_ZELTO_M_U_APP_TO_MTR)

// ExtraInfo holds one oneof, `extra`: NextOffsetExpected (field 1, uint32) or FirmwareInfoErrcode
// (field 2, enum FwInfoErr). The table lists both alternatives over the one Oneof member.
struct ExtraInfo {
    // Field number of the uint32 alternative, and the only value of extra.field for which
    // next_offset_expected answers. It has to match the number the ExtraInfo descriptor gives that
    // alternative. If the two drifted apart, the accessor would look for a number the table never
    // uses and would always return std::nullopt. It sits apart from 2, so one field number can
    // never stand for both alternatives.
    static constexpr uint32_t kNextOffsetExpected = 1;
    // Field number of the enum alternative, checked by firmware_info_errcode in the same way.
    // FwInfoErr is the enum named for this alternative, but nothing in this struct holds the
    // stored value to FwInfoErr's list of 0 to 4. The number reaches callers as a plain int32_t.
    static constexpr uint32_t kFirmwareInfoErrcode = 2;
    // Holds at most one alternative at a time: field says which number is held, and bits carries
    // its value. Putting the other alternative in replaces the first, because there is only one
    // field and one bits. When field is neither 1 nor 2, for example 0, both accessors below
    // return std::nullopt. A caller therefore sees "no extra info" rather than a wrong value. The
    // braces value-initialize the member, so an ExtraInfo built with no arguments never starts
    // with unset storage.
    pb::Oneof extra{};
    // Static and returning a const reference, so the table belongs to the type, is reached without
    // an instance, and is shared unchanged by every caller. ExtraInfo is named as the MSG type of
    // MtrOtaResp field 3 and in WV_ZELTO_REGISTRY, in the same places as the messages the macro
    // builds. That leaves this declaration as the hand-written counterpart for the one message
    // that has no F-list.
    static const pb::MessageDesc& descriptor();
    // Defaulted, so equality is decided by comparing extra alone, using pb::Oneof's own equality.
    // The two static constants take no part in the comparison. Two values that hold different
    // alternatives compare equal or not according to pb::Oneof, not according to anything checked
    // here.
    bool operator==(const ExtraInfo&) const = default;
    // Reads the uint32 alternative without changing the object, returning the value only when
    // field 1 is the one held. For example, with extra.field equal to 1 and extra.bits equal to
    // 4096, this returns 4096. With extra.field equal to 2 it returns std::nullopt, even though
    // bits then holds an enum number. Callers must test the optional before use, because a held
    // value of 0 and "not held" would otherwise look alike.
    std::optional<uint32_t> next_offset_expected() const {
        // The guard has to come before the cast. bits carries the value of whichever alternative
        // is held, so reading it without checking field would hand back an enum number as if it
        // were an offset.
        if (extra.field != kNextOffsetExpected) return std::nullopt;
        // The cast keeps the low 32 bits of bits whenever bits is wider than 32 bits. A value
        // stored for field 1 therefore comes back exactly as long as it fits in uint32_t, which
        // the uint32 field kind guarantees for anything taken from the wire.
        return static_cast<uint32_t>(extra.bits);
    }
    // Reads the enum alternative, returning the number as int32_t rather than as FwInfoErr. The
    // value is passed on even when it lies outside FwInfoErr's list. For example, with extra.field
    // equal to 2 and extra.bits equal to 3, the result is 3, which FwInfoErr lists as FwCrc. With
    // bits equal to 9, the result is 9, which FwInfoErr does not list, so the caller has to handle
    // numbers it cannot name. With field equal to 1, the result is std::nullopt.
    std::optional<int32_t> firmware_info_errcode() const {
        // The same guard as in next_offset_expected, keyed to field 2. Without it, an offset such
        // as 4096 would come back as an error code.
        if (extra.field != kFirmwareInfoErrcode) return std::nullopt;
        // The cast to int32_t keeps the low 32 bits of bits when bits is wider. A negative enum
        // number put into bits in a wider form therefore keeps its sign after the cast, as long as
        // it fits in 32 bits.
        return static_cast<int32_t>(extra.bits);
    }
};

// Field 3 names ExtraInfo, the hand-written struct above, instead of a type built from an F-list.
// That is why ExtraInfo has to be complete before this list is expanded. Fields 1 and 2 take their
// numbers from OtaCmd and OtaStatus. OtaStatus's list runs from 0 to 14 and then jumps to 127, so
// the values 15 to 126 are not members.
#define WV_ZELTO_M_MTR_OTA_RESP(F) \
    F(1, cmd_code, ENUM, OtaCmd) \
    F(2, cmd_status, ENUM, OtaStatus) \
    F(3, cmd_extra_info, MSG, ExtraInfo)
// Reached through UMtrToApp field 1, ota_resp. A reader who wants an OTA offset follows UMtrToApp,
// then ota_resp, then cmd_extra_info, and then asks ExtraInfo's accessors which alternative, if
// any, is held. MtrOtaResp, ExtraInfo and UMtrToApp all appear in WV_ZELTO_REGISTRY, so a test
// that walks that list covers every step of this chain.
WV_PB_MESSAGE(MtrOtaResp, WV_ZELTO_M_MTR_OTA_RESP)

#define WV_ZELTO_M_SYS_LOG(F) \
    F(1, time_stamp, UINT32, _) \
    F(2, line_num, UINT32, _) \
    F(3, file_name, STRING, _) \
    F(4, message, STRING, _)
WV_PB_MESSAGE(SysLog, WV_ZELTO_M_SYS_LOG)

#define WV_ZELTO_M_LEGACY_BUILD_INFO(F) \
    F(1, build_date, STRING, _) \
    F(2, build_time, STRING, _) \
    F(3, build_project, STRING, _) \
    F(4, git_branch, STRING, _) \
    F(5, git_commit_hash, STRING, _) \
    F(6, build_tag, ENUM, BuildTag)
WV_PB_MESSAGE(LegacyBuildInfo, WV_ZELTO_M_LEGACY_BUILD_INFO)

#define WV_ZELTO_M_FINGER_FAULT(F) \
    F(1, finger_fault_status, REP_ENUM, FingerFaultA)
WV_PB_MESSAGE(FingerFault, WV_ZELTO_M_FINGER_FAULT)

#define WV_ZELTO_M_LEGACY_FINGER_FAULT(F) \
    F(1, finger_fault_status, REP_ENUM, FingerFaultB)
WV_PB_MESSAGE(LegacyFingerFault, WV_ZELTO_M_LEGACY_FINGER_FAULT)

#define WV_ZELTO_M_DEPRECATED_DEV_INFO_FEEDBACK(F) \
    F(1, build_info, MSG, LegacyBuildInfo) \
    F(2, fw_version, STRING, _) \
    F(3, bat_volt, FLOAT, _) \
    F(4, finger_fault, MSG, LegacyFingerFault) \
    F(5, hand_type, ENUM, HandType)
WV_PB_MESSAGE(DeprecatedDevInfoFeedback, WV_ZELTO_M_DEPRECATED_DEV_INFO_FEEDBACK)

#define WV_ZELTO_M_BUILD_INFO(F) \
    F(1, timestamp, UINT64, _) \
    F(2, project_name, STRING, _) \
    F(3, git_branch_name, STRING, _) \
    F(4, git_commit_hash, STRING, _) \
    F(5, is_debug, BOOL, _) \
    F(6, build_dirty, BOOL, _)
WV_PB_MESSAGE(BuildInfo, WV_ZELTO_M_BUILD_INFO)

#define WV_ZELTO_M_FACTORY_RESP(F) \
    F(1, set_sn, ENUM, FactoryOp) \
    F(2, set_bat_profile, ENUM, FactoryOp) \
    F(3, set_hand_defs_vars, ENUM, FactoryOp) \
    F(4, set_pid_param_perm, ENUM, FactoryOp) \
    F(5, set_force_control_paras, ENUM, FactoryOp) \
    F(126, build_info, MSG, BuildInfo) \
    F(127, change_debug_level, ENUM, FactoryOp)
WV_PB_MESSAGE(FactoryResp, WV_ZELTO_M_FACTORY_RESP)

#define WV_ZELTO_M_HAND_INFO_RESP(F) \
    F(1, board_sn, STRING, _) \
    F(2, fw_version, STRING, _) \
    F(3, bat_volt, FLOAT, _) \
    F(4, finger_fault, MSG, FingerFault) \
    F(5, hand_defs_vars, MSG, HandDefsVars) \
    F(6, force_control_paras, MSG, ForceControl)
WV_PB_MESSAGE(HandInfoResp, WV_ZELTO_M_HAND_INFO_RESP)

#define WV_ZELTO_M_U_MTR_TO_APP(F) \
    F(1, ota_resp, MSG, MtrOtaResp) \
    F(2, sys_log, MSG, SysLog) \
    F(3, device_info_feedback, MSG, DeprecatedDevInfoFeedback) \
    F(4, factory_resp, MSG, FactoryResp) \
    F(5, hand_info_resp, MSG, HandInfoResp)
WV_PB_MESSAGE(UMtrToApp, WV_ZELTO_M_U_MTR_TO_APP)

#define WV_ZELTO_M_IMU_CMD(F) \
    F(1, set_acc_sr, ENUM, AccSr) \
    F(2, set_gyro_sr, ENUM, GyroSr) \
    F(3, subscribe_data, ENUM, ImuSubscribe)
WV_PB_MESSAGE(ImuCmd, WV_ZELTO_M_IMU_CMD)

#define WV_ZELTO_M_RS485_CONFIG(F) \
    F(1, id, UINT32, _) \
    F(2, baudrate, UINT32, _)
WV_PB_MESSAGE(Rs485Config, WV_ZELTO_M_RS485_CONFIG)

#define WV_ZELTO_M_TOTAL_STILL_CURRENT_LIMIT(F) \
    F(1, limit_m_a, UINT32, _)
WV_PB_MESSAGE(TotalStillCurrentLimit, WV_ZELTO_M_TOTAL_STILL_CURRENT_LIMIT)

#define WV_ZELTO_M_ACC_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(2, sample_rate, ENUM, AccSr) \
    F(3, acc_raw, BYTES, _)
WV_PB_MESSAGE(AccData, WV_ZELTO_M_ACC_DATA)

#define WV_ZELTO_M_GYRO_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(2, sample_rate, ENUM, GyroSr) \
    F(3, gyro_raw, BYTES, _)
WV_PB_MESSAGE(GyroData, WV_ZELTO_M_GYRO_DATA)

#define WV_ZELTO_M_EULER_ANGLE(F) \
    F(1, seq_num, UINT32, _) \
    F(2, sample_rate, ENUM, GyroSr) \
    F(3, euler_raw, BYTES, _)
WV_PB_MESSAGE(EulerAngle, WV_ZELTO_M_EULER_ANGLE)

#define WV_ZELTO_M_IMU_DATA(F) \
    F(1, acc_data, MSG, AccData) \
    F(2, gyro_data, MSG, GyroData) \
    F(3, euler_angle, MSG, EulerAngle) \
    F(4, d6d, UINT32, _) \
    F(5, temperature, UINT32, _)
WV_PB_MESSAGE(ImuData, WV_ZELTO_M_IMU_DATA)

#define WV_ZELTO_M_LED_CMD(F) \
    F(1, set_mode, ENUM, LedMode) \
    F(2, set_color, ENUM, LedColor)
WV_PB_MESSAGE(LedCmd, WV_ZELTO_M_LED_CMD)

#define WV_ZELTO_M_MTR_CMD(F) \
    F(1, ctrl_mode, ENUM, CtrlMode) \
    F(2, expect_status, MSG, FingerStatus) \
    F(3, sample_rate, ENUM, Rate) \
    F(4, lock_fingers, BOOL, _)
WV_PB_MESSAGE(MtrCmd, WV_ZELTO_M_MTR_CMD)

#define WV_ZELTO_M_MTR_FEEDBACK(F) \
    F(1, current_finger_status, REP_MSG, FingerStatus) \
    F(2, seq_num, UINT32, _) \
    F(3, sample_rate, ENUM, Rate) \
    F(4, expected_finger_status, MSG, FingerStatus) \
    F(5, fingers_locked, BOOL, _)
WV_PB_MESSAGE(MtrFeedback, WV_ZELTO_M_MTR_FEEDBACK)

#define WV_ZELTO_M_BUTTON_EVENT(F) \
    F(1, press_status, ENUM, PressStatus) \
    F(2, timestamp, UINT32, _)
WV_PB_MESSAGE(ButtonEvent, WV_ZELTO_M_BUTTON_EVENT)

#define WV_ZELTO_M_BAT_VOLT_RESP(F) \
    F(1, bat_volt, FLOAT, _)
WV_PB_MESSAGE(BatVoltResp, WV_ZELTO_M_BAT_VOLT_RESP)

#define WV_ZELTO_M_HAND_TYPE_RESP(F) \
    F(1, hand_type, ENUM, HandtypeDef)
WV_PB_MESSAGE(HandTypeResp, WV_ZELTO_M_HAND_TYPE_RESP)

#define WV_ZELTO_M_MTR_MOVEMENT_RESP(F) \
    F(6, motor_movement, REP_ENUM, MotorState)
WV_PB_MESSAGE(MtrMovementResp, WV_ZELTO_M_MTR_MOVEMENT_RESP)

#define WV_ZELTO_M_U_MAIN_TO_MTR(F) \
    F(1, imu_cmd, MSG, ImuCmd) \
    F(2, mtr_cmd, MSG, MtrCmd) \
    F(3, led_cmd, MSG, LedCmd) \
    F(4, bat_volt_req, MSG, GenericReq) \
    F(5, go_hibernation, MSG, GenericReq) \
    F(6, hand_type_req, MSG, GenericReq) \
    F(7, button_req, MSG, GenericReq) \
    F(8, motor_movement_req, MSG, GenericReq) \
    F(9, finger_status_req, MSG, GenericReq) \
    F(10, rs485_cfg_req, MSG, GenericReq) \
    F(11, rs485_cfg, MSG, Rs485Config) \
    F(12, still_current_limit_req, MSG, GenericReq) \
    F(13, still_current_limit, MSG, TotalStillCurrentLimit)
WV_PB_MESSAGE(UMainToMtr, WV_ZELTO_M_U_MAIN_TO_MTR)

#define WV_ZELTO_M_U_MTR_TO_MAIN(F) \
    F(1, imu_data, MSG, ImuData) \
    F(2, motor_feedback, MSG, MtrFeedback) \
    F(3, button_event, MSG, ButtonEvent) \
    F(4, bat_volt_resp, MSG, BatVoltResp) \
    F(5, hand_type_resp, MSG, HandTypeResp) \
    F(8, movement_resp, MSG, MtrMovementResp) \
    F(10, rs485_cfg_resp, MSG, Rs485Config) \
    F(12, still_current_limit, MSG, TotalStillCurrentLimit)
WV_PB_MESSAGE(UMtrToMain, WV_ZELTO_M_U_MTR_TO_MAIN)

// ---- main board and application ------------------------------------------------------------

#define WV_ZELTO_E_EMG_SR(X) \
    X(0, Unused, nullptr) \
    X(1, EmgSr125, "EMG_SR_125") \
    X(2, EmgSr250, "EMG_SR_250") \
    X(3, EmgSr500, "EMG_SR_500") \
    X(4, EmgSr1000, "EMG_SR_1000") \
    X(5, EmgSr2000, "EMG_SR_2000") \
    X(6, EmgSr4000, "EMG_SR_4000") \
    X(127, EmgPowerDown, "EMG_POWER_DOWN")
WV_PB_ENUM(EmgSr, WV_ZELTO_E_EMG_SR)

#define WV_ZELTO_E_EMG_SUBSCRIBE(X) \
    X(0, Unused, "UNUSED") \
    X(1, EmgRaw, "EMG_RAW") \
    X(2, EmgRms, "EMG_RMS") \
    X(3, Stop, "STOP")
WV_PB_ENUM(EmgSubscribe, WV_ZELTO_E_EMG_SUBSCRIBE)

#define WV_ZELTO_E_EMG_DATA_TYPE(X) \
    X(0, Unused, "UNUSED") \
    X(1, Emg, "EMG") \
    X(2, Rms, "RMS")
WV_PB_ENUM(EmgDataType, WV_ZELTO_E_EMG_DATA_TYPE)

#define WV_ZELTO_E_VIB_CTRL(X) \
    X(0, Unused, "UNUSED") \
    X(1, Enable, "ENABLE") \
    X(2, Disable, "DISABLE")
WV_PB_ENUM(VibCtrl, WV_ZELTO_E_VIB_CTRL)

#define WV_ZELTO_E_MAIN_PLATFORM(X) \
    X(0, Unused, "MAIN_PLATFORM_UNUSED") \
    X(1, RpiL, "MAIN_PLATFORM_RPI_L") \
    X(2, C404L, "MAIN_PLATFORM_C404_L") \
    X(3, Stm32f405F, "MAIN_PLATFORM_STM32F405_F")
WV_PB_ENUM(MainPlatform, WV_ZELTO_E_MAIN_PLATFORM)

#define WV_ZELTO_E_ELECTRODE_MODE(X) \
    X(0, Unused, "UNUSED") \
    X(1, Single, "SINGLE") \
    X(2, Dual, "DUAL")
WV_PB_ENUM(ElectrodeMode, WV_ZELTO_E_ELECTRODE_MODE)

#define WV_ZELTO_M_MODE_CONFIG(F) \
    F(1, copy_msg_to_app, BOOL, _) \
    F(2, app_takeover_control, BOOL, _)
WV_PB_MESSAGE(ModeConfig, WV_ZELTO_M_MODE_CONFIG)

// Field numbers 1 and 2 are not defined.
#define WV_ZELTO_M_HAND_CONFIG(F) \
    F(3, gesture_to_locked, INT32, _) \
    F(4, locked_to_status_before, INT32, _)
WV_PB_MESSAGE(HandConfig, WV_ZELTO_M_HAND_CONFIG)

#define WV_ZELTO_M_VIBRATION_CONFIG(F) \
    F(1, ctrl, ENUM, VibCtrl) \
    F(2, low_strength_short, MSG, VibrationItem) \
    F(3, low_strength_long, MSG, VibrationItem) \
    F(4, high_strength_short, MSG, VibrationItem) \
    F(5, high_strength_long, MSG, VibrationItem)
WV_PB_MESSAGE(VibrationConfig, WV_ZELTO_M_VIBRATION_CONFIG)

#define WV_ZELTO_M_CLASSIFIER_PARAM_STD(F) \
    F(1, trigger_threshold, FLOAT, _) \
    F(2, pulse_time, FLOAT, _) \
    F(3, normalize_threshold, FLOAT, _) \
    F(4, confirm_time, FLOAT, _)
WV_PB_MESSAGE(ClassifierParamStd, WV_ZELTO_M_CLASSIFIER_PARAM_STD)

#define WV_ZELTO_M_TRIGGER_ARRAY_STD(F) \
    F(1, num, UINT32, _) \
    F(2, array, BYTES, _)
WV_PB_MESSAGE(TriggerArrayStd, WV_ZELTO_M_TRIGGER_ARRAY_STD)

#define WV_ZELTO_M_GRIP(F) \
    F(1, start_position, BYTES, _) \
    F(2, speed_direction, BYTES, _) \
    F(3, forward_priority, BYTES, _) \
    F(4, end_position, BYTES, _) \
    F(5, backward_priority, BYTES, _)
WV_PB_MESSAGE(Grip, WV_ZELTO_M_GRIP)

#define WV_ZELTO_M_GRIP_CONFIG_STD(F) \
    F(1, index, UINT32, _) \
    F(2, grip, MSG, Grip) \
    F(3, led_color, ENUM, LedColor)
WV_PB_MESSAGE(GripConfigStd, WV_ZELTO_M_GRIP_CONFIG_STD)

#define WV_ZELTO_M_FILTER_CONFIG_STD(F) \
    F(1, bp_low, FLOAT, _) \
    F(2, bp_high, FLOAT, _) \
    F(3, notch_freq, FLOAT, _)
WV_PB_MESSAGE(FilterConfigStd, WV_ZELTO_M_FILTER_CONFIG_STD)

#define WV_ZELTO_M_LR_PARAM_STD(F) \
    F(1, class_1_intercept, FLOAT, _) \
    F(2, class_1_coef_ch1, FLOAT, _) \
    F(3, class_1_coef_ch2, FLOAT, _) \
    F(4, class_2_intercept, FLOAT, _) \
    F(5, class_2_coef_ch1, FLOAT, _) \
    F(6, class_2_coef_ch2, FLOAT, _) \
    F(7, class_3_intercept, FLOAT, _) \
    F(8, class_3_coef_ch1, FLOAT, _) \
    F(9, class_3_coef_ch2, FLOAT, _) \
    F(10, class_4_intercept, FLOAT, _) \
    F(11, class_4_coef_ch1, FLOAT, _) \
    F(12, class_4_coef_ch2, FLOAT, _)
WV_PB_MESSAGE(LrParamStd, WV_ZELTO_M_LR_PARAM_STD)

#define WV_ZELTO_M_TRAINING_PARAM_STD(F) \
    F(1, classifier_param, MSG, ClassifierParamStd) \
    F(2, trigger_array, MSG, TriggerArrayStd) \
    F(3, grip_config, MSG, GripConfigStd) \
    F(4, electrode_mode, ENUM, ElectrodeMode) \
    F(5, filter_config, MSG, FilterConfigStd) \
    F(6, lr_param, MSG, LrParamStd)
WV_PB_MESSAGE(TrainingParamStd, WV_ZELTO_M_TRAINING_PARAM_STD)

#define WV_ZELTO_M_MAIN_FACTORY_OP_REQ(F) \
    F(1, operation_key, STRING, _) \
    F(2, mac_address, BYTES, _) \
    F(3, board_sn, STRING, _) \
    F(4, burn_in_test, BOOL, _) \
    F(5, req_build_info, BOOL, _)
WV_PB_MESSAGE(MainFactoryOpReq, WV_ZELTO_M_MAIN_FACTORY_OP_REQ)

#define WV_ZELTO_M_EMG_CMD(F) \
    F(1, channels, UINT32, _) \
    F(2, sample_rate, ENUM, EmgSr) \
    F(3, subscribe_data, ENUM, EmgSubscribe)
WV_PB_MESSAGE(EmgCmd, WV_ZELTO_M_EMG_CMD)

#define WV_ZELTO_M_VIBRATION_DEBUG_REQ(F) \
    F(1, ctrl, ENUM, VibCtrl) \
    F(2, motor_cfg0, REP_MSG, VibrationItem) \
    F(3, motor_cfg1, REP_MSG, VibrationItem)
WV_PB_MESSAGE(VibrationDebugReq, WV_ZELTO_M_VIBRATION_DEBUG_REQ)

#define WV_ZELTO_M_CHANNEL_DATA(F) \
    F(1, data, BYTES, _)
WV_PB_MESSAGE(ChannelData, WV_ZELTO_M_CHANNEL_DATA)

#define WV_ZELTO_M_EMG_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(2, sample_rate, ENUM, EmgSr) \
    F(3, data_type, ENUM, EmgDataType) \
    F(4, channels, UINT32, _) \
    F(5, channel_data, REP_MSG, ChannelData)
WV_PB_MESSAGE(EmgData, WV_ZELTO_M_EMG_DATA)

#define WV_ZELTO_M_MAIN_STATUS(F) \
    F(1, mode_config_resp, MSG, ModeConfig)
WV_PB_MESSAGE(MainStatus, WV_ZELTO_M_MAIN_STATUS)

#define WV_ZELTO_M_MAIN_FACTORY_RESP(F) \
    F(1, sn_write, ENUM, FactoryOp) \
    F(2, mac_write, ENUM, FactoryOp) \
    F(3, burn_in_test, ENUM, FactoryOp) \
    F(4, build_info, MSG, BuildInfo)
WV_PB_MESSAGE(MainFactoryResp, WV_ZELTO_M_MAIN_FACTORY_RESP)

#define WV_ZELTO_M_MAIN_INFO_RESP(F) \
    F(1, device_name, STRING, _) \
    F(2, board_sn, STRING, _) \
    F(3, mac, STRING, _) \
    F(4, firmware_version, STRING, _) \
    F(5, platform, ENUM, MainPlatform)
WV_PB_MESSAGE(MainInfoResp, WV_ZELTO_M_MAIN_INFO_RESP)

#define WV_ZELTO_M_U_APP_TO_MAIN_STD(F) \
    F(1, dev_info_req, MSG, GenericReq) \
    F(2, mainboard_status, MSG, GenericReq) \
    F(3, training_param_req, MSG, GenericReq) \
    F(4, training_param_write, MSG, TrainingParamStd) \
    F(5, imu_config, MSG, ImuCmd) \
    F(6, emg_config, MSG, EmgCmd) \
    F(7, mode_config, MSG, ModeConfig) \
    F(8, factory_req, MSG, MainFactoryOpReq) \
    F(9, hand_config_req, MSG, GenericReq) \
    F(10, hand_config, MSG, HandConfig) \
    F(11, message_id, UINT32, _) \
    F(12, vibration_config_req, MSG, GenericReq) \
    F(13, vibration_config, MSG, VibrationConfig) \
    F(14, vibration_debug_req, MSG, VibrationDebugReq)
WV_PB_MESSAGE(UAppToMainStd, WV_ZELTO_M_U_APP_TO_MAIN_STD)

// Declared with hand_config (9) before message_id (7): the texts follow the declaration, the
// encoder writes by field number. Field 8 is not defined.
#define WV_ZELTO_M_U_MAIN_TO_APP_STD(F) \
    F(1, factory_resp, MSG, MainFactoryResp) \
    F(2, emg_data, MSG, EmgData) \
    F(3, imu_data, MSG, ImuData) \
    F(4, training_param_resp, MSG, TrainingParamStd) \
    F(5, mainboard_status, MSG, MainStatus) \
    F(6, mainboard_info, MSG, MainInfoResp) \
    F(9, hand_config, MSG, HandConfig) \
    F(7, message_id, UINT32, _) \
    F(10, vibration_config, MSG, VibrationConfig)
WV_PB_MESSAGE(UMainToAppStd, WV_ZELTO_M_U_MAIN_TO_APP_STD)

// ---- the second app/main-board pair: no wire form, texts only -------------------------------
// Nothing reads or writes these messages; their field numbers only order the tables.

#define WV_ZELTO_E_GESTURE_CMD(X) \
    X(0, Unused, "UNUSED") \
    X(1, Gesture, "GESTURE") \
    X(2, Stop, "STOP")
WV_PB_ENUM(GestureCmd, WV_ZELTO_E_GESTURE_CMD)

#define WV_ZELTO_E_MODEL_COMMAND(X) \
    X(0, AddModel, "ADD_MODEL") \
    X(1, DeleteModel, "DELETE_MODEL") \
    X(2, GetModels, "GET_MODELS") \
    X(3, SetDefaultModel, "SET_DEFAULT_MODEL") \
    X(4, GetModelParams, "GET_MODEL_PARAMS") \
    X(5, SetModelParams, "SET_MODEL_PARAMS")
WV_PB_ENUM(ModelCommand, WV_ZELTO_E_MODEL_COMMAND)

#define WV_ZELTO_E_CONFIG_RESP(X) \
    X(0, Success, nullptr) \
    X(1, Error, "ERROR")
WV_PB_ENUM(ConfigResp, WV_ZELTO_E_CONFIG_RESP)

#define WV_ZELTO_E_MOTOR_CONTROL_STATE(X) \
    X(0, Unused, "UNUSED") \
    X(1, Running, "RUNNING") \
    X(2, Locked, "LOCKED") \
    X(3, SwitchingGesture, "SWITCHING_GESTURE")
WV_PB_ENUM(MotorControlState, WV_ZELTO_E_MOTOR_CONTROL_STATE)

#define WV_ZELTO_E_OTA_RESET_TYPE(X) \
    X(0, Unused, "UNUSED") \
    X(1, Link, "LINK") \
    X(2, Device, "DEVICE")
WV_PB_ENUM(OtaResetType, WV_ZELTO_E_OTA_RESET_TYPE)

// Only 0 is a member, and it has no JSON name: every other value fails the JSON text.
#define WV_ZELTO_E_TRANSFER_ERR(X) \
    X(0, ErrorUnknown, nullptr)
WV_PB_ENUM(TransferErr, WV_ZELTO_E_TRANSFER_ERR)

#define WV_ZELTO_M_GESTURE_CONFIG(F) \
    F(1, cmd, ENUM, GestureCmd)
WV_PB_TEXT_MESSAGE(GestureConfig, WV_ZELTO_M_GESTURE_CONFIG)

#define WV_ZELTO_M_DATA_INFO(F) \
    F(1, size, INT32, _) \
    F(2, md5, STRING, _) \
    F(3, info, STRING, _)
WV_PB_TEXT_MESSAGE(DataInfo, WV_ZELTO_M_DATA_INFO)

#define WV_ZELTO_M_DATA(F) \
    F(1, offset, INT32, _) \
    F(2, data, BYTES, _)
WV_PB_TEXT_MESSAGE(Data, WV_ZELTO_M_DATA)

#define WV_ZELTO_M_DATA_TRANSFER(F) \
    F(1, info, MSG, DataInfo) \
    F(2, data, MSG, Data)
WV_PB_TEXT_MESSAGE(DataTransfer, WV_ZELTO_M_DATA_TRANSFER)

#define WV_ZELTO_M_MODEL_PARAM(F) \
    F(1, classify_to_gesture, INT32, _) \
    F(2, gesture_to_classify, INT32, _) \
    F(3, gesture_to_locked, INT32, _) \
    F(4, locked_to_status_before, INT32, _) \
    F(5, intuitive_run_n_times, INT32, _) \
    F(6, intuitive_result_queue_size, INT32, _) \
    F(7, intuitive_result_threshold, INT32, _) \
    F(8, intuitive_max_speed, INT32, _) \
    F(9, intuitive_quantize_threshold, FLOAT, _) \
    F(10, intuitive_poll_period_ms, INT32, _) \
    F(11, gesture_poll_period_ms, INT32, _)
WV_PB_TEXT_MESSAGE(ModelParam, WV_ZELTO_M_MODEL_PARAM)

#define WV_ZELTO_M_MODEL_CONFIG(F) \
    F(1, model_command, ENUM, ModelCommand) \
    F(2, model_id, STRING, _) \
    F(3, model_transfer, MSG, DataTransfer) \
    F(4, model_param, MSG, ModelParam) \
    F(5, model_description, STRING, _)
WV_PB_TEXT_MESSAGE(ModelConfig, WV_ZELTO_M_MODEL_CONFIG)

#define WV_ZELTO_M_OTA_RESET_MAIN(F) \
    F(1, type, ENUM, OtaResetType) \
    F(2, delay_ms, UINT32, _)
WV_PB_TEXT_MESSAGE(OtaResetMain, WV_ZELTO_M_OTA_RESET_MAIN)

#define WV_ZELTO_M_GESTURE(F) \
    F(1, gesture, REP_INT32, _)
WV_PB_TEXT_MESSAGE(Gesture, WV_ZELTO_M_GESTURE)

#define WV_ZELTO_M_GESTURE_CONFIG_RESP(F) \
    F(1, gestures, REP_MSG, Gesture) \
    F(2, motor_control_state, ENUM, MotorControlState)
WV_PB_TEXT_MESSAGE(GestureConfigResp, WV_ZELTO_M_GESTURE_CONFIG_RESP)

#define WV_ZELTO_M_MODEL_INFO(F) \
    F(1, id, STRING, _) \
    F(2, description, STRING, _)
WV_PB_TEXT_MESSAGE(ModelInfo, WV_ZELTO_M_MODEL_INFO)

#define WV_ZELTO_M_TRANSFER_RESP(F) \
    F(1, transfer_completed, BOOL, _) \
    F(2, expected_offset, INT32, _) \
    F(3, error_code, ENUM, TransferErr)
WV_PB_TEXT_MESSAGE(TransferResp, WV_ZELTO_M_TRANSFER_RESP)

#define WV_ZELTO_M_DATA_TRANSFER_RESP(F) \
    F(1, info_resp, ENUM, ConfigResp) \
    F(2, transfer_resp, MSG, TransferResp)
WV_PB_TEXT_MESSAGE(DataTransferResp, WV_ZELTO_M_DATA_TRANSFER_RESP)

#define WV_ZELTO_M_MODEL_CONFIG_RESP(F) \
    F(1, model_command, ENUM, ModelCommand) \
    F(2, config_resp, ENUM, ConfigResp) \
    F(3, model_info, REP_MSG, ModelInfo) \
    F(4, model_transfer_resp, MSG, DataTransferResp) \
    F(5, model_param, MSG, ModelParam)
WV_PB_TEXT_MESSAGE(ModelConfigResp, WV_ZELTO_M_MODEL_CONFIG_RESP)

#define WV_ZELTO_M_U_APP_TO_MAIN_PREM(F) \
    F(1, dev_info_req, MSG, GenericReq) \
    F(2, factory_req, MSG, MainFactoryOpReq) \
    F(3, mainboard_status, MSG, GenericReq) \
    F(4, mode_config, MSG, ModeConfig) \
    F(5, imu_config, MSG, ImuCmd) \
    F(6, emg_config, MSG, EmgCmd) \
    F(7, gesture_config, MSG, GestureConfig) \
    F(8, model_config, MSG, ModelConfig) \
    F(9, pi_ota, MSG, DataTransfer) \
    F(10, message_id, UINT32, _) \
    F(11, ota_reset_main, MSG, OtaResetMain)
WV_PB_TEXT_MESSAGE(UAppToMainPrem, WV_ZELTO_M_U_APP_TO_MAIN_PREM)

#define WV_ZELTO_M_U_MAIN_TO_APP_PREM(F) \
    F(1, mainboard_info, MSG, MainInfoResp) \
    F(2, factory_resp, MSG, MainFactoryResp) \
    F(3, mainboard_status, MSG, MainStatus) \
    F(4, imu_data, MSG, ImuData) \
    F(5, emg_data, MSG, EmgData) \
    F(6, gesture_cfg_resp, MSG, GestureConfigResp) \
    F(7, model_cfg_resp, MSG, ModelConfigResp) \
    F(8, pi_ota_resp, MSG, DataTransferResp) \
    F(9, message_id, UINT32, _)
WV_PB_TEXT_MESSAGE(UMainToAppPrem, WV_ZELTO_M_U_MAIN_TO_APP_PREM)

// Every message of the set that has a wire form, for tests that walk all of them.
#define WV_ZELTO_REGISTRY(X) X(FingerStatus) X(VibrationItem) X(GenericReq) X(FirmwareData) X(FirmwareInfo) X(OtaOpReq) X(DeprecatedDevinfoReq) X(BatProfile) X(FingerAttributesDef) X(MotorGearsDef) X(PwmLitmits) X(HandDefsVars) X(ForceControl) X(PidParam) X(SetPidCmd) X(MtrFactoryOpReq) X(UAppToMtr) X(MtrOtaResp) X(SysLog) X(LegacyBuildInfo) X(FingerFault) X(LegacyFingerFault) X(DeprecatedDevInfoFeedback) X(BuildInfo) X(FactoryResp) X(HandInfoResp) X(UMtrToApp) X(ImuCmd) X(Rs485Config) X(TotalStillCurrentLimit) X(AccData) X(GyroData) X(EulerAngle) X(ImuData) X(LedCmd) X(MtrCmd) X(MtrFeedback) X(ButtonEvent) X(BatVoltResp) X(HandTypeResp) X(MtrMovementResp) X(UMainToMtr) X(UMtrToMain) X(ExtraInfo) X(ModeConfig) X(HandConfig) X(VibrationConfig) X(ClassifierParamStd) X(TriggerArrayStd) X(Grip) X(GripConfigStd) X(FilterConfigStd) X(LrParamStd) X(TrainingParamStd) X(MainFactoryOpReq) X(EmgCmd) X(VibrationDebugReq) X(ChannelData) X(EmgData) X(MainStatus) X(MainFactoryResp) X(MainInfoResp) X(UAppToMainStd) X(UMainToAppStd)
// The messages without a wire form.
#define WV_ZELTO_TEXT_ONLY(X) X(GestureConfig) X(DataInfo) X(Data) X(DataTransfer) X(ModelParam) X(ModelConfig) X(OtaResetMain) X(Gesture) X(GestureConfigResp) X(ModelInfo) X(TransferResp) X(DataTransferResp) X(ModelConfigResp) X(UAppToMainPrem) X(UMainToAppPrem)
}  // namespace wv::zelto_proto
