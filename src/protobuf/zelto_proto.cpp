/*
 * Builds the runtime descriptors for the message types declared in zelto_proto.hpp, so the generic
 * pb encoder, decoder and printers can walk them. Almost every type gets its descriptor from one
 * WV_PB_DESCRIBE line, which takes the field list from the matching header macro. ExtraInfo is
 * written out by hand because both of its fields share a single storage member as a oneof.
 * Descriptor order in this file does not affect the wire format; the field numbers come from the
 * header lists.
 */
#include "protobuf/zelto_proto.hpp"

namespace wv::zelto_proto {

// Each line takes the C++ type, the message name as a string, and the WV_ZELTO_M_* field-list
// macro for that type.
WV_PB_DESCRIBE(FingerStatus, "FingerStatus", WV_ZELTO_M_FINGER_STATUS)
WV_PB_DESCRIBE(VibrationItem, "VibrationItem", WV_ZELTO_M_VIBRATION_ITEM)
WV_PB_DESCRIBE(GenericReq, "GenericReq", WV_ZELTO_M_GENERIC_REQ)
WV_PB_DESCRIBE(FirmwareData, "FirmwareData", WV_ZELTO_M_FIRMWARE_DATA)
WV_PB_DESCRIBE(FirmwareInfo, "FirmwareInfo", WV_ZELTO_M_FIRMWARE_INFO)
WV_PB_DESCRIBE(OtaOpReq, "OtaOpReq", WV_ZELTO_M_OTA_OP_REQ)
WV_PB_DESCRIBE(DeprecatedDevinfoReq, "DeprecatedDevinfoReq", WV_ZELTO_M_DEPRECATED_DEVINFO_REQ)
WV_PB_DESCRIBE(BatProfile, "BatProfile", WV_ZELTO_M_BAT_PROFILE)
WV_PB_DESCRIBE(FingerAttributesDef, "FingerAttributesDef", WV_ZELTO_M_FINGER_ATTRIBUTES_DEF)
WV_PB_DESCRIBE(MotorGearsDef, "MotorGearsDef", WV_ZELTO_M_MOTOR_GEARS_DEF)
WV_PB_DESCRIBE(PwmLitmits, "PwmLitmits", WV_ZELTO_M_PWM_LITMITS)
WV_PB_DESCRIBE(HandDefsVars, "HandDefsVars", WV_ZELTO_M_HAND_DEFS_VARS)
WV_PB_DESCRIBE(ForceControl, "ForceControl", WV_ZELTO_M_FORCE_CONTROL)
WV_PB_DESCRIBE(PidParam, "PidParam", WV_ZELTO_M_PID_PARAM)
WV_PB_DESCRIBE(SetPidCmd, "SetPidCmd", WV_ZELTO_M_SET_PID_CMD)
WV_PB_DESCRIBE(MtrFactoryOpReq, "MtrFactoryOpReq", WV_ZELTO_M_MTR_FACTORY_OP_REQ)
WV_PB_DESCRIBE(UAppToMtr, "UAppToMtr", WV_ZELTO_M_U_APP_TO_MTR)
namespace {
// Both ExtraInfo field entries point at this one object, and that shared pointer is what groups
// them into the oneof named "extra". Internal linkage keeps the object private to this file.
// Because it is constexpr, it exists before any descriptor() call.
constexpr pb::OneofDesc kExtraOneof{"extra"};
}  // namespace

// The field table and descriptor are function-local statics, so they are built on the first call
// (C++ guarantees thread-safe static initialization) and the same reference is handed back on
// every later call.
const pb::MessageDesc& ExtraInfo::descriptor() {
    using Self = ExtraInfo;
    // Each entry gives the field number, the debug name, the kind, the enum descriptor (only for
    // the Enum field), a null slot, the member offset, the oneof and the JSON name. Both entries
    // use offsetof(Self, extra), so field 1 (a uint32 next offset) and field 2 (a FwInfoErr code)
    // live in the same member and only one can hold a value. For example, decoding field 2 stores
    // the enum alternative in extra.
    static const pb::FieldDesc fields[] = {
        {1, "NextOffsetExpected", pb::Kind::Uint32, nullptr, nullptr,
         static_cast<uint32_t>(offsetof(Self, extra)), &kExtraOneof, "nextOffsetExpected"},
        {2, "FirmwareInfoErrcode", pb::Kind::Enum, &pb::enum_desc_of<FwInfoErr>(), nullptr,
         static_cast<uint32_t>(offsetof(Self, extra)), &kExtraOneof, "firmwareInfoErrcode"},
    };
    // After the name and field table come five helpers instantiated for ExtraInfo:
    // opt_emplace/opt_get for an optional instance and vec_push/vec_size/vec_at for a repeated
    // one. The generic code uses these whenever ExtraInfo is nested in another message.
    static const pb::MessageDesc desc{"ExtraInfo", fields, &pb::ops::opt_emplace<Self>, &pb::ops::opt_get<Self>,
                                      &pb::ops::vec_push<Self>, &pb::ops::vec_size<Self>, &pb::ops::vec_at<Self>};
    // The returned reference points at a static, so callers may keep it for the whole run of the
    // program.
    return desc;
}

// The rest of the file follows the WV_PB_DESCRIBE pattern. Two pairs of distinct C++ types are
// registered under the same message name: LegacyBuildInfo and BuildInfo both as "BuildInfo", and
// LegacyFingerFault and FingerFault both as "FingerFault". So the name string alone does not tell
// which type a descriptor belongs to.
WV_PB_DESCRIBE(MtrOtaResp, "MtrOtaResp", WV_ZELTO_M_MTR_OTA_RESP)
WV_PB_DESCRIBE(SysLog, "SysLog", WV_ZELTO_M_SYS_LOG)
WV_PB_DESCRIBE(LegacyBuildInfo, "BuildInfo", WV_ZELTO_M_LEGACY_BUILD_INFO)
WV_PB_DESCRIBE(FingerFault, "FingerFault", WV_ZELTO_M_FINGER_FAULT)
WV_PB_DESCRIBE(LegacyFingerFault, "FingerFault", WV_ZELTO_M_LEGACY_FINGER_FAULT)
WV_PB_DESCRIBE(DeprecatedDevInfoFeedback, "DeprecatedDevInfoFeedback", WV_ZELTO_M_DEPRECATED_DEV_INFO_FEEDBACK)
WV_PB_DESCRIBE(BuildInfo, "BuildInfo", WV_ZELTO_M_BUILD_INFO)
WV_PB_DESCRIBE(FactoryResp, "FactoryResp", WV_ZELTO_M_FACTORY_RESP)
WV_PB_DESCRIBE(HandInfoResp, "HandInfoResp", WV_ZELTO_M_HAND_INFO_RESP)
WV_PB_DESCRIBE(UMtrToApp, "UMtrToApp", WV_ZELTO_M_U_MTR_TO_APP)
WV_PB_DESCRIBE(ImuCmd, "ImuCmd", WV_ZELTO_M_IMU_CMD)
WV_PB_DESCRIBE(Rs485Config, "Rs485Config", WV_ZELTO_M_RS485_CONFIG)
WV_PB_DESCRIBE(TotalStillCurrentLimit, "TotalStillCurrentLimit", WV_ZELTO_M_TOTAL_STILL_CURRENT_LIMIT)
WV_PB_DESCRIBE(AccData, "AccData", WV_ZELTO_M_ACC_DATA)
WV_PB_DESCRIBE(GyroData, "GyroData", WV_ZELTO_M_GYRO_DATA)
WV_PB_DESCRIBE(EulerAngle, "EulerAngle", WV_ZELTO_M_EULER_ANGLE)
WV_PB_DESCRIBE(ImuData, "ImuData", WV_ZELTO_M_IMU_DATA)
WV_PB_DESCRIBE(LedCmd, "LedCmd", WV_ZELTO_M_LED_CMD)
WV_PB_DESCRIBE(MtrCmd, "MtrCmd", WV_ZELTO_M_MTR_CMD)
WV_PB_DESCRIBE(MtrFeedback, "MtrFeedback", WV_ZELTO_M_MTR_FEEDBACK)
WV_PB_DESCRIBE(ButtonEvent, "ButtonEvent", WV_ZELTO_M_BUTTON_EVENT)
WV_PB_DESCRIBE(BatVoltResp, "BatVoltResp", WV_ZELTO_M_BAT_VOLT_RESP)
WV_PB_DESCRIBE(HandTypeResp, "HandTypeResp", WV_ZELTO_M_HAND_TYPE_RESP)
WV_PB_DESCRIBE(MtrMovementResp, "MtrMovementResp", WV_ZELTO_M_MTR_MOVEMENT_RESP)
WV_PB_DESCRIBE(UMainToMtr, "UMainToMtr", WV_ZELTO_M_U_MAIN_TO_MTR)
WV_PB_DESCRIBE(UMtrToMain, "UMtrToMain", WV_ZELTO_M_U_MTR_TO_MAIN)

WV_PB_DESCRIBE(ModeConfig, "ModeConfig", WV_ZELTO_M_MODE_CONFIG)
WV_PB_DESCRIBE(HandConfig, "HandConfig", WV_ZELTO_M_HAND_CONFIG)
WV_PB_DESCRIBE(VibrationConfig, "VibrationConfig", WV_ZELTO_M_VIBRATION_CONFIG)
WV_PB_DESCRIBE(ClassifierParamStd, "ClassifierParamStd", WV_ZELTO_M_CLASSIFIER_PARAM_STD)
WV_PB_DESCRIBE(TriggerArrayStd, "TriggerArrayStd", WV_ZELTO_M_TRIGGER_ARRAY_STD)
WV_PB_DESCRIBE(Grip, "Grip", WV_ZELTO_M_GRIP)
WV_PB_DESCRIBE(GripConfigStd, "GripConfigStd", WV_ZELTO_M_GRIP_CONFIG_STD)
WV_PB_DESCRIBE(FilterConfigStd, "FilterConfigStd", WV_ZELTO_M_FILTER_CONFIG_STD)
WV_PB_DESCRIBE(LrParamStd, "LrParamStd", WV_ZELTO_M_LR_PARAM_STD)
WV_PB_DESCRIBE(TrainingParamStd, "TrainingParamStd", WV_ZELTO_M_TRAINING_PARAM_STD)
WV_PB_DESCRIBE(MainFactoryOpReq, "MainFactoryOpReq", WV_ZELTO_M_MAIN_FACTORY_OP_REQ)
WV_PB_DESCRIBE(EmgCmd, "EmgCmd", WV_ZELTO_M_EMG_CMD)
WV_PB_DESCRIBE(VibrationDebugReq, "VibrationDebugReq", WV_ZELTO_M_VIBRATION_DEBUG_REQ)
WV_PB_DESCRIBE(ChannelData, "ChannelData", WV_ZELTO_M_CHANNEL_DATA)
WV_PB_DESCRIBE(EmgData, "EmgData", WV_ZELTO_M_EMG_DATA)
WV_PB_DESCRIBE(MainStatus, "MainStatus", WV_ZELTO_M_MAIN_STATUS)
WV_PB_DESCRIBE(MainFactoryResp, "MainFactoryResp", WV_ZELTO_M_MAIN_FACTORY_RESP)
WV_PB_DESCRIBE(MainInfoResp, "MainInfoResp", WV_ZELTO_M_MAIN_INFO_RESP)
WV_PB_DESCRIBE(UAppToMainStd, "UAppToMainStd", WV_ZELTO_M_U_APP_TO_MAIN_STD)
WV_PB_DESCRIBE(UMainToAppStd, "UMainToAppStd", WV_ZELTO_M_U_MAIN_TO_APP_STD)
WV_PB_DESCRIBE(GestureConfig, "GestureConfig", WV_ZELTO_M_GESTURE_CONFIG)
WV_PB_DESCRIBE(DataInfo, "DataInfo", WV_ZELTO_M_DATA_INFO)
WV_PB_DESCRIBE(Data, "Data", WV_ZELTO_M_DATA)
WV_PB_DESCRIBE(DataTransfer, "DataTransfer", WV_ZELTO_M_DATA_TRANSFER)
WV_PB_DESCRIBE(ModelParam, "ModelParam", WV_ZELTO_M_MODEL_PARAM)
WV_PB_DESCRIBE(ModelConfig, "ModelConfig", WV_ZELTO_M_MODEL_CONFIG)
WV_PB_DESCRIBE(OtaResetMain, "OtaResetMain", WV_ZELTO_M_OTA_RESET_MAIN)
WV_PB_DESCRIBE(Gesture, "Gesture", WV_ZELTO_M_GESTURE)
WV_PB_DESCRIBE(GestureConfigResp, "GestureConfigResp", WV_ZELTO_M_GESTURE_CONFIG_RESP)
WV_PB_DESCRIBE(ModelInfo, "ModelInfo", WV_ZELTO_M_MODEL_INFO)
WV_PB_DESCRIBE(TransferResp, "TransferResp", WV_ZELTO_M_TRANSFER_RESP)
WV_PB_DESCRIBE(DataTransferResp, "DataTransferResp", WV_ZELTO_M_DATA_TRANSFER_RESP)
WV_PB_DESCRIBE(ModelConfigResp, "ModelConfigResp", WV_ZELTO_M_MODEL_CONFIG_RESP)
WV_PB_DESCRIBE(UAppToMainPrem, "UAppToMainPrem", WV_ZELTO_M_U_APP_TO_MAIN_PREM)
WV_PB_DESCRIBE(UMainToAppPrem, "UMainToAppPrem", WV_ZELTO_M_U_MAIN_TO_APP_PREM)

}  // namespace wv::zelto_proto
