/*
 * Holds the non-template conversions: bool and str extraction, the 16-bit list helpers built on
 * extract_list and extract_int, the instance check, the argument-name prefix for TypeErrors, and
 * conversions of results back to Python objects. Each extraction that returns nothing leaves a
 * Python exception set.
 */
#include "python/py/convert.hpp"

#include <cstring>

namespace wv::py {

namespace {
// numpy's bool scalar is accepted like True/False.
bool is_numpy_bool(PyObject* o) {
    std::string name = type_name(o);
    // Accepted only when the type is named "bool_" or "bool" and its __module__ is exactly
    // "numpy"; a failure reading __module__ is cleared and the object counts as not a numpy bool.
    if (name != "bool_" && name != "bool") return false;
    Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
    if (!mod) {
        PyErr_Clear();
        return false;
    }
    const char* m = PyUnicode_Check(mod.get()) ? PyUnicode_AsUTF8AndSize(mod.get(), nullptr) : nullptr;
    if (m == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(m, "numpy") == 0;
}
}  // namespace

std::optional<bool> extract_bool(PyObject* o) {
    // Only True and False pass here; an int such as 1 falls through to the TypeError.
    if (PyBool_Check(o)) return o == Py_True;
    if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        // A failed truth test leaves its error set.
        if (t < 0) return std::nullopt;
        return t == 1;
    }
    PyErr_SetString(PyExc_TypeError, conversion_text(o, "PyBool").c_str());
    return std::nullopt;
}

std::optional<std::string> extract_str(PyObject* o) {
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, conversion_text(o, "PyString").c_str());
        return std::nullopt;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError
    return std::string(s, static_cast<size_t>(n));
}

std::optional<std::vector<uint16_t>> extract_u16_list(PyObject* o) {
    // Each item is range-checked, so 70000 or -1 in the list makes the whole extraction fail with
    // OverflowError.
    return extract_list<uint16_t>(o, [](PyObject* x) { return extract_int<uint16_t>(x); });
}
std::optional<std::vector<int16_t>> extract_i16_list(PyObject* o) {
    return extract_list<int16_t>(o, [](PyObject* x) { return extract_int<int16_t>(x); });
}
std::optional<std::vector<std::vector<uint16_t>>> extract_u16_lists(PyObject* o) {
    // An inner item that is not a sequence, or a str, fails the whole outer list.
    return extract_list<std::vector<uint16_t>>(o, [](PyObject* x) { return extract_u16_list(x); });
}

bool check_instance(PyObject* o, PyObject* type, const char* target_name) {
    int r = PyObject_IsInstance(o, type);
    if (r == 1) return true;
    // An error from the isinstance test itself is dropped and replaced by the conversion
    // TypeError.
    if (r < 0) PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, conversion_text(o, target_name).c_str());
    return false;
}

void prefix_argument_error(const char* name) {
    // Any other pending error is left unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes `value` an exception instance whose str() gives the message text.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    std::string text;
    if (v) {
        Ref s = Ref::steal(PyObject_Str(v.get()));
        const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
        if (c != nullptr) text = c;
        else PyErr_Clear();
    }
    // With name "value" and text "'str' object cannot be interpreted as an integer" this gives
    // "argument 'value': 'str' object cannot be interpreted as an integer".
    std::string full = std::string("argument '") + name + "': " + text;
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s", full.c_str()));
    if (!exc) return;  // keeps the error of the call
    if (v) {
        // The old exception's cause moves to the new one; the old exception itself is released by
        // its Ref on return.
        PyObject* cause = PyException_GetCause(v.get());  // new reference or NULL
        if (cause != nullptr) PyException_SetCause(exc.get(), cause);  // steals
    }
    PyErr_SetObject(PyExc_TypeError, exc.get());
}

PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(const std::string& v) {
    // Invalid UTF-8 bytes become U+FFFD instead of raising.
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}
PyObject* to_py_float(double v) { return PyFloat_FromDouble(v); }

}  // namespace wv::py
