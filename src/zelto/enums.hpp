/*
 * Lists each enumeration's member names and values as an X-macro, which WV_DEFINE_ENUM turns into
 * a one-byte enumeration. Two bit-rate tables are indexed by link codes. Values are neither always
 * contiguous nor always listed in order: ZeltoError jumps from 7 to 11, and ActionSequenceId lists
 * its members valued 7, 8 and 9 last. A byte with no member, such as 4 for MotorState, matches no
 * enumerator.
 */
#pragma once
// The hand's enumerations: one byte each, members and values as the hand and its registers use them.
#include <array>
#include <cstdint>

#include "utils/enum_table.hpp"

// Defined before the first WV_DEFINE_ENUM and undefined after the namespace closes, so it is in
// effect only for this header's definitions and never reaches the files that include it.
#define WV_ENUM_NS_ wv::zelto
namespace wv::zelto {

// The code order here must match BAUDRATE_BPS, which is indexed by these values. Code 3
// (Baud460800) reads entry 3, which is 460800, and code 1 (Baud57600) reads 57600. The four codes
// must stay 0 to 3 with no gap for that indexing to hold.
#define WV_BAUDRATE(X) X(Baud115200, 0) X(Baud57600, 1) X(Baud19200, 2) X(Baud460800, 3)
// The underlying type is uint8_t, as for every enumeration here, so a code fits in one byte.
WV_DEFINE_ENUM(Baudrate, uint8_t, WV_BAUDRATE)

#define WV_BAUDRATE_CAN(X)                                                                          \
    X(Baud100Kbps, 0) X(Baud125Kbps, 1) X(Baud200Kbps, 2) X(Baud250Kbps, 3) X(Baud400Kbps, 4)        \
    X(Baud500Kbps, 5) X(Baud800Kbps, 6) X(Baud1Mbps, 7) X(Baud2Mbps, 8) X(Baud4Mbps, 9) X(Baud5Mbps, 10)
WV_DEFINE_ENUM(BaudrateCAN, uint8_t, WV_BAUDRATE_CAN)

#define WV_ZELTO_ERROR(X)                                                                       \
    X(None, 0) X(Unknown, 1) X(InvalidParams, 2) X(InvalidData, 3) X(ParseFailed, 4) X(AllocFailed, 5) \
    X(ReadFailed, 6) X(OperationFailed, 7) X(SystemIsBusy, 11)
WV_DEFINE_ENUM(ZeltoError, uint8_t, WV_ZELTO_ERROR)

#define WV_FIRMWARE_TYPE(X) X(RS485Protobuf, 0) X(V1Basic, 1) X(V1Touch, 2) X(V2Basic, 3)
WV_DEFINE_ENUM(ZeltoFirmwareType, uint8_t, WV_FIRMWARE_TYPE)

#define WV_PROTOCOL_TYPE(X) X(Modbus, 1) X(CanFd, 2)
WV_DEFINE_ENUM(ZeltoProtocolType, uint8_t, WV_PROTOCOL_TYPE)

#define WV_SKU_TYPE(X) X(MediumRight, 1) X(MediumLeft, 2) X(SmallRight, 3) X(SmallLeft, 4)
WV_DEFINE_ENUM(SkuType, uint8_t, WV_SKU_TYPE)

#define WV_FORCE_LEVEL(X) X(Small, 1) X(Normal, 2) X(Full, 3)
WV_DEFINE_ENUM(ForceLevel, uint8_t, WV_FORCE_LEVEL)

#define WV_FINGER_ID(X) X(Thumb, 1) X(ThumbAux, 2) X(Index, 3) X(Middle, 4) X(Ring, 5) X(Pinky, 6)
WV_DEFINE_ENUM(FingerId, uint8_t, WV_FINGER_ID)

#define WV_FINGER_UNIT_MODE(X) X(Normalized, 0) X(Physical, 1)
WV_DEFINE_ENUM(FingerUnitMode, uint8_t, WV_FINGER_UNIT_MODE)

#define WV_MOTOR_STATE(X) X(Idle, 0) X(Running, 1) X(Stall, 2) X(Turbo, 3)
WV_DEFINE_ENUM(MotorState, uint8_t, WV_MOTOR_STATE)

#define WV_LED_MODE(X) \
    X(None, 0) X(Shutdown, 1) X(Keep, 2) X(Blink, 3) X(OneShot, 4) X(Blink0_5Hz, 5) X(Blink2Hz, 6)
WV_DEFINE_ENUM(LedMode, uint8_t, WV_LED_MODE)

#define WV_LED_COLOR(X) X(Unchanged, 0) X(R, 1) X(G, 2) X(RG, 3) X(B, 4) X(RB, 5) X(GB, 6) X(RGB, 7)
WV_DEFINE_ENUM(LedColor, uint8_t, WV_LED_COLOR)

#define WV_PRESS_STATE(X) X(None, 0) X(Down, 1) X(Up, 2)
WV_DEFINE_ENUM(PressState, uint8_t, WV_PRESS_STATE)

#define WV_ACTION_SEQUENCE_ID(X)                                                                          \
    X(DefaultGestureOpen, 1) X(DefaultGestureFist, 2) X(DefaultGesturePinchTwo, 3)                        \
    X(DefaultGesturePinchThree, 4) X(DefaultGesturePinchSide, 5) X(DefaultGesturePoint, 6)                \
    X(CustomGesture1, 10) X(CustomGesture2, 11) X(CustomGesture3, 12) X(CustomGesture4, 13)               \
    X(CustomGesture5, 14) X(CustomGesture6, 15) X(CustomGesture7, 16) X(CustomGesture8, 17)               \
    X(CustomGesture9, 18) X(CustomGesture10, 19) X(CustomGesture11, 20) X(CustomGesture12, 21)            \
    X(CustomGesture13, 22) X(CustomGesture14, 23) X(CustomGesture15, 24) X(CustomGesture16, 25)           \
    X(CustomGesture17, 26) X(CustomGesture18, 27) X(CustomGesture19, 28) X(CustomGesture20, 29)           \
    X(CustomGesture21, 30) X(CustomGesture22, 7) X(CustomGesture23, 8) X(CustomGesture24, 9)
WV_DEFINE_ENUM(ActionSequenceId, uint8_t, WV_ACTION_SEQUENCE_ID)

#define WV_ACTION_CMD(X) X(SetStart, 1) X(SetFinish, 2) X(ReadStart, 3) X(ReadFinish, 4) X(Save, 5) X(Run, 6)
WV_DEFINE_ENUM(ActionCmd, uint8_t, WV_ACTION_CMD)

#define WV_ACTION_STATUS(X) X(Idle, 0) X(Running, 1) X(Completed, 2) X(Error, 3)
WV_DEFINE_ENUM(ActionStatus, uint8_t, WV_ACTION_STATUS)

#define WV_DFU_STATE(X) X(Idle, 0) X(Starting, 1) X(Started, 2) X(Transfer, 3) X(Completed, 4) X(Aborted, 5)
WV_DEFINE_ENUM(DfuState, uint8_t, WV_DFU_STATE)

// Bit rates by link code.
inline constexpr std::array<uint32_t, 4> BAUDRATE_BPS{115200, 57600, 19200, 460800};
// Indexed by BaudrateCAN value, with 11 entries for codes 0 through 10. Baud1Mbps is 7, whose
// entry is 1000, and Baud5Mbps is 10, whose entry is 5000. The unit is kilobits per second, unlike
// BAUDRATE_BPS, so 1000 here means 1,000,000 bits per second.
inline constexpr std::array<uint32_t, 11> CANFD_BITRATES_KBPS{100, 125, 200, 250, 400, 500, 800, 1000, 2000, 4000, 5000};

}  // namespace wv::zelto
#undef WV_ENUM_NS_
