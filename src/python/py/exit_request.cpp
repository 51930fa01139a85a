#include "python/py/exit_request.hpp"

namespace wv::py {
namespace {
thread_local ExitRequestCatch* t_innermost = nullptr;
}  // namespace

ExitRequestCatch::ExitRequestCatch(void (*on_caught)(void*), void* arg)
    : on_caught_(on_caught), arg_(arg), outer_(t_innermost) {
    t_innermost = this;
}

ExitRequestCatch::~ExitRequestCatch() {
    t_innermost = outer_;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
}

void ExitRequestCatch::raise() {
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
}

bool catch_exit_request() {
    ExitRequestCatch* c = t_innermost;
    if (c == nullptr) return false;
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (c->type_ != nullptr) {  // the call ends on the first one already
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return true;
    }
    c->type_ = type;
    c->value_ = value;
    c->trace_ = trace;
    if (c->on_caught_ != nullptr) c->on_caught_(c->arg_);
    return true;
}

}  // namespace wv::py
