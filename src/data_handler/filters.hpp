#pragma once
// State of the biquad filter stages (coefficients and delay lines). Plain values: nothing in the
// library runs a filter; the Python face shows the fields read-only.
namespace wv::data_handler {

struct LowPassFilter {
    double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};

struct HighPassFilter {
    double a = 0, d1 = 0, d2 = 0, w0 = 0, w1 = 0, w2 = 0;
};

struct BandPassFilter {
    double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
};

struct BandStopFilter {
    double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0, w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, r = 0, s = 0;
};

}  // namespace wv::data_handler
