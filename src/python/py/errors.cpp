/*
 * Creates the module's two exception classes once and keeps them in file-level pointers, then
 * turns core errors and plain texts into pending Python exceptions. raise() sends a fatal error to
 * the fatal class and any other error to RuntimeError, and every raise helper returns nullptr so
 * that a caller can return its result directly. type_name and conversion_text build the message
 * for a failed argument conversion, and fall back to "object" when the type's name cannot be read.
 */
#include "python/py/errors.hpp"

#include <fmt/format.h>

#include "python/py/ref.hpp"

namespace wv::py {
namespace {
PyObject* g_fatal = nullptr;
PyObject* g_task = nullptr;
}  // namespace

PyObject* fatal_error_type() { return g_fatal; }
PyObject* task_failed_type() { return g_task; }

bool init_error_types() {
    if (g_fatal != nullptr) return true;
    g_fatal = PyErr_NewExceptionWithDoc("wv_zelto_sdk.FatalError",
                                        "A failure inside a call that could not be completed.", PyExc_BaseException,
                                        nullptr);
    if (g_fatal == nullptr) return false;
    // A RuntimeError, like every other failed hand call, so one `except RuntimeError` catches them all.
    g_task = PyErr_NewExceptionWithDoc("wv_zelto_sdk.TaskFailedError",
                                       "The task behind an awaitable ended in a failure.", PyExc_RuntimeError,
                                       nullptr);
    return g_task != nullptr;
}

PyObject* raise(const wv::Error& e) {
    if (e.is_fatal()) return raise_fatal(e.message);
    return raise_runtime_error(e.message);
}

PyObject* raise_fatal(std::string_view text) {
    // An empty text is replaced, so the fatal exception never carries an empty message.
    std::string t = text.empty() ? std::string("fatal failure without a message") : std::string(text);
    // Until init_error_types has built the fatal class, a fatal text is raised as a SystemError
    // instead.
    PyErr_SetString(g_fatal ? g_fatal : PyExc_SystemError, t.c_str());
    return nullptr;
}

PyObject* raise_type_error(std::string_view text) {
    PyErr_SetString(PyExc_TypeError, std::string(text).c_str());
    return nullptr;
}

PyObject* raise_runtime_error(std::string_view text) {
    PyErr_SetString(PyExc_RuntimeError, std::string(text).c_str());
    return nullptr;
}

std::string type_name(PyObject* obj) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (!name) {
        // Any failure while reading the name is cleared, so this never leaves an exception
        // pending.
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return std::string(s, static_cast<size_t>(n));
}

std::string conversion_text(PyObject* obj, std::string_view target) {
    return fmt::format("'{}' object cannot be converted to '{}'", type_name(obj), target);
}

}  // namespace wv::py
