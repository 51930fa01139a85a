#pragma once
// Vocabulary of the data-handling side: mains-noise kinds and down-sampling operations.
#include <cstdint>

#include "utils/enum_table.hpp"

#define WV_ENUM_NS_ wv::data_handler
namespace wv::data_handler {

#define WV_NOISE_TYPES(X) X(FIFTY, 0) X(SIXTY, 1) X(FIFTY_AND_SIXTY, 2)
WV_DEFINE_ENUM(NoiseTypes, uint8_t, WV_NOISE_TYPES)

#define WV_DOWNSAMPLING_OPERATIONS(X) \
    X(Mean, 0) X(Median, 1) X(Max, 2) X(Min, 3) X(Sum, 4) X(First, 5) X(Last, 6) X(Extremes, 7)
WV_DEFINE_ENUM(DownsamplingOperations, uint8_t, WV_DOWNSAMPLING_OPERATIONS)

}  // namespace wv::data_handler
#undef WV_ENUM_NS_
