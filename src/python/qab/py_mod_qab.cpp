// The child module `qab`: the kit's enumerations, the kit device class and the twelve sample
// buffer functions.
#include "proto/qab/enums.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/module.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "python/registry.hpp"
#include "qab/buffers.hpp"

namespace wv::python {
namespace {

namespace kit = wv::proto::qab;
using TypeFactory = PyTypeObject* (*)();

// Every kit enumeration is made under the child module name "wv_zelto_sdk.qab".
template <class E>
PyTypeObject* qab_enum() {
    return py::enum_type<E>("wv_zelto_sdk.qab");
}

// ---- buffer functions -----------------------------------------------------------------------
// Records are taken out under the buffer's lock; decoding and the Python rows come after it.

template <class T>
PyObject* row_to_py(const std::vector<T>& row) {
    // The Ref owns the new list, so any early return below drops it with the items already set; a
    // null from PyList_New returns null with its error set.
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(row.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < row.size(); ++i) {
        PyObject* item = nullptr;
        // Floating-point values go through to_py_float, all other element types through the
        // generic to_py.
        if constexpr (std::is_floating_point_v<T>) item = py::to_py_float(row[i]);
        else item = py::to_py(row[i]);
        if (item == nullptr) return nullptr;
        // The list's slots start empty and each is filled once, and SetItem takes over the item's
        // reference, so no decref follows.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
}

// Parses take as uint64 and clean as bool, takes the records from the buffer, maps each through
// Row to a vector, and returns a list of lists, one per record.
template <class T, auto Row>
PyObject* take_rows(qab::SampleBuffer<T>& (*buffer)(), const char* name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kw) {
    static constexpr const char* kParams[] = {"take", "clean"};
    // A null class name marks a module-level function rather than a method.
    const py::Signature sig{nullptr, name, kParams, 2};
    auto a = py::typed_args<uint64_t, bool>(sig, args, nargs, kw);
    if (!a) return nullptr;
    const auto [take, clean] = *a;
    // The records are in this local vector from here on; a conversion failure below returns null
    // with them dropped, not put back in the buffer.
    std::vector<T> records = buffer().take(take, clean);
    py::Ref rows = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!rows) return nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
        PyObject* row = row_to_py(Row(records[i]));
        if (row == nullptr) return nullptr;
        PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), row);  // steals
    }
    return rows.release();
}

// Parses one uint64 under the name param and passes it to set_limit as a size_t; returns None.
template <class T>
PyObject* set_limit(qab::SampleBuffer<T>& (*buffer)(), const char* name, const char* param, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kw) {
    // Not static, because the parameter name differs from buffer to buffer.
    const char* params[] = {param};
    const py::Signature sig{nullptr, name, params, 1};
    auto a = py::typed_args<uint64_t>(sig, args, nargs, kw);
    if (!a) return nullptr;
    buffer().set_limit(static_cast<size_t>(std::get<0>(*a)));
    Py_RETURN_NONE;
}

// For each buffer kind, defines get_KIND_buffer, qab_clear_KIND_buffer and qab_set_KIND_buffer_cfg
// with their method tables; PARAM is the limit's keyword name, shown in the signature.
#define WV_KIT_BUFFER_FNS_(KIND, BUF, T, ROW, PARAM)                                                              \
    PyObject* get_##KIND##_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {              \
        return take_rows<T, &qab::ROW>(&qab::BUF, "get_" #KIND "_buffer", args, nargs, kw);                       \
    }                                                                                                             \
    PyObject* qab_clear_##KIND##_buffer(PyObject*, PyObject*) {                                                    \
        qab::BUF().clear();                                                                                       \
        Py_RETURN_NONE;                                                                                           \
    }                                                                                                             \
    PyObject* qab_set_##KIND##_buffer_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {      \
        return set_limit<T>(&qab::BUF, "qab_set_" #KIND "_buffer_cfg", PARAM, args, nargs, kw);                   \
    }                                                                                                             \
    PyMethodDef get_##KIND##_buffer_def = {"get_" #KIND "_buffer", py::as_cfunc<get_##KIND##_buffer>(),             \
                                           METH_FASTCALL | METH_KEYWORDS, "get_" #KIND "_buffer(take, clean)\n--\n\n"}; \
    PyMethodDef qab_clear_##KIND##_buffer_def = {"qab_clear_" #KIND "_buffer",                                    \
                                                 py::as_cfunc<qab_clear_##KIND##_buffer>(), METH_NOARGS,            \
                                                 "qab_clear_" #KIND "_buffer()\n--\n\n"};                         \
    PyMethodDef qab_set_##KIND##_buffer_cfg_def = {"qab_set_" #KIND "_buffer_cfg",                                \
                                                   py::as_cfunc<qab_set_##KIND##_buffer_cfg>(),                     \
                                                   METH_FASTCALL | METH_KEYWORDS,                                 \
                                                   "qab_set_" #KIND "_buffer_cfg(" PARAM ")\n--\n\n"};
// Flex and AFE take their limit as buff_len, IMU and magnetometer under their own names.
WV_KIT_BUFFER_FNS_(flex, FLEX_BUFFER, qab_proto::FlexData, flex_row, "buff_len")
WV_KIT_BUFFER_FNS_(afe, AFE_BUFFER, qab_proto::AfeData, afe_row, "buff_len")
WV_KIT_BUFFER_FNS_(imu, IMU_BUFFER, qab_proto::ImuData, imu_row, "imu_buffer_len")
WV_KIT_BUFFER_FNS_(mag, MAG_BUFFER, qab_proto::MagData, mag_row, "mag_buffer_len")
#undef WV_KIT_BUFFER_FNS_

// Classes of the child module qab, in registration order.
const TypeFactory kQabClasses[] = {
    qab_enum<kit::SamplingRate>,  qab_enum<kit::AfeSampleRate>, qab_enum<kit::QabImuSampleRate>,
    qab_enum<kit::MagSampleRate>, qab_enum<kit::CtrlBoxPort>,   qab_device_type,
};

// Functions of the child module qab, in registration order.
PyMethodDef* const kQabFunctions[] = {
    &qab_set_flex_buffer_cfg_def, &qab_set_afe_buffer_cfg_def, &qab_set_imu_buffer_cfg_def,
    &qab_set_mag_buffer_cfg_def,  &qab_clear_flex_buffer_def,  &qab_clear_afe_buffer_def,
    &qab_clear_imu_buffer_def,    &qab_clear_mag_buffer_def,   &get_flex_buffer_def,
    &get_afe_buffer_def,          &get_imu_buffer_def,         &get_mag_buffer_def,
};

}  // namespace

// Adds every class, then every function, in table order; the first failure returns false, with
// anything already added left in the module.
bool register_qab_module(PyObject* m) {
    for (TypeFactory f : kQabClasses)
        if (!py::add_class(m, f())) return false;
    for (PyMethodDef* d : kQabFunctions)
        if (!py::add_function(m, d)) return false;
    return true;
}

}  // namespace wv::python
