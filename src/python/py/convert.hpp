#pragma once
// Conversion of Python values to C++ arguments (one function per kind) and of results back.
// Every `extract` returns std::nullopt with a Python exception set on failure; the caller that
// knows the argument's name then calls prefix_argument_error to make a TypeError read
// "argument '<name>': <text>", keeping its cause.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "python/py/errors.hpp"
#include "python/py/ref.hpp"

namespace wv::py {

// Integers: an int (bool counts) or an object with __index__, range-checked against T.
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::optional<T> extract_int(PyObject* o) {
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (!idx) return std::nullopt;
    if constexpr (std::same_as<T, uint64_t>) {
        unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
        return static_cast<T>(v);
    } else {
        long long v = PyLong_AsLongLong(idx.get());
        if (v == -1 && PyErr_Occurred()) return std::nullopt;
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max())) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return std::nullopt;
        }
        return static_cast<T>(v);
    }
}

std::optional<bool> extract_bool(PyObject* o);
std::optional<std::string> extract_str(PyObject* o);
// A sequence other than str, each item converted by `item`.
template <class T, class F>
std::optional<std::vector<T>> extract_list(PyObject* o, F item) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return std::nullopt;
    }
    if (!PySequence_Check(o)) {
        PyErr_SetString(PyExc_TypeError, conversion_text(o, "Sequence").c_str());
        return std::nullopt;
    }
    std::vector<T> out;
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) PyErr_Clear();
    else out.reserve(static_cast<size_t>(n));
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return std::nullopt;
    while (true) {
        Ref x = Ref::steal(PyIter_Next(it.get()));
        if (!x) {
            if (PyErr_Occurred()) return std::nullopt;
            break;
        }
        auto v = item(x.get());
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}
std::optional<std::vector<uint16_t>> extract_u16_list(PyObject* o);
std::optional<std::vector<int16_t>> extract_i16_list(PyObject* o);
std::optional<std::vector<std::vector<uint16_t>>> extract_u16_lists(PyObject* o);
// An instance of `type` (or a subclass); otherwise TypeError with the conversion text.
bool check_instance(PyObject* o, PyObject* type, const char* target_name);

// Rewrites a pending TypeError as "argument '<name>': <text>" keeping its cause.
void prefix_argument_error(const char* name);

// Results.
PyObject* to_py(bool v);
PyObject* to_py(const std::string& v);
PyObject* to_py_float(double v);
template <std::integral T>
    requires(!std::same_as<T, bool>)
PyObject* to_py(T v) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(v));
    else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}
template <class T>
PyObject* to_py_list(const std::vector<T>& v) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* item = to_py(v[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
}
inline PyObject* empty_tuple() { return PyTuple_New(0); }

}  // namespace wv::py
