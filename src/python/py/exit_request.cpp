/*
 * Keeps, for each thread, a chain of open ExceptionToRaise scopes linked through outer_, with
 * t_innermost at its head. Constructing a scope pushes it and destroying one restores its outer
 * scope, so scopes must close in the reverse order they were opened. The catch functions fetch the
 * pending exception and hand it to the innermost scope, which keeps only the first one.
 */
#include "python/py/exit_request.hpp"

namespace wv::py {
namespace {
thread_local ExceptionToRaise* t_innermost = nullptr;
}  // namespace

ExceptionToRaise::ExceptionToRaise(void (*on_caught)(void*), void* arg)
    : on_caught_(on_caught), arg_(arg), outer_(t_innermost) {
    t_innermost = this;
}

ExceptionToRaise::~ExceptionToRaise() {
    t_innermost = outer_;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
}

void ExceptionToRaise::raise() {
    PyErr_Restore(type_, value_, trace_);
    // PyErr_Restore takes the references, so the fields are cleared to stop the destructor from
    // releasing them a second time.
    type_ = value_ = trace_ = nullptr;
}

void ExceptionToRaise::take(PyObject* type, PyObject* value, PyObject* trace) {
    if (type_ != nullptr) {  // the call ends on the first one already
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return;
    }
    type_ = type;
    value_ = value;
    trace_ = trace;
    if (on_caught_ != nullptr) on_caught_(arg_);
}

bool catch_exit_request() {
    ExceptionToRaise* c = t_innermost;
    if (c == nullptr) return false;
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    c->take(type, value, trace);
    return true;
}

bool catch_memory_error() {
    ExceptionToRaise* c = t_innermost;
    if (c == nullptr) return false;
    // A MemoryError is set when nothing is pending, so the scope always receives an exception.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    c->take(type, value, trace);
    return true;
}

}  // namespace wv::py
