#pragma once
// The coroutine method bridge: a call converts its arguments on the caller's thread, returns an
// asyncio future of the running loop at once, and runs the operation as a task on the runtime.
// Cancelling the future cancels the task: the operation is dropped where it waits (a context lock
// it waits for is never taken, a bus exchange in flight is abandoned) and nothing is delivered.
//
// Where it runs: on the awaiting loop's own thread (runtime/loop_exec.hpp). The call starts the
// task and runs it until its first wait for the bus or for another task, so a call that needs no
// I/O is resolved before the call returns; its later steps, the reply waits included, are run by
// the loop through its scheduler (asyncio_selector.hpp), which resolves the future in the same
// turn. A loop that cannot watch a descriptor leaves the task to a runtime worker, and gets the
// result through call_soon_threadsafe from there.
//
// A loop that closes before a call's end reached it (a call left without await when asyncio.run
// ends): the call stops where it is, as if its future had been cancelled, so that no attempt
// follows the one on the line; its outcome is dropped with one warning line naming the call.
//
//   PyObject* get_x(...) {           // arguments already converted
//       auto op = api::get_x(ctx, slave_id);
//       return bridge::call(std::move(op), &py::Conv<X>::to, {"PyModbusClient", "get_x"});
//   }
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "python/asyncio_selector.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/exit_request.hpp"
#include "python/py/python.hpp"
#include "python/py/ref.hpp"
#include "runtime/loop_exec.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"
#include "utils/error.hpp"

namespace wv::python::bridge {

// How a warning names a call: "PyModbusClient.set_finger_positions()" for a method,
// "modbus_open()" for a module function. Static texts; no class for a module function.
struct CallName {
    const char* cls = nullptr;
    const char* name = nullptr;
};

// One call's Python objects and, once the task has finished, its outcome. The Python objects are
// released with the interpreter lock (on the loop's thread, normally), or leaked once the
// interpreter is shutting down (taking the lock then would kill the thread).
class AwaitedCall : public LoopCall {
public:
    AwaitedCall(PyObject* loop, PyObject* future);
    virtual ~AwaitedCall();
    AwaitedCall(const AwaitedCall&) = delete;
    AwaitedCall& operator=(const AwaitedCall&) = delete;

    // On the worker `on`, once the outcome is stored: hands this call to its loop's thread.
    static void deliver(std::shared_ptr<AwaitedCall> self, const wv::runtime::Executor& on);

    // Interpreter lock held. Resolves the future now (we are on its loop's thread, in the top
    // frame of the module's code there, never under the task's coroutine frame): unless it was
    // cancelled, the outcome is converted and set_result or set_exception called. A
    // KeyboardInterrupt or SystemExit met on the way is kept for that top frame to raise.
    void resolve_here();
    // Interpreter lock held, on any thread: the completer scheduled through call_soon_threadsafe.
    void resolve_threadsafe();
    // Interpreter lock held: drops the Python objects now, so that the destructor need not take
    // the lock again.
    void release();

    // Interpreter lock held: attaches the done callback that cancels the task when the future is
    // cancelled. False with a Python error set.
    bool cancel_with_future(const wv::runtime::TaskHandle& handle);

    // Interpreter lock held: the loop closes with this call's future pending. The task is
    // cancelled (it stops where it waits, before another attempt), and one warning line names
    // the call; its outcome, whenever it comes, is dropped.
    void loop_closed() override;

    CallName name;
    std::shared_ptr<wv::runtime::LoopScheduler> scheduler;  // null: served through call_soon_threadsafe
    uint64_t task_id = 0;  // the task's own runner, while the call starts it (no scheduler)
    // The room of the step that resolves the future, taken when the call starts: the way back
    // to the loop then needs no memory (one served without a scheduler excepted).
    wv::runtime::ReservedPtr way_back;
    // The same for a loop served without a scheduler, when queueing to the worker needs memory.
    wv::runtime::PostRoom post_room;

protected:
    // Interpreter lock held: the value to resolve with (a new reference) and whether it is an
    // exception; nullptr when building it failed (the Python error is left set). Called through
    // the boundary: a std::bad_alloc thrown here resolves the future with MemoryError.
    virtual PyObject* outcome(bool& is_exception) = 0;
    // outcome(), with a C++ exception met while building it (a failed allocation in a result's
    // conversion or an error's text) made the pending Python exception that the future ends with
    // (nullptr returned).
    PyObject* outcome_or_error(bool& is_exception);
    static PyObject* outcome_of(AwaitedCall* self, bool* is_exception);
    // The Python value of a core error: RuntimeError, or the task-failure exception when fatal;
    // std::bad_alloc for one that ran out of memory. Inside outcome() only.
    static PyObject* error_value(const wv::Error& e);

private:
    bool cancelled() const;
    // One line on the log: the loop closed before this call's outcome reached it.
    void warn_loop_closed() const;
    PyObject* loop_;
    PyObject* future_;
    PyObject* done_callback_ = nullptr;
    wv::runtime::TaskHandle handle_;
    bool loop_gone_ = false;  // the loop closed first: the outcome goes nowhere, without another word
};

// Prepares a call: running loop, future, the loop's scheduler. Returns the future (new
// reference) and fills `into` through make(loop, future). nullptr with a Python error set
// (RuntimeError of asyncio when no loop runs, with a note, where exceptions take notes, that says
// where hand calls are made).
PyObject* prepare(std::shared_ptr<AwaitedCall> (*make)(PyObject*, PyObject*, void*), void* arg,
                  std::shared_ptr<AwaitedCall>& into);

template <class T>
using ToPy = PyObject* (*)(const T&);

template <class R, class Conv>
class Outcome final : public AwaitedCall {
public:
    Outcome(PyObject* loop, PyObject* future, Conv conv) : AwaitedCall(loop, future), conv_(std::move(conv)) {}
    std::optional<R> result;
    std::string thrown;
    bool out_of_memory = false;  // the task ended in a failed allocation: MemoryError

protected:
    PyObject* outcome(bool& is_exception) override {
        if (!result) {
            is_exception = true;
            if (out_of_memory) throw std::bad_alloc();  // MemoryError, at the boundary
            return error_value(wv::Error::fatal(std::move(thrown)));
        }
        if (!*result) {
            is_exception = true;
            return error_value(result->error());
        }
        is_exception = false;
        return conv_(*result);
    }

private:
    Conv conv_;
};

// Runs the operation and hands its outcome to the loop, where it resolves the future unless the
// future was cancelled. An exception escaping the operation is a fatal failure of the task: the
// future is rejected with the task-failure exception (never left pending). `conv` turns a
// successful result into a new Python reference (nullptr with a Python error set when that fails).
template <class R, class Conv>
asio::awaitable<void> run_and_deliver(asio::awaitable<R> op, std::shared_ptr<Outcome<R, Conv>> pending) {
    try {
        pending->result.emplace(co_await std::move(op));
    } catch (const std::bad_alloc&) {
        pending->out_of_memory = true;
    } catch (const std::exception& e) {
        pending->out_of_memory = !wv::runtime::unless_allocation_fails(
            [&] {
                pending->thrown = e.what();
                return true;
            },
            [] { return false; });
    } catch (...) {
        // Not a std::exception: the future is rejected with the fixed text. (The interpreter's
        // ending of a thread never unwinds to here: such a thread stops inside its call into
        // Python, see call_python.)
    }
    const auto on = co_await asio::this_coro::executor;
    // Queues the resolution: nothing here calls into Python.
    AwaitedCall::deliver(std::move(pending), on);
}

// Future, done callback, then the task: the task is started last, so that nothing runs when the
// call fails.
template <class R, class Conv>
PyObject* start(asio::awaitable<R> op, Conv conv, wv::runtime::Executor on, CallName name) {
    if (wv::runtime::stopped()) {
        PyErr_SetString(PyExc_RuntimeError, "the runtime has stopped at interpreter exit");
        return nullptr;
    }
    using O = Outcome<R, Conv>;
    std::shared_ptr<AwaitedCall> made;
    PyObject* future = prepare(
        [](PyObject* loop, PyObject* fut, void* c) -> std::shared_ptr<AwaitedCall> {
            return std::make_shared<O>(loop, fut, std::move(*static_cast<Conv*>(c)));
        },
        &conv, made);
    if (future == nullptr) return nullptr;  // op (and the context handle it holds) is released here
    made->name = name;
    const uint64_t id = made->task_id;
    auto handle = wv::runtime::TaskHandle::prepare(wv::runtime::task_executor(on, id, made->scheduler));
    if (!made->cancel_with_future(handle)) {
        made->release();
        Py_DECREF(future);
        return nullptr;
    }
    auto loop = made->scheduler;  // `made` moves into the task
    py::ExceptionToRaise exit_request;
    wv::runtime::start_task(run_and_deliver(std::move(op), std::static_pointer_cast<O>(std::move(made))), handle, id,
                            loop.get(), on);
    if (!exit_request.caught()) return future;
    // A Ctrl-C met while this call resolved a future or changed the selector: the caller gets it.
    Py_DECREF(future);
    exit_request.raise();
    return nullptr;
}

inline PyObject* empty_tuple(const wv::Status&) { return PyTuple_New(0); }

// `on`: the worker whose context serves the task's timers and port, and runs its steps when the
// calling loop cannot (runtime/loop_exec.hpp); a client's operations name their bus context's
// worker. `name`: how a warning names the call.
template <class T>
PyObject* call(asio::awaitable<wv::Result<T>> op, ToPy<T> to_py, wv::runtime::Executor on, CallName name) {
    return start(std::move(op), [to_py](const wv::Result<T>& r) { return to_py(*r); }, std::move(on), name);
}
template <class T>
PyObject* call(asio::awaitable<wv::Result<T>> op, ToPy<T> to_py, CallName name) {
    return call(std::move(op), to_py, wv::runtime::next_worker(), name);
}

// Operations that return nothing resolve to a new empty tuple.
inline PyObject* call_unit(asio::awaitable<wv::Status> op, wv::runtime::Executor on, CallName name) {
    return start(std::move(op), &empty_tuple, std::move(on), name);
}
inline PyObject* call_unit(asio::awaitable<wv::Status> op, CallName name) {
    return call_unit(std::move(op), wv::runtime::next_worker(), name);
}

}  // namespace wv::python::bridge
