#pragma once
// The kit's rate and port enumerations as the Python module `qab` shows them. Each mirrors one
// enumeration of the kit message set value for value, so a member's value goes into a message
// field unchanged.
#include <cstdint>

// Before the enumeration tables: g++ 12 fails to look names up in the message formatter when it
// is declared after the enumeration formatter.
#include "protobuf/pb/pb.hpp"
#include "utils/enum_table.hpp"

#define WV_ENUM_NS_ wv::proto::qab
namespace wv::proto::qab {

#define WV_QAB_SAMPLING_RATE(X)                                                                      \
    X(SAMPLING_RATE_NONE, 0) X(SAMPLING_RATE_OFF, 1) X(SAMPLING_RATE_25, 2) X(SAMPLING_RATE_50, 3)   \
    X(SAMPLING_RATE_100, 4) X(SAMPLING_RATE_200, 5)
WV_DEFINE_ENUM(SamplingRate, uint8_t, WV_QAB_SAMPLING_RATE)

#define WV_QAB_AFE_SAMPLE_RATE(X)                                                                    \
    X(AFE_SR_INVALID, 0) X(AFE_SR_OFF, 1) X(AFE_SR_125, 2) X(AFE_SR_250, 3) X(AFE_SR_500, 4)          \
    X(AFE_SR_1000, 5) X(AFE_SR_2000, 6)
WV_DEFINE_ENUM(AfeSampleRate, uint8_t, WV_QAB_AFE_SAMPLE_RATE)

#define WV_QAB_IMU_SAMPLE_RATE(X)                                                                    \
    X(IMU_SR_UNUSED, 0) X(IMU_SR_OFF, 1) X(IMU_SR_25, 2) X(IMU_SR_50, 3) X(IMU_SR_100, 4) X(IMU_SR_400, 5)
WV_DEFINE_ENUM(QabImuSampleRate, uint8_t, WV_QAB_IMU_SAMPLE_RATE)

#define WV_QAB_MAG_SAMPLE_RATE(X)                                                                    \
    X(MAG_SR_UNUSED, 0) X(MAG_SR_OFF, 1) X(MAG_SR_10, 2) X(MAG_SR_20, 3) X(MAG_SR_50, 4) X(MAG_SR_100, 5)
WV_DEFINE_ENUM(MagSampleRate, uint8_t, WV_QAB_MAG_SAMPLE_RATE)

#define WV_QAB_CTRL_BOX_PORT(X)                                                                      \
    X(PORT_NONE, 0) X(PORT_A, 1) X(PORT_B, 2) X(PORT_C, 3) X(PORT_D, 4) X(PORT_E, 5) X(PORT_F, 6)
WV_DEFINE_ENUM(CtrlBoxPort, uint8_t, WV_QAB_CTRL_BOX_PORT)

}  // namespace wv::proto::qab
#undef WV_ENUM_NS_
