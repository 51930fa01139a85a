/*
 * Each enumeration and message here is written as an X-macro list and handed to WV_PB_ENUM or
 * WV_PB_MESSAGE, so one list drives the C++ type and its descriptor together. Enum entries give
 * the wire value, the C++ enumerator and the JSON name; message entries give the field number, the
 * member name, the field kind and, for ENUM/MSG/REP_* kinds, the referenced type (or _ when none).
 * Every message names only enums and messages defined earlier in the file, so a new nested type
 * must go above its first user. Top-level traffic goes through three request/reply pairs:
 * AppDongle/DongleApp, AppSensor/SensorApp and AppToControlBox/ControlBoxToApp. Field numbers and
 * enum values are the protobuf wire identifiers, so gaps such as MsgCmd skipping 5 or AppSensor
 * jumping from 5 to 10 must be kept, and existing numbers must not be reused or renumbered.
 */
#pragma once
// The sensor kit's message set: enumerations and messages as descriptor tables over plain
// structs. Decode with pb::decode<SensorApp>(payload), encode requests with pb::encode_to_vec,
// render with pb::serialize (JSON) and fmt (debug text).
#include "protobuf/pb/pb.hpp"

namespace wv::qab_proto {

// ---- enumerations: value, debug name, JSON name --------------------------------------

#define WV_QAB_E_DONGLE_MSG_TYPE(X) \
    X(0, None, "NONE") \
    X(1, ConfigSet, "CONFIG_SET") \
    X(2, ConfigGet, "CONFIG_GET") \
    X(3, PairSet, "PAIR_SET") \
    X(4, PairGet, "PAIR_GET") \
    X(5, PairStat, "PAIR_STAT")
// The enum name is followed by its list macro, which WV_PB_ENUM expands once per entry. For
// example, X(3, PairSet, "PAIR_SET") pairs wire value 3 with the enumerator PairSet and the JSON
// text PAIR_SET. Values must stay unique within one list. Value 0 is listed first in every enum
// here, as the protobuf default. DongleMsgType is carried in the msg_type field of AppDongle.
WV_PB_ENUM(DongleMsgType, WV_QAB_E_DONGLE_MSG_TYPE)

#define WV_QAB_E_DONGLE_ERR(X) \
    X(0, ErrNone, "ERR_NONE") \
    X(1, Success, "SUCCESS") \
    X(2, InvalidParam, "INVALID_PARAM") \
    X(3, NvsWriteFailed, "NVS_WRITE_FAILED")
WV_PB_ENUM(DongleErr, WV_QAB_E_DONGLE_ERR)

#define WV_QAB_E_PAIRING_STATUS(X) \
    X(0, None, "NONE") \
    X(1, Idle, "IDLE") \
    X(2, Scanning, "SCANNING") \
    X(3, Connected, "CONNECTED") \
    X(4, Paired, "PAIRED") \
    X(5, PairRefused, "PAIR_REFUSED")
WV_PB_ENUM(PairingStatus, WV_QAB_E_PAIRING_STATUS)

#define WV_QAB_E_MSG_CMD(X) \
    X(0, ReqNone, "REQ_NONE") \
    X(1, GetDeviceInfo, "GET_DEVICE_INFO") \
    X(2, SetDeviceInfo, "SET_DEVICE_INFO") \
    X(3, GetPortStat, "GET_PORT_STAT") \
    X(4, GetSensorConfig, "GET_SENSOR_CONFIG") \
    X(6, StartDataStream, "START_DATA_STREAM") \
    X(7, StopDataStream, "STOP_DATA_STREAM")
WV_PB_ENUM(MsgCmd, WV_QAB_E_MSG_CMD)

#define WV_QAB_E_DEVICE_EVENT(X) \
    X(0, None, "NONE") \
    X(1, LeadOn, "LEAD_ON") \
    X(2, LeadOff, "LEAD_OFF") \
    X(3, ButtonPwoff, "BUTTON_PWOFF") \
    X(4, TimeoutPwoff, "TIMEOUT_PWOFF") \
    X(5, LowPower, "LOW_POWER") \
    X(6, HardwareErr, "HARDWARE_ERR") \
    X(7, PortConnected, "PORT_CONNECTED") \
    X(8, PortDisconnected, "PORT_DISCONNECTED")
WV_PB_ENUM(DeviceEvent, WV_QAB_E_DEVICE_EVENT)

#define WV_QAB_E_OTA_CMD_KIT(X) \
    X(0, None, "NONE") \
    X(1, OtaStart, "OTA_START") \
    X(2, OtaReboot, "OTA_REBOOT")
WV_PB_ENUM(OtaCmdKit, WV_QAB_E_OTA_CMD_KIT)

#define WV_QAB_E_OTA_STATE(X) \
    X(0, None, "NONE") \
    X(1, Downloading, "DOWNLOADING") \
    X(2, DownloadFinished, "DOWNLOAD_FINISHED") \
    X(3, Rebooting, "REBOOTING") \
    X(4, Rebooted, "REBOOTED") \
    X(5, Abort, "ABORT")
WV_PB_ENUM(OtaState, WV_QAB_E_OTA_STATE)

#define WV_QAB_E_PAIR_CMD(X) \
    X(0, Unknown, "PAIR_CMD_UNKNOWN") \
    X(1, Pair, "PAIR_CMD_PAIR") \
    X(2, Verify, "PAIR_CMD_VERIFY")
WV_PB_ENUM(PairCmd, WV_QAB_E_PAIR_CMD)

#define WV_QAB_E_CONFIG_ERR(X) \
    X(0, ConfigErrSuccess, "CONFIG_ERR_SUCCESS") \
    X(1, ConfigErrHardware, "CONFIG_ERR_HARDWARE") \
    X(2, ConfigErrParameter, "CONFIG_ERR_PARAMETER") \
    X(3, ConfigErrUnknown, "CONFIG_ERR_UNKNOWN")
WV_PB_ENUM(ConfigErr, WV_QAB_E_CONFIG_ERR)

#define WV_QAB_E_PORT(X) \
    X(0, PortNone, "PORT_NONE") \
    X(1, PortA, "PORT_A") \
    X(2, PortB, "PORT_B") \
    X(3, PortC, "PORT_C") \
    X(4, PortD, "PORT_D") \
    X(5, PortE, "PORT_E") \
    X(6, PortF, "PORT_F")
WV_PB_ENUM(Port, WV_QAB_E_PORT)

#define WV_QAB_E_SAMPLING_RATE(X) \
    X(0, None, "SAMPLING_RATE_NONE") \
    X(1, Off, "SAMPLING_RATE_OFF") \
    X(2, SamplingRate25, "SAMPLING_RATE_25") \
    X(3, SamplingRate50, "SAMPLING_RATE_50") \
    X(4, SamplingRate100, "SAMPLING_RATE_100") \
    X(5, SamplingRate200, "SAMPLING_RATE_200")
WV_PB_ENUM(SamplingRate, WV_QAB_E_SAMPLING_RATE)

#define WV_QAB_E_DATA_TYPE(X) \
    X(0, TypeUnspecified, "TYPE_UNSPECIFIED") \
    X(1, RawData, "RAW_DATA") \
    X(2, CalibratedData, "CALIBRATED_DATA")
WV_PB_ENUM(DataType, WV_QAB_E_DATA_TYPE)

#define WV_QAB_E_IMU_MODE(X) \
    X(0, NotSet, "NOT_SET") \
    X(1, Acc, "ACC") \
    X(2, Gyro, "GYRO") \
    X(3, AccGyro, "ACC_GYRO") \
    X(4, Euler, "EULER")
WV_PB_ENUM(ImuMode, WV_QAB_E_IMU_MODE)

#define WV_QAB_E_IMU_SR(X) \
    X(0, ImuSrUnused, "IMU_SR_UNUSED") \
    X(1, ImuSrOff, "IMU_SR_OFF") \
    X(2, ImuSr25, "IMU_SR_25") \
    X(3, ImuSr50, "IMU_SR_50") \
    X(4, ImuSr100, "IMU_SR_100") \
    X(5, ImuSr400, "IMU_SR_400")
WV_PB_ENUM(ImuSr, WV_QAB_E_IMU_SR)

#define WV_QAB_E_MAG_SR(X) \
    X(0, MagSrUnused, "MAG_SR_UNUSED") \
    X(1, MagSrOff, "MAG_SR_OFF") \
    X(2, MagSr10, "MAG_SR_10") \
    X(3, MagSr20, "MAG_SR_20") \
    X(4, MagSr50, "MAG_SR_50") \
    X(5, MagSr100, "MAG_SR_100")
WV_PB_ENUM(MagSr, WV_QAB_E_MAG_SR)

#define WV_QAB_E_AFE_SR(X) \
    X(0, AfeSrInvalid, "AFE_SR_INVALID") \
    X(1, AfeSrOff, "AFE_SR_OFF") \
    X(2, AfeSr125, "AFE_SR_125") \
    X(3, AfeSr250, "AFE_SR_250") \
    X(4, AfeSr500, "AFE_SR_500") \
    X(5, AfeSr1000, "AFE_SR_1000") \
    X(6, AfeSr2000, "AFE_SR_2000")
WV_PB_ENUM(AfeSr, WV_QAB_E_AFE_SR)

#define WV_QAB_E_SENS_TYPE(X) \
    X(0, SensNone, "SENS_NONE") \
    X(1, SensImu, "SENS_IMU") \
    X(2, SensAcc, "SENS_ACC") \
    X(3, SensHall, "SENS_HALL") \
    X(4, SensFlex, "SENS_FLEX")
WV_PB_ENUM(SensType, WV_QAB_E_SENS_TYPE)

#define WV_QAB_E_SENSOR_TYPE(X) \
    X(0, SensorNone, "SENSOR_NONE") \
    X(1, SensorCtrlBox, "SENSOR_CTRL_BOX") \
    X(2, SensorEmg, "SENSOR_EMG") \
    X(3, SensorEeg, "SENSOR_EEG") \
    X(4, SensorEcg, "SENSOR_ECG") \
    X(5, SensorPpg, "SENSOR_PPG") \
    X(6, SensorGlove, "SENSOR_GLOVE") \
    X(7, SensorArm8ch, "SENSOR_ARM_8CH")
WV_PB_ENUM(SensorType, WV_QAB_E_SENSOR_TYPE)

#define WV_QAB_E_PPG_MODE(X) \
    X(0, Invalid, "PPG_MODE_INVALID") \
    X(1, Raw, "PPG_MODE_RAW") \
    X(2, Algo, "PPG_MODE_ALGO") \
    X(3, Spo2, "PPG_MODE_SPO2") \
    X(4, Hr, "PPG_MODE_HR") \
    X(5, Hrv, "PPG_MODE_HRV")
WV_PB_ENUM(PpgMode, WV_QAB_E_PPG_MODE)

#define WV_QAB_E_PPG_UR(X) \
    X(0, PpgInvalid, "PPG_INVALID") \
    X(1, PpgOff, "PPG_OFF") \
    X(2, PpgUr1, "PPG_UR_1") \
    X(3, PpgUr5, "PPG_UR_5") \
    X(4, PpgUr25, "PPG_UR_25") \
    X(5, PpgUr50, "PPG_UR_50") \
    X(6, PpgUr100, "PPG_UR_100")
WV_PB_ENUM(PpgUr, WV_QAB_E_PPG_UR)

#define WV_QAB_E_PPG_ERR(X) \
    X(0, ErrNone, "ERR_NONE") \
    X(1, ErrHard, "ERR_HARD") \
    X(2, ErrUnknown, "ERR_UNKNOWN") \
    X(3, ErrParam, "ERR_PARAM") \
    X(4, ErrTimeout, "ERR_TIMEOUT")
WV_PB_ENUM(PpgErr, WV_QAB_E_PPG_ERR)

#define WV_QAB_E_PPG_CHIP(X) \
    X(0, PpgMax32664, nullptr) \
    X(1, PpgGh3011, "PPG_GH3011")
WV_PB_ENUM(PpgChip, WV_QAB_E_PPG_CHIP)

#define WV_QAB_E_OP_MODE(X) \
    X(0, OpModeContHrmContSpo2, "OP_MODE_CONT_HRM_CONT_SPO2") \
    X(1, OpModeContHrmOnesSpo2, "OP_MODE_CONT_HRM_ONES_SPO2") \
    X(2, OpModeContHrm, "OP_MODE_CONT_HRM") \
    X(3, OpModeSampHrm, "OP_MODE_SAMP_HRM") \
    X(4, OpModeSampHrmOnesSpo2, "OP_MODE_SAMP_HRM_ONES_SPO2") \
    X(5, OpModeActivityTracking, "OP_MODE_ACTIVITY_TRACKING") \
    X(6, OpModeSpo2Calibration, "OP_MODE_SPO2_CALIBRATION")
WV_PB_ENUM(OpMode, WV_QAB_E_OP_MODE)

#define WV_QAB_E_PPG_ACT(X) \
    X(0, PpgActRest, "PPG_ACT_REST") \
    X(1, PpgActOther, "PPG_ACT_OTHER") \
    X(2, PpgActWalk, "PPG_ACT_WALK") \
    X(3, PpgActRun, "PPG_ACT_RUN") \
    X(4, PpgActBike, "PPG_ACT_BIKE")
WV_PB_ENUM(PpgAct, WV_QAB_E_PPG_ACT)

#define WV_QAB_E_SPO2_STATE(X) \
    X(0, Spo2StateLedAdjustment, "SPO2_STATE_LED_ADJUSTMENT") \
    X(1, Spo2StateComputation, "SPO2_STATE_COMPUTATION") \
    X(2, Spo2StateRetSuccess, "SPO2_STATE_RET_SUCCESS") \
    X(3, Spo2StateTimeout, "SPO2_STATE_TIMEOUT")
WV_PB_ENUM(Spo2State, WV_QAB_E_SPO2_STATE)

#define WV_QAB_E_SCD_STATE(X) \
    X(0, ScdStateUndetected, "SCD_STATE_UNDETECTED") \
    X(1, ScdStateOffSkin, "SCD_STATE_OFF_SKIN") \
    X(2, ScdStateOnSomeSubject, "SCD_STATE_ON_SOME_SUBJECT") \
    X(3, ScdStateOnSkin, "SCD_STATE_ON_SKIN")
WV_PB_ENUM(ScdState, WV_QAB_E_SCD_STATE)

// ---- messages: F(number, member, kind, enum or message type) --------------------------

#define WV_QAB_M_FLEX_CONFIG(F) \
    F(1, sample_rate, ENUM, SamplingRate)
WV_PB_MESSAGE(FlexConfig, WV_QAB_M_FLEX_CONFIG)

#define WV_QAB_M_XYZ(F) \
    F(1, x, FLOAT, _) \
    F(2, y, FLOAT, _) \
    F(3, z, FLOAT, _)
WV_PB_MESSAGE(Xyz, WV_QAB_M_XYZ)

#define WV_QAB_M_IMU_CALIBRATION(F) \
    F(2, acc_correction, MSG, Xyz) \
    F(3, gyro_correction, MSG, Xyz)
WV_PB_MESSAGE(ImuCalibration, WV_QAB_M_IMU_CALIBRATION)

#define WV_QAB_M_IMU_CONFIG(F) \
    F(1, imu_mode, ENUM, ImuMode) \
    F(2, imu_sr, ENUM, ImuSr) \
    F(3, port, ENUM, Port) \
    F(4, data_type, ENUM, DataType) \
    F(5, imu_calibration, MSG, ImuCalibration)
WV_PB_MESSAGE(ImuConfig, WV_QAB_M_IMU_CONFIG)

#define WV_QAB_M_ACC_CONFIG(F) \
    F(1, acc_sr, ENUM, SamplingRate) \
    F(2, port, ENUM, Port) \
    F(3, data_type, ENUM, DataType) \
    F(4, imu_calibration, MSG, ImuCalibration)
WV_PB_MESSAGE(AccConfig, WV_QAB_M_ACC_CONFIG)

#define WV_QAB_M_MAG_CALIBRATION(F) \
    F(2, mag_local_field, MSG, Xyz) \
    F(3, mag_hard_iron_correction, MSG, Xyz) \
    F(4, mag_soft_iron_correction, REP_MSG, Xyz)
WV_PB_MESSAGE(MagCalibration, WV_QAB_M_MAG_CALIBRATION)

#define WV_QAB_M_MAG_CONFIG(F) \
    F(1, mag_sr, ENUM, MagSr) \
    F(2, data_type, ENUM, DataType) \
    F(3, mag_calibration, MSG, MagCalibration)
WV_PB_MESSAGE(MagConfig, WV_QAB_M_MAG_CONFIG)

#define WV_QAB_M_HALL_CONFIG(F) \
    F(1, hall_sr, ENUM, SamplingRate) \
    F(2, port, ENUM, Port)
WV_PB_MESSAGE(HallConfig, WV_QAB_M_HALL_CONFIG)

#define WV_QAB_M_AFE_CONFIG(F) \
    F(1, sample_rate, ENUM, AfeSr) \
    F(2, channel_bits, UINT32, _)
WV_PB_MESSAGE(AfeConfig, WV_QAB_M_AFE_CONFIG)

#define WV_QAB_M_DEVICE_INFO_CONFIG(F) \
    F(1, model, STRING, _) \
    F(2, sn, STRING, _)
WV_PB_MESSAGE(DeviceInfoConfig, WV_QAB_M_DEVICE_INFO_CONFIG)

#define WV_QAB_M_USB_INFO(F) \
    F(1, usb_pid, UINT32, _) \
    F(2, usb_vid, UINT32, _)
WV_PB_MESSAGE(UsbInfo, WV_QAB_M_USB_INFO)

#define WV_QAB_M_DEVICE_SETUP_INFO(F) \
    F(2, model, STRING, _) \
    F(3, sn, STRING, _) \
    F(4, mac_address, BYTES, _) \
    F(5, usb_info, MSG, UsbInfo)
WV_PB_MESSAGE(DeviceSetupInfo, WV_QAB_M_DEVICE_SETUP_INFO)

#define WV_QAB_M_OTA_DATA(F) \
    F(1, offset, UINT32, _) \
    F(2, data, BYTES, _) \
    F(3, finished, BOOL, _)
WV_PB_MESSAGE(OtaData, WV_QAB_M_OTA_DATA)

#define WV_QAB_M_OTA_CONFIG(F) \
    F(1, cmd, ENUM, OtaCmdKit) \
    F(2, ota_data, MSG, OtaData) \
    F(3, file_size, UINT32, _) \
    F(4, file_md5, STRING, _) \
    F(5, file_sha256, STRING, _)
WV_PB_MESSAGE(OtaConfig, WV_QAB_M_OTA_CONFIG)

#define WV_QAB_M_BLE_CONFIG(F) \
    F(1, device_name, STRING, _) \
    F(2, mac_address, BYTES, _) \
    F(3, pair_cmd, ENUM, PairCmd) \
    F(4, pair_key, STRING, _)
WV_PB_MESSAGE(BleConfig, WV_QAB_M_BLE_CONFIG)

#define WV_QAB_M_PPG_CONFIG(F) \
    F(1, ppg_mode, ENUM, PpgMode) \
    F(2, ppg_ur, ENUM, PpgUr)
WV_PB_MESSAGE(PpgConfig, WV_QAB_M_PPG_CONFIG)

#define WV_QAB_M_FLEX_CONF_RESP(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, config, MSG, FlexConfig)
WV_PB_MESSAGE(FlexConfResp, WV_QAB_M_FLEX_CONF_RESP)

#define WV_QAB_M_IMU_CONF_RESP(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, port, ENUM, Port) \
    F(3, config, MSG, ImuConfig) \
    F(4, acc_coefficient, FLOAT, _) \
    F(5, gyro_coefficient, FLOAT, _)
WV_PB_MESSAGE(ImuConfResp, WV_QAB_M_IMU_CONF_RESP)

#define WV_QAB_M_ACC_CONF_RESP(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, port, ENUM, Port) \
    F(3, config, MSG, AccConfig) \
    F(4, acc_coefficient, FLOAT, _)
WV_PB_MESSAGE(AccConfResp, WV_QAB_M_ACC_CONF_RESP)

#define WV_QAB_M_OTA_CONFIG_RESP(F) \
    F(1, state, ENUM, OtaState) \
    F(2, offset, UINT32, _)
WV_PB_MESSAGE(OtaConfigResp, WV_QAB_M_OTA_CONFIG_RESP)

#define WV_QAB_M_DEVICE_INFO(F) \
    F(1, sensor_type, ENUM, SensorType) \
    F(2, model, STRING, _) \
    F(3, sn, STRING, _) \
    F(4, hw_version, STRING, _) \
    F(5, fw_version, STRING, _) \
    F(6, build_time, STRING, _) \
    F(7, commit_hash, STRING, _) \
    F(8, sensor_features, UINT32, _)
WV_PB_MESSAGE(DeviceInfo, WV_QAB_M_DEVICE_INFO)

#define WV_QAB_M_FLEX_DATA(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, seq_num, UINT32, _) \
    F(4, channel_adc_value, REP_BYTES, _)
WV_PB_MESSAGE(FlexData, WV_QAB_M_FLEX_DATA)

#define WV_QAB_M_IMU_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(4, acc_raw_data, BYTES, _) \
    F(6, gyro_raw_data, BYTES, _) \
    F(7, euler_raw_data, REP_FLOAT, _) \
    F(8, port, ENUM, Port) \
    F(9, acc_correction_data, REP_FLOAT, _) \
    F(10, gyro_correction_data, REP_FLOAT, _)
WV_PB_MESSAGE(ImuData, WV_QAB_M_IMU_DATA)

#define WV_QAB_M_ACC_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(2, port, ENUM, Port) \
    F(5, acc_raw_data, BYTES, _) \
    F(6, acc_correction_data, REP_FLOAT, _)
WV_PB_MESSAGE(AccData, WV_QAB_M_ACC_DATA)

#define WV_QAB_M_MAG_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(4, mag_raw_data, BYTES, _) \
    F(5, mag_correction_data, REP_FLOAT, _)
WV_PB_MESSAGE(MagData, WV_QAB_M_MAG_DATA)

#define WV_QAB_M_MAG_CONF_RESP(F) \
    F(1, resp_err, ENUM, ConfigErr) \
    F(2, config, MSG, MagConfig) \
    F(3, mag_coefficient, FLOAT, _)
WV_PB_MESSAGE(MagConfResp, WV_QAB_M_MAG_CONF_RESP)

#define WV_QAB_M_AFE_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(2, lead_off_bits, UINT32, _) \
    F(4, channel_adc_value, REP_BYTES, _)
WV_PB_MESSAGE(AfeData, WV_QAB_M_AFE_DATA)

#define WV_QAB_M_AFE_CONF_RESP(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, channel_subscriptions, UINT32, _) \
    F(3, config, MSG, AfeConfig)
WV_PB_MESSAGE(AfeConfResp, WV_QAB_M_AFE_CONF_RESP)

#define WV_QAB_M_RAW_DATA(F) \
    F(1, green1, INT32, _) \
    F(2, green2, INT32, _) \
    F(3, ir, INT32, _) \
    F(4, red, INT32, _)
WV_PB_MESSAGE(RawData, WV_QAB_M_RAW_DATA)

#define WV_QAB_M_ALGO_DATA(F) \
    F(1, op_mode, ENUM, OpMode) \
    F(2, hr, UINT32, _) \
    F(3, hr_conf, UINT32, _) \
    F(4, rr, UINT32, _) \
    F(5, rr_conf, UINT32, _) \
    F(6, activity, ENUM, PpgAct) \
    F(7, r, UINT32, _) \
    F(8, spo2_conf, UINT32, _) \
    F(9, spo2, UINT32, _) \
    F(10, spo2_progress, UINT32, _) \
    F(11, spo2_lsq_flag, BOOL, _) \
    F(12, spo2_mt_flag, BOOL, _) \
    F(13, spo2_lp_flag, BOOL, _) \
    F(14, spo2_ur_flag, BOOL, _) \
    F(15, spo2_state, ENUM, Spo2State) \
    F(16, scd_state, ENUM, ScdState)
WV_PB_MESSAGE(AlgoData, WV_QAB_M_ALGO_DATA)

#define WV_QAB_M_PPG_REPORT(F) \
    F(1, raw, REP_MSG, RawData) \
    F(2, algo, REP_MSG, AlgoData)
WV_PB_MESSAGE(PpgReport, WV_QAB_M_PPG_REPORT)

#define WV_QAB_M_PPG_DATA(F) \
    F(1, seq_num, UINT32, _) \
    F(2, report_rate, ENUM, PpgUr) \
    F(3, mode, ENUM, PpgMode) \
    F(4, report, MSG, PpgReport) \
    F(5, seg_finished, BOOL, _)
WV_PB_MESSAGE(PpgData, WV_QAB_M_PPG_DATA)

#define WV_QAB_M_PPG_INFO(F) \
    F(1, dev_err, ENUM, PpgErr) \
    F(2, chip, ENUM, PpgChip) \
    F(3, version, STRING, _)
WV_PB_MESSAGE(PpgInfo, WV_QAB_M_PPG_INFO)

#define WV_QAB_M_PORT_STAT(F) \
    F(1, port_connected_bits, UINT32, _) \
    F(2, box_sensor_list, REP_ENUM, SensType)
WV_PB_MESSAGE(PortStat, WV_QAB_M_PORT_STAT)

#define WV_QAB_M_HALL_DATA(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, seq_num, UINT32, _) \
    F(3, sample_rate, ENUM, SamplingRate) \
    F(4, hall_value, BYTES, _) \
    F(5, magnetic_intensity, BYTES, _) \
    F(6, port, ENUM, Port)
WV_PB_MESSAGE(HallData, WV_QAB_M_HALL_DATA)

#define WV_QAB_M_HALL_RESP(F) \
    F(1, error, ENUM, ConfigErr) \
    F(2, hall_conf, MSG, HallConfig) \
    F(3, port, ENUM, Port)
WV_PB_MESSAGE(HallResp, WV_QAB_M_HALL_RESP)

#define WV_QAB_M_APP_DONGLE(F) \
    F(1, msg_id, UINT32, _) \
    F(2, msg_type, ENUM, DongleMsgType) \
    F(3, device_info, MSG, DeviceInfoConfig) \
    F(4, setup_info, MSG, DeviceSetupInfo) \
    F(5, ota_cfg, MSG, OtaConfig)
WV_PB_MESSAGE(AppDongle, WV_QAB_M_APP_DONGLE)

#define WV_QAB_M_DONGLE_APP(F) \
    F(1, msg_id, UINT32, _) \
    F(2, error, ENUM, DongleErr) \
    F(3, device_info, MSG, DeviceInfo) \
    F(4, setup_info, MSG, DeviceSetupInfo) \
    F(5, pairing_status, ENUM, PairingStatus) \
    F(6, ota_resp, MSG, OtaConfigResp)
WV_PB_MESSAGE(DongleApp, WV_QAB_M_DONGLE_APP)

#define WV_QAB_M_APP_SENSOR(F) \
    F(1, msg_id, UINT32, _) \
    F(2, msg_cmd, ENUM, MsgCmd) \
    F(3, device_info_cfg, MSG, DeviceInfoConfig) \
    F(4, ble_conf, MSG, BleConfig) \
    F(5, ota_cfg, MSG, OtaConfig) \
    F(10, imu_config, MSG, ImuConfig) \
    F(11, mag_config, MSG, MagConfig) \
    F(20, afe_config, MSG, AfeConfig) \
    F(21, acc_config, MSG, AccConfig) \
    F(25, flex_config, MSG, FlexConfig) \
    F(30, ppg_config, MSG, PpgConfig)
WV_PB_MESSAGE(AppSensor, WV_QAB_M_APP_SENSOR)

#define WV_QAB_M_APP_TO_CONTROL_BOX(F) \
    F(1, msg_id, UINT32, _) \
    F(2, msg_cmd, ENUM, MsgCmd) \
    F(3, device_info_cfg, MSG, DeviceInfoConfig) \
    F(5, ota_cfg, MSG, OtaConfig) \
    F(10, imu_config, MSG, ImuConfig) \
    F(11, mag_config, MSG, MagConfig) \
    F(20, afe_config, MSG, AfeConfig) \
    F(21, acc_config, MSG, AccConfig) \
    F(23, hall_config, MSG, HallConfig) \
    F(25, flex_config, MSG, FlexConfig)
WV_PB_MESSAGE(AppToControlBox, WV_QAB_M_APP_TO_CONTROL_BOX)

#define WV_QAB_M_SENSOR_APP(F) \
    F(1, msg_id, UINT32, _) \
    F(2, device_info, MSG, DeviceInfo) \
    F(3, device_event, ENUM, DeviceEvent) \
    F(5, ota_resp, MSG, OtaConfigResp) \
    F(6, ota_data, MSG, OtaData) \
    F(10, imu_data, MSG, ImuData) \
    F(11, imu_resp, MSG, ImuConfResp) \
    F(12, mag_data, MSG, MagData) \
    F(13, mag_resp, MSG, MagConfResp) \
    F(15, acc_data, MSG, AccData) \
    F(16, acc_resp, MSG, AccConfResp) \
    F(17, imu_data2, MSG, ImuData) \
    F(20, afe_data, MSG, AfeData) \
    F(21, afe_resp, MSG, AfeConfResp) \
    F(22, flex_data, MSG, FlexData) \
    F(23, flex_resp, MSG, FlexConfResp) \
    F(30, ppg_data, MSG, PpgData) \
    F(31, ppg_info, MSG, PpgInfo)
WV_PB_MESSAGE(SensorApp, WV_QAB_M_SENSOR_APP)

#define WV_QAB_M_CONTROL_BOX_TO_APP(F) \
    F(1, msg_id, UINT32, _) \
    F(2, device_info, MSG, DeviceInfo) \
    F(3, device_event, ENUM, DeviceEvent) \
    F(4, port_stat, MSG, PortStat) \
    F(5, ota_resp, MSG, OtaConfigResp) \
    F(10, imu_data, MSG, ImuData) \
    F(11, imu_resp, MSG, ImuConfResp) \
    F(15, acc_data, MSG, AccData) \
    F(16, acc_resp, MSG, AccConfResp) \
    F(22, flex_data, MSG, FlexData) \
    F(23, flex_resp, MSG, FlexConfResp) \
    F(24, hall_data, MSG, HallData) \
    F(25, hall_resp, MSG, HallResp)
WV_PB_MESSAGE(ControlBoxToApp, WV_QAB_M_CONTROL_BOX_TO_APP)

}  // namespace wv::qab_proto
