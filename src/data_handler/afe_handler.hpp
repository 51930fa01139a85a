#pragma once
// Decoders of the kit's raw sample bytes. A byte string of the wrong length decodes to nothing
// (with an Error line): a sample split across a boundary cannot be trusted.
#include <cstdint>
#include <span>
#include <vector>

namespace wv::data_handler {

// Volts per count of the analog front end: 2.42 V reference, gain 6, 24-bit full scale.
inline constexpr double AFE_VOLTS_PER_COUNT = 2.42 / 6 / 8388607;

// Three-axis samples: little-endian signed 16-bit values, in wire order (x, y, z, x, ...).
std::vector<int16_t> parse_xyz_samples(std::span<const uint8_t> data);
// Analog-front-end samples: big-endian signed 24-bit counts, in microvolts.
std::vector<double> parse_afe_samples(std::span<const uint8_t> data);
// Flex samples: groups of six little-endian signed 16-bit values (channels 0..5), returned
// channel by channel (all of channel 0, then channel 1, ...).
std::vector<double> parse_flex_samples(std::span<const uint8_t> data);

}  // namespace wv::data_handler
