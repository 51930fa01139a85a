#pragma once
// The four filter-state classes of the data-handling side (read-only float attributes, no
// constructor); their tables are in data_handler.cpp.
#include "data_handler/filters.hpp"
#include "python/py/record_class.hpp"

WV_DECLARE_RECORD(wv::data_handler::LowPassFilter)
WV_DECLARE_RECORD(wv::data_handler::HighPassFilter)
WV_DECLARE_RECORD(wv::data_handler::BandPassFilter)
WV_DECLARE_RECORD(wv::data_handler::BandStopFilter)
