// The typed half of the module's type stubs, for scripts/gen_stubs.py on the build machine: the
// operation table (the hand client's methods) and the record tables, with the Python type of
// every parameter, result, attribute and record method, taken from the conversion kind each one
// uses. Never shipped: the generator imports it beside the built module.
//
// tables() returns JSON (record_class(name) the class of one record):
//   {"ops": [{"name", "params": [[name, type], ...], "result"}, ...],          (slave_id first)
//    "records": {"<Class>": {"module", "fields": [[name, type, argument type], ...],
//                            "methods": [[name, result type], ...]}, ...}}
#include <string>
#include <tuple>
#include <type_traits>

#include "python/canfd_message.hpp"
#include "python/py/record_class.hpp"
#include "python/py/types.hpp"
#include "python/qab/data_handler.hpp"
#include "python/zelto/records.hpp"
#include "utils/json.hpp"
#include "zelto/api/ops.hpp"

namespace {

namespace api = wv::zelto::api;
namespace ota = wv::zelto::device_ota;
using wv::utils::json::append_string;

// The argument kinds of the hand client's methods (python/zelto/methods_ops.cpp, arg_from): the
// update's two callables are called with (slave id, state number) and (slave id, fraction done).
template <class T>
std::string arg_type() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, ota::DfuStateFn>) return "Callable[[int, int], object]";
    else if constexpr (std::is_same_v<T, ota::DfuProgressFn>) return "Callable[[int, float], object]";
    else return wv::py::py_arg_type<wv::py::Conv<T>>();
}

// Operations that return nothing resolve to an empty tuple.
template <class R>
std::string result_type() {
    if constexpr (std::is_void_v<R>) return "tuple[()]";
    else return wv::py::Conv<R>::py_type();
}

void append_pair(std::string& out, const std::string& a, const std::string& b) {
    out += '[';
    append_string(out, a);
    out += ',';
    append_string(out, b);
    out += ']';
}

template <class Row, size_t... I>
void append_op(std::string& out, const Row& row, std::index_sequence<I...>) {
    using Args = typename Row::Args;
    out += "{\"name\":";
    append_string(out, row.name);
    out += ",\"params\":[";
    append_pair(out, "slave_id", "int");
    ((out += ',', append_pair(out, row.params[I], arg_type<std::tuple_element_t<I, Args>>())), ...);
    out += "],\"result\":";
    append_string(out, result_type<typename Row::Value>());
    out += '}';
}

template <class R>
void append_record(std::string& out) {
    const auto& spec = wv::py::RecordTraits<R>::spec();
    if (out.back() != '{') out += ',';
    append_string(out, spec.doc.name);
    out += ":{\"module\":";
    append_string(out, spec.module);
    out += ",\"fields\":[";
    for (size_t i = 0; i < spec.fields.size(); ++i) {
        const auto& f = spec.fields[i];
        if (i) out += ',';
        out += '[';
        append_string(out, f.name);
        out += ',';
        append_string(out, f.type());
        out += ',';
        append_string(out, f.arg_type());
        out += ']';
    }
    out += "],\"methods\":[";
    for (size_t i = 0; i < spec.methods.size(); ++i) {
        if (i) out += ',';
        append_pair(out, spec.methods[i].name, spec.methods[i].result_type());
    }
    out += "]}";
}

namespace z = wv::zelto;
namespace dh = wv::data_handler;
using Records = std::tuple<z::SerialPortCfg, z::DeviceInfo, z::MotorStatusData, z::TouchRawData, z::TouchFingerItem,
                           z::TouchSensorItem, z::LedInfo, z::ButtonPressEvent, z::ActionSequenceItem,
                           z::ActionSequence, z::TurboConfig, wv::modbus::CanFdMessage, dh::LowPassFilter,
                           dh::HighPassFilter, dh::BandPassFilter, dh::BandStopFilter>;

template <class... R>
void append_records(std::string& out, std::tuple<R...>*) {
    out += '{';
    (append_record<R>(out), ...);
    out += '}';
}

std::string tables_json() {
    std::string out = "{\"ops\":[";
    std::apply(
        [&](const auto&... row) {
            bool first = true;
            ((out += first ? "" : ",", first = false,
              append_op(out, row, std::make_index_sequence<std::tuple_size_v<typename std::remove_cvref_t<decltype(row)>::Args>>{})),
             ...);
        },
        api::kHandOps);
    out += "],\"records\":";
    append_records(out, static_cast<Records*>(nullptr));
    out += '}';
    return out;
}

PyObject* tables(PyObject*, PyObject*) {
    const std::string json = tables_json();
    return PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

// The class of a record by its Python name, built from the same tables as the module's (a
// record the module registers nowhere has no class until an instance of it is handed out).
template <class... R>
PyObject* find_record_class(std::string_view name, std::tuple<R...>*) {
    PyTypeObject* found = nullptr;
    ((found == nullptr && name == wv::py::RecordTraits<R>::spec().doc.name ? found = wv::py::record_type<R>() : found),
     ...);
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "no record class %s", std::string(name).c_str());
        return nullptr;
    }
    Py_INCREF(found);
    return reinterpret_cast<PyObject*>(found);
}

PyObject* record_class(PyObject*, PyObject* arg) {
    const char* name = PyUnicode_AsUTF8AndSize(arg, nullptr);
    if (name == nullptr) return nullptr;
    return find_record_class(name, static_cast<Records*>(nullptr));
}

PyMethodDef kFunctions[] = {
    {"tables", wv::py::as_cfunc<tables>(), METH_NOARGS, nullptr},
    {"record_class", wv::py::as_cfunc<record_class>(), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "wv_stub_types", nullptr, -1, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

PyObject* make_module() { return PyModule_Create(&kModule); }

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_wv_stub_types() {
    return wv::py::guarded<&make_module>();
}
