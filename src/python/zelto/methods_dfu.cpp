// PyModbusClient.start_dfu: the hand's firmware update, with its state and progress reported to
// two Python callables. The update queues its reports; one consumer per update calls these
// callables on the blocking pool, in order, so the update never waits for Python and the calls
// of one callable never overlap.
#include <memory>
#include <string>

#include "python/callback.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/ref.hpp"
#include "python/bridge.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/zelto/methods_ops.hpp"
#include "python/zelto/modbus_client.hpp"
#include "runtime/runtime.hpp"
#include "utils/log.hpp"
#include "zelto/api/dfu.hpp"

namespace wv::python {
namespace {
namespace ota = wv::zelto::device_ota;
using wv::zelto::DfuState;
constexpr const char* kTarget = kClientTarget;

using SharedCallable = std::shared_ptr<HostCallable>;

// On a thread of the blocking pool (the update's report consumer): one call of the callable
// with (slave id, value).
void call_python(const HostCallable& fn, uint8_t slave_id, PyObject* (*make_value)(double), double value) {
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

PyObject* state_value(double v) { return PyLong_FromLong(static_cast<long>(v)); }
PyObject* progress_value(double v) { return PyFloat_FromDouble(v); }

ota::DfuStateFn dfu_state_callback(SharedCallable fn, uint8_t slave_id) {
    return [fn = std::move(fn), slave_id](DfuState s) {
        WV_DEBUG(kTarget, "DFU state: {}", s);
        call_python(*fn, slave_id, &state_value, static_cast<double>(s));
    };
}

ota::DfuProgressFn dfu_progress_callback(SharedCallable fn, uint8_t slave_id) {
    return [fn = std::move(fn), slave_id](float p) {
        WV_DEBUG(kTarget, "DFU progress: {:.2f}%", p * 100.0f);
        call_python(*fn, slave_id, &progress_value, static_cast<double>(p));
    };
}

constexpr const char* start_dfu_params[] = {"slave_id", "dfu_file_path", "wait_secs", "dfu_state_cb",
                                            "dfu_progress_cb"};

}  // namespace

PyObject* start_dfu_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "start_dfu", start_dfu_params, std::size(start_dfu_params)};
    PyObject* a[std::size(start_dfu_params)];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    auto slave = py::extract_int<uint8_t>(a[0]);
    if (!slave) return py::prefix_argument_error("slave_id"), nullptr;
    auto path = py::extract_str(a[1]);
    if (!path) return py::prefix_argument_error("dfu_file_path"), nullptr;
    auto wait_secs = py::extract_int<uint64_t>(a[2]);
    if (!wait_secs) return py::prefix_argument_error("wait_secs"), nullptr;
    auto state_holder = std::make_shared<HostCallable>(a[3]);
    auto progress_holder = std::make_shared<HostCallable>(a[4]);
    const auto& ctx = client_ctx(self);
    auto op = wv::zelto::api::start_dfu(ctx, *slave, std::move(*path), *wait_secs,
                                        dfu_state_callback(std::move(state_holder), *slave),
                                        dfu_progress_callback(std::move(progress_holder), *slave));
    return bridge::call_unit(std::move(op), ctx.executor());
}

}  // namespace wv::python
