#pragma once
// The coroutine method bridge: a call converts its arguments on the caller's thread, returns an
// asyncio future of the running loop at once, and runs the operation as a task on the runtime.
// The task resolves the future on the loop's thread through call_soon_threadsafe. Cancelling the
// future cancels the task: the operation is dropped where it waits (a context lock it waits for
// is never taken, a bus exchange in flight is abandoned) and nothing is delivered.
//
//   PyObject* get_x(...) {           // arguments already converted
//       auto op = api::get_x(ctx, slave_id);
//       return bridge::call(std::move(op), &py::Conv<X>::to);
//   }
#include <cxxabi.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "python/py/exit_gate.hpp"
#include "python/py/python.hpp"
#include "python/py/ref.hpp"
#include "runtime/runtime.hpp"
#include "utils/error.hpp"

namespace wv::python::bridge {

// Python objects a task holds: released with the interpreter lock, or leaked once the
// interpreter is shutting down (taking the lock then would kill the thread).
class Pending {
public:
    Pending(PyObject* loop, PyObject* context, PyObject* future);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // With the interpreter lock held: resolves the future with `value` (a new reference, stolen)
    // or, when value is nullptr, with the pending Python exception.
    void complete(PyObject* value);
    // With the interpreter lock held: rejects the future for a core error.
    void fail(const wv::Error& e);
    bool cancelled() const;
    // With the interpreter lock held: drops the Python objects now, so that the destructor need
    // not take the lock again.
    void release();

private:
    void schedule(PyObject* method_name, PyObject* arg);
    PyObject* loop_;
    PyObject* context_;
    PyObject* future_;
};

// Prepares a call: running loop, copied context, future. nullptr with a Python error set
// (RuntimeError of asyncio when no loop runs).
std::shared_ptr<Pending> prepare(PyObject** future_out);
// Attaches the done callback that cancels the task when the future is cancelled.
bool watch(PyObject* future, const wv::runtime::TaskHandle& handle);

template <class T>
using ToPy = PyObject* (*)(const T&);

// Runs the operation and hands its outcome to the future, unless the future was cancelled. An
// exception escaping the operation is a fatal failure of the task: the future is rejected with
// the task-failure exception (never left pending). `conv` turns a successful result into a new
// Python reference (nullptr with a Python error set when that fails).
template <class R, class Conv>
asio::awaitable<void> run_and_deliver(asio::awaitable<R> op, std::shared_ptr<Pending> pending, Conv conv) {
    std::optional<R> result;
    std::string thrown;
    try {
        result.emplace(co_await std::move(op));
    } catch (const abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
    }
    wv::py::GilGuard gil;
    if (!gil.ok()) co_return;
    if (!pending->cancelled()) {
        if (!result)
            pending->fail(wv::Error::fatal(std::move(thrown)));
        else if (!*result)
            pending->fail(result->error());
        else
            pending->complete(conv(*result));
    }
    pending->release();
}

// Future, done callback, then the task: the task is spawned last, so that nothing runs when the
// call fails, and so that the worker wakes once the caller is about to hand the interpreter lock
// back to its event loop.
template <class R, class Conv>
PyObject* start(asio::awaitable<R> op, Conv conv, wv::runtime::Executor on) {
    PyObject* future = nullptr;
    auto pending = prepare(&future);
    if (!pending) return nullptr;  // op (and the context handle it holds) is released here
    auto handle = wv::runtime::TaskHandle::prepare(std::move(on));
    if (!watch(future, handle)) {
        Py_DECREF(future);
        return nullptr;
    }
    handle.start(run_and_deliver(std::move(op), std::move(pending), std::move(conv)));
    return future;
}

inline PyObject* empty_tuple(const wv::Status&) { return PyTuple_New(0); }

// `on`: the worker to run on; a client's operations run on its bus context's worker.
template <class T>
PyObject* call(asio::awaitable<wv::Result<T>> op, ToPy<T> to_py,
               wv::runtime::Executor on = wv::runtime::new_strand()) {
    return start(std::move(op), [to_py](const wv::Result<T>& r) { return to_py(*r); }, std::move(on));
}

// Operations that return nothing resolve to a new empty tuple.
inline PyObject* call_unit(asio::awaitable<wv::Status> op, wv::runtime::Executor on = wv::runtime::new_strand()) {
    return start(std::move(op), &empty_tuple, std::move(on));
}

}  // namespace wv::python::bridge
