/*
 * Names the hand's Modbus register numbers in two X-macro tables, one per map, each expanded by
 * WV_DEFINE_ENUM into a uint16_t enumeration. The two maps share many names with different
 * numbers, so callers must choose the map that fits the firmware. For example,
 * SetTouchEnabledThumb is 4110 in V1 but 4000 in V2, while GetNowPosition is 2000 in both. Static
 * asserts fix each table's member count and require strictly ascending numbers, and reg() turns a
 * member back into its plain register number.
 */
#pragma once
// The hand's Modbus register numbers. V1 serves firmware V1Basic and V1Touch, V2 serves V2Basic.
// A member names the first register of its area; operations add finger or level offsets to it.
// Each map is one table: it drives the C++ constants and the Python class alike.
#include <cstdint>
#include <iterator>
#include <span>

#include "utils/enum_table.hpp"

// Defined for this header's WV_DEFINE_ENUM expansions and undefined after the namespace closes, so
// the name never reaches the files that include this one. enums.hpp defines and undefines it in
// the same way.
#define WV_ENUM_NS_ wv::zelto
namespace wv::zelto {

// clang-format off
#define WV_REGISTER_ADDRESS_V1(X)                                                                   \
    X(EnterOta, 900) X(SkuType, 901) X(SetFactoryKey, 910) X(SetSn, 920) X(StallDuration, 936)      \
    X(PwmSmall, 942) X(PwmNormal, 948) X(PwmFull, 954)                                              \
    X(StallCurrentSmall, 960) X(StallCurrentNormal, 966) X(StallCurrentFull, 972)                   \
    X(SlaveId, 1000) X(Baudrate, 1001) X(Force, 1002) X(SetReboot, 1009) X(Position, 1010)          \
    X(Speed, 1016) X(Led, 1022) X(Current, 1023) X(Turbo, 1030) X(TurboInterval, 1031)              \
    X(TurboDuration, 1032) X(AutoCalibration, 1033) X(ManualCalibration, 1034)                      \
    X(ActionCmd, 1098) X(ActionNum, 1099) X(ActionData, 1100)                                       \
    X(GetNowPosition, 2000) X(GetNowSpeed, 2006) X(GetNowCurrent, 2012) X(GetMotorState, 2018)      \
    X(GetVoltage, 2024) X(GetButtonStatus, 2025) X(GetFwVersion, 3000) X(GetSn, 3010)               \
    /* touch readings, finger by finger; a proximity value spans two registers */                   \
    X(GetThumbNormalForce1, 4000) X(GetThumbTangentialForce1, 4001)                                 \
    X(GetThumbTangentialDirection1, 4002) X(GetThumbNormalForce2, 4003)                             \
    X(GetThumbTangentialForce2, 4004) X(GetThumbTangentialDirection2, 4005)                         \
    X(GetThumbSelfProximity1, 4006) X(GetThumbStatus, 4008)                                         \
    X(GetIndexNormalForce1, 4009) X(GetIndexTangentialForce1, 4010)                                 \
    X(GetIndexTangentialDirection1, 4011) X(GetIndexNormalForce2, 4012)                             \
    X(GetIndexTangentialForce2, 4013) X(GetIndexTangentialDirection2, 4014)                         \
    X(GetIndexNormalForce3, 4015) X(GetIndexTangentialForce3, 4016)                                 \
    X(GetIndexTangentialDirection3, 4017) X(GetIndexSelfProximity1, 4018)                           \
    X(GetIndexSelfProximity2, 4020) X(GetIndexMutualProximity, 4022) X(GetIndexStatus, 4024)        \
    X(GetMiddleNormalForce1, 4025) X(GetMiddleTangentialForce1, 4026)                               \
    X(GetMiddleTangentialDirection1, 4027) X(GetMiddleNormalForce2, 4028)                           \
    X(GetMiddleTangentialForce2, 4029) X(GetMiddleTangentialDirection2, 4030)                       \
    X(GetMiddleNormalForce3, 4031) X(GetMiddleTangentialForce3, 4032)                               \
    X(GetMiddleTangentialDirection3, 4033) X(GetMiddleSelfProximity1, 4034)                         \
    X(GetMiddleSelfProximity2, 4036) X(GetMiddleMutualProximity, 4038) X(GetMiddleStatus, 4040)     \
    X(GetRingNormalForce1, 4041) X(GetRingTangentialForce1, 4042)                                   \
    X(GetRingTangentialDirection1, 4043) X(GetRingNormalForce2, 4044)                               \
    X(GetRingTangentialForce2, 4045) X(GetRingTangentialDirection2, 4046)                           \
    X(GetRingNormalForce3, 4047) X(GetRingTangentialForce3, 4048)                                   \
    X(GetRingTangentialDirection3, 4049) X(GetRingSelfProximity1, 4050)                             \
    X(GetRingSelfProximity2, 4052) X(GetRingMutualProximity, 4054) X(GetRingStatus, 4056)           \
    X(GetPinkyNormalForce1, 4057) X(GetPinkyTangentialForce1, 4058)                                 \
    X(GetPinkyTangentialDirection1, 4059) X(GetPinkyNormalForce2, 4060)                             \
    X(GetPinkyTangentialForce2, 4061) X(GetPinkyTangentialDirection2, 4062)                         \
    X(GetPinkySelfProximity1, 4063) X(GetPinkyMutualProximity1, 4065) X(GetPinkyStatus, 4067)       \
    /* touch commands and touch data */                                                             \
    X(SetThumbReset, 4100) X(SetIndexReset, 4101) X(SetMiddleReset, 4102) X(SetRingReset, 4103)     \
    X(SetPinkyReset, 4104)                                                                          \
    X(SetThumbCalibration, 4105) X(SetIndexCalibration, 4106) X(SetMiddleCalibration, 4107)         \
    X(SetRingCalibration, 4108) X(SetPinkyCalibration, 4109)                                        \
    X(SetTouchEnabledThumb, 4110) X(SetTouchEnabledIndex, 4111) X(SetTouchEnabledMiddle, 4112)      \
    X(SetTouchEnabledRing, 4113) X(SetTouchEnabledPinky, 4114)                                      \
    X(GetTouchFwVersion, 4200)                                                                      \
    X(GetTouchRawDataThumb, 4300) X(GetTouchRawDataIndex, 4322) X(GetTouchRawDataMiddle, 4344)      \
    X(GetTouchRawDataRing, 4366) X(GetTouchRawDataPinky, 4388)
// Members must be listed in rising numeric order, because the static_assert below checks the
// member table in that order: a new register goes where its number falls, not at the end. Gaps are
// part of the layout. Position at 1010 and Speed at 1016 leave 1010 to 1015 for offsets added to
// Position, so an offset of 2 reaches 1012. GetThumbSelfProximity1 at 4006 spans 4006 and 4007, so
// GetThumbStatus starts at 4008.
WV_DEFINE_ENUM(RegisterAddressV1, uint16_t, WV_REGISTER_ADDRESS_V1)

#define WV_REGISTER_ADDRESS_V2(X)                                                                   \
    X(EnterOta, 900) X(SkuType, 901) X(ResetGesture, 902) X(ResetSettings, 903) X(LEDSwitch, 904)   \
    X(BuzzerSwitch, 905) X(VibrationSwitch, 906) X(SetFactoryKey, 910) X(SetSn, 920)                \
    X(ThumbFlexCurrent, 930) X(ThumbAuxCurrent, 931) X(IndexCurrent, 932) X(MiddleCurrent, 933)     \
    X(RingCurrent, 934) X(PinkyCurrent, 935) X(ThumbAuxLockCurrent, 936) X(UnitMode, 937)           \
    X(FingerMinPosition, 938) X(FingerMaxPosition, 940) X(FingerMaxSpeed, 942)                      \
    X(FingerMaxCurrent, 944) X(FingerMinPositionRead, 946) X(FingerMaxPositionRead, 952)            \
    X(FingerMaxSpeedRead, 958) X(FingerMaxCurrentRead, 964)                                         \
    X(SlaveId, 1000) X(Baudrate, 1001) X(BaudrateCAN, 1002) X(SetReboot, 1009)                      \
    X(PositionAndTime, 1010) X(PositionAndSpeed, 1022) X(Speed, 1034) X(Current, 1040) X(Pwm, 1046) \
    X(PositionAndTimeSingle, 1052) X(PositionAndSpeedSingle, 1055) X(SpeedSingle, 1058)             \
    X(CurrentSingle, 1060) X(PwmSingle, 1062) X(Led, 1064) X(Turbo, 1065) X(TurboInterval, 1066)    \
    X(AutoCalibration, 1068) X(ManualCalibration, 1069) X(PositionByPercent, 1070)                  \
    X(ActionCmd, 1098) X(ActionNum, 1099) X(ActionData, 1100)                                       \
    X(GetNowPosition, 2000) X(GetNowSpeed, 2006) X(GetNowCurrent, 2012) X(GetMotorState, 2018)      \
    X(GetButtonStatus, 2025) X(GetFwVersion, 3000) X(GetSn, 3010)                                   \
    X(SetTouchEnabledThumb, 4000) X(SetTouchEnabledIndex, 4001) X(SetTouchEnabledMiddle, 4002)      \
    X(SetTouchEnabledRing, 4003) X(SetTouchEnabledPinky, 4004)                                      \
    X(SetThumbReset, 4005) X(SetIndexReset, 4006) X(SetMiddleReset, 4007) X(SetRingReset, 4008)     \
    X(SetPinkyReset, 4009)                                                                          \
    X(SetThumbCalibration, 4010) X(SetIndexCalibration, 4011) X(SetMiddleCalibration, 4012)         \
    X(SetRingCalibration, 4013) X(SetPinkyCalibration, 4014)                                        \
    X(GetTouchFwVersion, 4100) X(GetMultiFinger3DForce, 4200) X(GetMultiFingerProximity, 4215)      \
    X(GetMultiFingerTouchStatus, 4225) X(GetSingleFinger3DForce, 4250)                              \
    X(GetSingleFingerProximity, 4254) X(GetSingleFingerTouchStatus, 4260)                           \
    X(GetTouchRawDataThumb, 4300) X(GetTouchRawDataIndex, 4312) X(GetTouchRawDataMiddle, 4324)      \
    X(GetTouchRawDataRing, 4336) X(GetTouchRawDataPinky, 4348)
WV_DEFINE_ENUM(RegisterAddressV2, uint16_t, WV_REGISTER_ADDRESS_V2)
// clang-format on

namespace detail {
// Compares each value with the one before it in a single pass. Equal neighbours fail as well as
// falling ones, so no two names in a map share a number. Being constexpr, it runs inside
// static_assert at compile time: 900, 901, 910 pass, while 936 followed by 936 would fail.
constexpr bool strictly_ascending(std::span<const EnumMember> members) {
    // Starting at 1 gives every member a predecessor, and a table of zero or one member skips the
    // loop and passes.
    for (size_t i = 1; i < members.size(); ++i)
        if (members[i - 1].value >= members[i].value) return false;
    return true;
}
}  // namespace detail
// A table edit that adds or drops a member must update 112 here as well, or the build stops. The
// second condition also stops it when a member is placed out of numeric order or reuses a number.
static_assert(std::size(RegisterAddressV1_members_) == 112 && detail::strictly_ascending(RegisterAddressV1_members_));
// The same two checks apply to V2, whose table must hold exactly 82 members.
static_assert(std::size(RegisterAddressV2_members_) == 82 && detail::strictly_ascending(RegisterAddressV2_members_));

// The register number of a member.
constexpr uint16_t reg(RegisterAddressV1 r) { return static_cast<uint16_t>(r); }
// Each map has its own overload, chosen by the enum type, so reg(RegisterAddressV2::Led) yields
// 1064 and reg(RegisterAddressV1::Led) yields 1022. Both overloads are constexpr, so register
// numbers can feed constant expressions.
constexpr uint16_t reg(RegisterAddressV2 r) { return static_cast<uint16_t>(r); }

}  // namespace wv::zelto
#undef WV_ENUM_NS_
