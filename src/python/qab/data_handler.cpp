// Root classes of the data-handling side: the noise and down-sampling enumerations and the four
// filter-state classes (read-only float attributes, no constructor).
#include "python/qab/data_handler.hpp"

#include "data_handler/enums.hpp"
#include "python/py/enum_class.hpp"
#include "python/registry.hpp"

namespace wv::py {
namespace {

using namespace wv::data_handler;
// Module under which the four filter-state record classes are registered.
constexpr const char* kModule = "wv_zelto_sdk";

// Field converter for double members: py_type gives the Python type name "float", and to turns a
// value into a Python float through to_py_float.
struct DoubleConv {
    static std::string py_type() { return "float"; }
    static PyObject* to(double v) { return to_py_float(v); }
};

// Makes one field definition for the double member M, with its record type deduced from M by
// record_of, converted through DoubleConv.
template <auto M>
constexpr FieldDef<record_of<M>> f64(const char* name) {
    return field<M, DoubleConv>(name);
}

}  // namespace

// The field table and spec are function-local statics, built once on first call and kept for the
// program's life; attributes appear in the table's order.
const RecordSpec<LowPassFilter>& RecordTraits<LowPassFilter>::spec() {
    using R = LowPassFilter;
    static const FieldDef<R> fields[] = {f64<&R::a>("a"),   f64<&R::d1>("d1"), f64<&R::d2>("d2"),
                                         f64<&R::w0>("w0"), f64<&R::w1>("w1"), f64<&R::w2>("w2")};
    static const RecordSpec<R> s{{"LowPassFilter", nullptr, ""}, kModule, fields, {}};
    return s;
}

const RecordSpec<HighPassFilter>& RecordTraits<HighPassFilter>::spec() {
    using R = HighPassFilter;
    static const FieldDef<R> fields[] = {f64<&R::a>("a"),   f64<&R::d1>("d1"), f64<&R::d2>("d2"),
                                         f64<&R::w0>("w0"), f64<&R::w1>("w1"), f64<&R::w2>("w2")};
    static const RecordSpec<R> s{{"HighPassFilter", nullptr, ""}, kModule, fields, {}};
    return s;
}

const RecordSpec<BandPassFilter>& RecordTraits<BandPassFilter>::spec() {
    using R = BandPassFilter;
    // BandPassFilter adds d3, d4, w3 and w4 to the six low- and high-pass fields, giving ten.
    static const FieldDef<R> fields[] = {f64<&R::a>("a"),   f64<&R::d1>("d1"), f64<&R::d2>("d2"), f64<&R::d3>("d3"),
                                         f64<&R::d4>("d4"), f64<&R::w0>("w0"), f64<&R::w1>("w1"), f64<&R::w2>("w2"),
                                         f64<&R::w3>("w3"), f64<&R::w4>("w4")};
    static const RecordSpec<R> s{{"BandPassFilter", nullptr, ""}, kModule, fields, {}};
    return s;
}

const RecordSpec<BandStopFilter>& RecordTraits<BandStopFilter>::spec() {
    using R = BandStopFilter;
    // BandStopFilter has the ten band-pass fields plus r and s, twelve in all.
    static const FieldDef<R> fields[] = {f64<&R::a>("a"),   f64<&R::d1>("d1"), f64<&R::d2>("d2"), f64<&R::d3>("d3"),
                                         f64<&R::d4>("d4"), f64<&R::w0>("w0"), f64<&R::w1>("w1"), f64<&R::w2>("w2"),
                                         f64<&R::w3>("w3"), f64<&R::w4>("w4"), f64<&R::r>("r"),   f64<&R::s>("s")};
    static const RecordSpec<R> s{{"BandStopFilter", nullptr, ""}, kModule, fields, {}};
    return s;
}

}  // namespace wv::py

namespace wv::python {

// The two enumerations are registered under the top-level module, unlike the kit's enumerations in
// qab.
PyTypeObject* noise_types_type() { return py::enum_type<data_handler::NoiseTypes>("wv_zelto_sdk"); }
PyTypeObject* downsampling_operations_type() {
    return py::enum_type<data_handler::DownsamplingOperations>("wv_zelto_sdk");
}
PyTypeObject* low_pass_filter_type() { return py::record_type<data_handler::LowPassFilter>(); }
PyTypeObject* high_pass_filter_type() { return py::record_type<data_handler::HighPassFilter>(); }
PyTypeObject* band_pass_filter_type() { return py::record_type<data_handler::BandPassFilter>(); }
PyTypeObject* band_stop_filter_type() { return py::record_type<data_handler::BandStopFilter>(); }

}  // namespace wv::python
