#pragma once
// Commands of the hand's firmware-update command protocol (V2 hands): the code byte and its
// payload, sent either in a serial frame (0xA5, slave id, length, data, sum) or raw over CAN FD,
// where the frame identifier carries the slave id. Pure functions: no log, no state.
#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.hpp"

#ifndef WV_DFU_GUARD
#error "WV_DFU_GUARD must be defined by the build (CMake cache entry of the same name)"
#endif

namespace wv::proto::zelto {

enum class DfuCmd : uint8_t {
    QueryDeviceInfo = 0xF0,
    StartUpgrade = 0xF1,
    TransferData = 0xF2,
    TransferDone = 0xF3,
    ExitUpgrade = 0xF4,
};

inline constexpr uint8_t kDfuFrameHeader = 0xA5;
inline constexpr size_t kDfuMaxData = 64;

// The value the hand's bootloader compares before it accepts StartUpgrade; it belongs to the
// hand's firmware, so it is a build setting (see README), not a secret of this library.
static_assert(WV_DFU_GUARD >= 0 && WV_DFU_GUARD <= 0xFFFFFF, "WV_DFU_GUARD must fit three bytes");
inline constexpr uint32_t kDfuGuard = static_cast<uint32_t>(WV_DFU_GUARD);

// Data (code + payload) longer than 64 bytes: "DATA length exceeds 64 bytes".
Result<std::vector<uint8_t>> build_dfu_frame(uint8_t code, std::span<const uint8_t> payload, uint8_t slave_id,
                                             bool raw);

std::vector<uint8_t> build_dfu_query(uint8_t slave_id, bool raw);
// Sizes and offsets travel as their low 24 bits.
std::vector<uint8_t> build_dfu_start(uint8_t slave_id, uint32_t image_size, bool raw);
Result<std::vector<uint8_t>> build_dfu_transfer(uint8_t slave_id, uint32_t offset, std::span<const uint8_t> chunk,
                                                bool raw);
std::vector<uint8_t> build_dfu_done(uint8_t slave_id, uint32_t crc, bool raw);
std::vector<uint8_t> build_dfu_exit(uint8_t slave_id, bool raw);

}  // namespace wv::proto::zelto
