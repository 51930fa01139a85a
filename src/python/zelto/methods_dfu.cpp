// The callables of PyModbusClient.start_dfu (a row of the operation table): the hand's firmware
// update reports its state and progress to two Python callables. The update queues its reports; one consumer per update calls these
// callables on the blocking pool, in order, so the update never waits for Python and the calls
// of one callable never overlap.
#include <memory>
#include <string>

#include "python/callback.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/ref.hpp"
#include "python/py/types.hpp"
#include "python/zelto/methods_ops.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"
#include "utils/log.hpp"

namespace wv::python {
namespace {
namespace ota = wv::zelto::device_ota;
using wv::zelto::DfuState;
constexpr const char* kTarget = kClientTarget;

// On a thread of the blocking pool (the update's report consumer): one call of the callable
// with (slave id, value).
void report_call(const HostCallable& fn, uint8_t slave_id, PyObject* (*make_value)(double), double value) {
    wv::py::GilGuard gil;
    if (!gil.ok()) return;
    wv::py::Ref args = wv::py::Ref::steal(PyTuple_New(2));
    PyObject* slave = PyLong_FromUnsignedLong(slave_id);
    PyObject* v = make_value(value);
    if (!args || slave == nullptr || v == nullptr) {
        Py_XDECREF(slave);
        Py_XDECREF(v);
        WV_ERROR(kTarget, "Failed to call Python callback: {}", take_exception_text(ExceptionText::Debug));
        return;
    }
    PyTuple_SetItem(args.get(), 0, slave);
    PyTuple_SetItem(args.get(), 1, v);
    auto r = fn.call(args.get(), ExceptionText::Debug);
    if (!r) WV_ERROR(kTarget, "Failed to call Python callback: {}", r.error().message);
}

// A failed allocation loses this report only, with an error line: the consumer goes on with the
// update's next ones (nothing awaits a report).
void call_report(const HostCallable& fn, uint8_t slave_id, PyObject* (*make_value)(double), double value) {
    wv::runtime::unless_allocation_fails([&] { report_call(fn, slave_id, make_value, value); },
                                         [] { WV_ERROR(kTarget, "Failed to call Python callback: {}", "out of memory"); });
}

PyObject* state_value(double v) { return PyLong_FromLong(static_cast<long>(v)); }
PyObject* progress_value(double v) { return PyFloat_FromDouble(v); }

}  // namespace

ota::DfuStateFn dfu_state_callback(PyObject* callable, uint8_t slave_id) {
    return [fn = std::make_shared<HostCallable>(callable), slave_id](DfuState s) {
        WV_DEBUG(kTarget, "DFU state: {}", s);
        call_report(*fn, slave_id, &state_value, static_cast<double>(s));
    };
}

ota::DfuProgressFn dfu_progress_callback(PyObject* callable, uint8_t slave_id) {
    return [fn = std::make_shared<HostCallable>(callable), slave_id](float p) {
        WV_DEBUG(kTarget, "DFU progress: {:.2f}%", p * 100.0f);
        call_report(*fn, slave_id, &progress_value, static_cast<double>(p));
    };
}

}  // namespace wv::python
