#include "python/bridge.hpp"

#include <atomic>
#include <memory>
#include <new>

#include <asio/post.hpp>

#include "python/py/errors.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/exit_request.hpp"
#include "python/py/types.hpp"
#include "python/zelto/methods_ops.hpp"
#include "utils/log.hpp"

namespace wv::python::bridge {

using wv::runtime::running_steps_of;
using wv::runtime::Step;

namespace {

// Everything a call looks up, found once (with the interpreter lock held, which also guards
// these): names as interned strings, the two module functions, the completer, the done
// callback's type.
struct Names {
    PyObject* cancelled = nullptr;
    PyObject* done = nullptr;
    PyObject* create_future = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* remove_done_callback = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* is_closed = nullptr;
    PyObject* invalid_state = nullptr;  // asyncio.InvalidStateError
    PyObject* context_none = nullptr;   // {"context": None}
};
Names g;

// The loop of the last fallback completion and its bound call_soon_threadsafe. The strong
// reference to the loop keeps its address from being reused.
PyObject* g_last_loop = nullptr;
PyObject* g_last_call_soon = nullptr;

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

PyObject* module_attr(const char* module, const char* name) {
    py::Ref m = py::Ref::steal(PyImport_ImportModule(module));
    return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

bool ensure_names() {
    if (g.context_none != nullptr) return true;
    Names n;
    n.cancelled = intern("cancelled");
    n.done = intern("done");
    n.create_future = intern("create_future");
    n.add_done_callback = intern("add_done_callback");
    n.remove_done_callback = intern("remove_done_callback");
    n.set_result = intern("set_result");
    n.set_exception = intern("set_exception");
    n.call_soon_threadsafe = intern("call_soon_threadsafe");
    n.is_closed = intern("is_closed");
    if (!n.cancelled || !n.done || !n.create_future || !n.add_done_callback || !n.remove_done_callback ||
        !n.set_result || !n.set_exception || !n.call_soon_threadsafe || !n.is_closed)
        return false;
    n.get_running_loop = module_attr("asyncio", "get_running_loop");
    if (!n.get_running_loop) return false;
    n.invalid_state = module_attr("asyncio", "InvalidStateError");
    if (!n.invalid_state) return false;
    n.context_none = PyDict_New();
    if (!n.context_none || PyDict_SetItemString(n.context_none, "context", Py_None) < 0) return false;
    g = n;  // a failure above leaves the references of the lookups that worked (once per process)
    return true;
}

// -1 with a Python error set, else whether obj.name() is true.
int ask(PyObject* obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodObjArgs(obj, name, nullptr);
    if (r == nullptr) return -1;
    int yes = PyObject_IsTrue(r);
    Py_DECREF(r);
    return yes;
}

// -1 with a Python error set, else whether the future was cancelled.
int is_cancelled(PyObject* future) { return ask(future, g.cancelled); }

// On the loop's thread: checks once more that the future was not cancelled in the meantime.
PyObject* completer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) Py_RETURN_NONE;
    int c = is_cancelled(args[0]);
    if (c < 0) return nullptr;
    if (c == 1) Py_RETURN_NONE;
    return PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
}
PyMethodDef kCompleterDef = {"_wv_complete", py::as_cfunc<completer>(), METH_FASTCALL, nullptr};
PyObject* g_completer = nullptr;

std::atomic<uint64_t> g_next_task{1};

// The done callback: a small callable object holding the task's handle. A cancelled future
// cancels its task (at most once; cancel() is idempotent). A failure while asking the future is
// printed and counts as not cancelled.
struct DoneCallback {
    PyObject_HEAD
    wv::runtime::TaskHandle handle;
};

PyObject* done_call(PyObject* self, PyObject* args, PyObject*) {
    if (!PyTuple_Check(args) || PyTuple_Size(args) < 1) Py_RETURN_NONE;
    int c = is_cancelled(PyTuple_GetItem(args, 0));
    if (c < 0 && (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)))
        return nullptr;  // the loop raises it
    if (c < 0)
        PyErr_Print();
    else if (c == 1)
        reinterpret_cast<DoneCallback*>(self)->handle.cancel();
    Py_RETURN_NONE;
}

void done_dealloc(PyObject* self) {
    reinterpret_cast<DoneCallback*>(self)->handle.~TaskHandle();
    py::heap_dealloc(self);
}

py::TypeSpec done_spec() {
    return py::callable_spec<&done_call, &done_dealloc>("_wv_done", static_cast<int>(sizeof(DoneCallback)));
}

PyTypeObject* done_type() { return py::lazy_type<&done_spec>(); }

}  // namespace

// ---- AwaitedCall

AwaitedCall::AwaitedCall(PyObject* loop, PyObject* future) : loop_(loop), future_(future) {
    Py_INCREF(loop_);
    Py_INCREF(future_);
}

AwaitedCall::~AwaitedCall() {
    if (future_ == nullptr) return;
    wv::py::GilGuard gil;
    if (!gil.ok()) return;  // interpreter is going away: leave the objects to it
    release();
}

void AwaitedCall::release() {
    Py_CLEAR(loop_);
    Py_CLEAR(future_);
    Py_CLEAR(done_callback_);
}

bool AwaitedCall::cancelled() const {
    int c = is_cancelled(future_);
    if (c < 0) {
        if (!py::catch_exit_request()) PyErr_Print();
        return false;
    }
    return c == 1;
}

PyObject* AwaitedCall::error_value(const wv::Error& err) {
    if (err.is_fatal()) {
        std::string text = std::string(py::kTaskFailedPrefix) + (err.message.empty() ? "unknown error" : err.message);
        return PyObject_CallFunction(py::task_failed_type(), "s", text.c_str());
    }
    if (err.code == wv::Error::Code::OutOfMemory) throw std::bad_alloc();  // MemoryError, at the boundary
    return PyObject_CallFunction(PyExc_RuntimeError, "s", err.message.c_str());
}

PyObject* AwaitedCall::outcome_of(AwaitedCall* self, bool* is_exception) { return self->outcome(*is_exception); }

PyObject* AwaitedCall::outcome_or_error(bool& is_exception) {
    // Through the boundary: a C++ exception becomes the pending exception to resolve with.
    return py::guarded<&AwaitedCall::outcome_of>(this, &is_exception);
}

namespace {
// The method and value that resolve the future. Where the outcome could not be built (a failed
// conversion of a result, or of an error into its exception), the awaiting code gets the failure
// that stopped it, or a MemoryError where none can be had: the interpreter keeps those ready, so
// every call is resolved.
void resolution(PyObject* value, bool is_exception, py::Ref& method, py::Ref& arg) {
    if (value != nullptr) {
        method = py::Ref::borrow(is_exception ? g.set_exception : g.set_result);
        arg = py::Ref::steal(value);
        return;
    }
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    if (type != nullptr) PyErr_NormalizeException(&type, &exc, &tb);
    py::Ref t = py::Ref::steal(type), trace = py::Ref::steal(tb);
    method = py::Ref::borrow(g.set_exception);
    if (exc != nullptr) {
        arg = py::Ref::steal(exc);
        return;
    }
    PyErr_Clear();
    // Made from the interpreter's free list; failing that, the class (the future makes it).
    arg = py::Ref::steal(PyObject_CallNoArgs(PyExc_MemoryError));
    if (!arg) {
        PyErr_Clear();
        arg = py::Ref::borrow(PyExc_MemoryError);
    }
}
}  // namespace

namespace {
// future.method(arg), from the top frame of the module's code on the loop's thread. set_result
// schedules the future's callbacks, which may give up the interpreter lock: a thread that the
// interpreter ends there at exit stops inside, with nothing of ours to unwind.
PyObject* call_on_future(PyObject* future, PyObject* method, PyObject* arg) {
    return py::into_python([future, method, arg] { return PyObject_CallMethodObjArgs(future, method, arg, nullptr); });
}
}  // namespace

void AwaitedCall::resolve_here() {
    // Not asked first whether the future was cancelled: a cancelled one refuses its result below.
    if (future_ == nullptr) return;
    bool is_exception = false;
    PyObject* value = outcome_or_error(is_exception);
    if (value == nullptr && py::catch_exit_request()) return;
    py::Ref method, arg;
    resolution(value, is_exception, method, arg);
    // A future that is resolved cannot be cancelled any more: its done callback would only be
    // scheduled and run for nothing, one more callback of the loop per call.
    if (done_callback_ != nullptr) {
        py::Ref gone = py::Ref::steal(call_on_future(future_, g.remove_done_callback, done_callback_));
        if (!gone && !py::catch_exit_request()) PyErr_Clear();
    }
    py::Ref r = py::Ref::steal(call_on_future(future_, method.get(), arg.get()));
    if (r) return;
    if (py::catch_exit_request()) {
        // Raised before the future took its outcome (a signal handler ran on the way): it takes
        // it still, so that the awaiting task wakes. Raised after, while its callbacks were being
        // scheduled: the loop ends with it.
        py::Ref done = py::Ref::steal(PyObject_CallMethodObjArgs(future_, g.done, nullptr));
        if (done && PyObject_IsTrue(done.get()) == 0) {
            py::Ref again = py::Ref::steal(call_on_future(future_, method.get(), arg.get()));
            if (!again && !py::catch_exit_request()) PyErr_Clear();
        } else if (!done && !py::catch_exit_request()) {
            PyErr_Clear();
        }
        return;
    }
    // Cancelled meanwhile (its done callback, scheduled then, cancels the task): nothing is
    // delivered.
    if (PyErr_ExceptionMatches(g.invalid_state)) {
        PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &exc, &tb);
        if (cancelled()) {
            Py_XDECREF(type);
            Py_XDECREF(exc);
            Py_XDECREF(tb);
            return;
        }
        PyErr_Restore(type, exc, tb);
    }
    PyErr_Print();
}

void AwaitedCall::resolve_threadsafe() {
    if (future_ == nullptr || loop_gone_ || cancelled()) return;
    bool is_exception = false;
    PyObject* value = outcome_or_error(is_exception);
    py::Ref method, arg;
    resolution(value, is_exception, method, arg);
    py::Ref bound = py::Ref::steal(PyObject_GetAttr(future_, method.get()));
    if (!bound) {
        PyErr_Print();
        return;
    }
    if (loop_ != g_last_loop) {
        PyObject* fn = PyObject_GetAttr(loop_, g.call_soon_threadsafe);
        if (fn == nullptr) {
            PyErr_Print();
            return;
        }
        Py_INCREF(loop_);
        PyObject* old_loop = g_last_loop;
        PyObject* old_fn = g_last_call_soon;
        g_last_loop = loop_;
        g_last_call_soon = fn;
        Py_XDECREF(old_fn);
        Py_XDECREF(old_loop);
    }
    py::Ref args = py::Ref::steal(PyTuple_Pack(4, g_completer, future_, bound.get(), arg.get()));
    if (!args) {
        PyErr_Print();
        return;
    }
    py::Ref r = py::Ref::steal(PyObject_Call(g_last_call_soon, args.get(), g.context_none));
    if (r) return;
    // A loop that closed first (one served without a scheduler, whose close the module does not
    // see): nothing is delivered, and a line says so instead of the loop's traceback.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &exc, &tb);
        const int closed = ask(loop_, g.is_closed);
        if (closed == 1) {
            Py_XDECREF(type);
            Py_XDECREF(exc);
            Py_XDECREF(tb);
            warn_loop_closed();
            return;
        }
        if (closed < 0) PyErr_Clear();
        PyErr_Restore(type, exc, tb);
    }
    PyErr_Print();
}

void AwaitedCall::warn_loop_closed() const {
    try {
        WV_WARN(kClientTarget,
                "{}: its event loop closed before the call's outcome reached it; the call stops where it is and "
                "its outcome is dropped (await each call before its loop ends)",
                name.name == nullptr  ? std::string("an awaited call")
                : name.cls == nullptr ? fmt::format("{}()", name.name)
                                      : fmt::format("{}.{}()", name.cls, name.name));
    } catch (const std::exception&) {
        // No line without memory for it; the call has stopped all the same.
    }
}

void AwaitedCall::loop_closed() {
    if (future_ == nullptr || loop_gone_) return;
    const int done = ask(future_, g.done);
    if (done < 0) PyErr_Clear();  // counts as pending: its loop is gone all the same
    if (done == 1) return;  // cancelled, or resolved and about to be released
    loop_gone_ = true;
    try {
        handle_.cancel();
    } catch (const std::exception&) {
        // Without memory to queue the cancellation the call runs to its end; its outcome is
        // dropped all the same.
    }
    warn_loop_closed();
}

namespace {
// The resolution, a step for the loop only: it runs from the top of the loop's reader call or of
// the call that started the task. One that a worker runs instead (left over by a call on a loop
// served without a scheduler) resolves through call_soon_threadsafe.
struct Resolve {
    std::shared_ptr<AwaitedCall> self;
    void operator()() {
        if (running_steps_of(self->scheduler.get(), self->task_id)) {
            self->resolve_here();
            self->release();
            return;
        }
        wv::py::GilGuard gil(wv::py::GilGuard::until_memory_returns);
        if (!gil.ok()) return;
        self->resolve_threadsafe();
        self->release();
    }
};
}  // namespace

void AwaitedCall::deliver(std::shared_ptr<AwaitedCall> self, const wv::runtime::Executor& on) {
    if (auto back = std::move(self->way_back)) {
        // Finished on the loop's own thread, under the task's coroutine frame: resolved right
        // after this step, from the runner's own frame. Else through the loop's scheduler.
        auto s = self->scheduler;  // the scheduler may hand `self` to the loop thread at once
        back->step = Step(Resolve{self});
        if (wv::runtime::run_after_this_step(s.get(), self->task_id, back)) return;
        if (s && s->push_reserved(back)) return;
    }
    // Into Python from a plain handler on the task's worker (results keep their order), not under
    // the task's coroutine frame: a coroutine body catches everything, the interpreter's ending
    // of the thread at exit too, and that aborts.
    struct Threadsafe {
        std::shared_ptr<AwaitedCall> self;
        void operator()() {
            wv::py::GilGuard gil(wv::py::GilGuard::until_memory_returns);
            if (!gil.ok()) return;
            self->resolve_threadsafe();
            self->release();
        }
    };
    // No memory to queue it: in the room the call kept from its start.
    if (self->post_room.post_else_in_room(on, Threadsafe{self})) return;
    try {
        WV_WARN(kClientTarget, "an awaited call's outcome could not be queued: its executor runs on no worker");
    } catch (const std::exception&) {
    }
}

// ---- the call

namespace {
constexpr const char* kWhereCallsRun =
    "Make hand calls inside a running asyncio event loop, for example in an `async def main()` run by "
    "`asyncio.run(main())`. `loop.run_until_complete(hand.method(...))` makes the call before the loop runs: "
    "pass it a coroutine that makes the call. From another thread, hand such a coroutine to the loop's thread "
    "with `asyncio.run_coroutine_threadsafe(coro, loop)`.";

// asyncio's RuntimeError for a call with no running loop stays as it is, text and all; where
// exceptions take notes (Python 3.11 on), one says where hand calls are made.
void note_where_calls_run() {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return;
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc != nullptr && PyObject_HasAttrString(exc, "add_note")) {
        py::Ref r = py::Ref::steal(PyObject_CallMethod(exc, "add_note", "s", kWhereCallsRun));
        if (!r) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
                // A Ctrl-C meanwhile: the caller gets it instead.
                Py_XDECREF(type);
                Py_XDECREF(exc);
                Py_XDECREF(tb);
                return;
            }
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, exc, tb);
}
}  // namespace

PyObject* prepare(std::shared_ptr<AwaitedCall> (*make)(PyObject*, PyObject*, void*), void* arg,
                  std::shared_ptr<AwaitedCall>& into) {
    if (!ensure_names()) return nullptr;
    if (g_completer == nullptr) g_completer = PyCFunction_NewEx(&kCompleterDef, nullptr, nullptr);
    if (g_completer == nullptr) return nullptr;
    py::Ref loop = py::Ref::steal(PyObject_CallNoArgs(g.get_running_loop));
    if (!loop) {
        note_where_calls_run();
        return nullptr;
    }
    py::Ref future = py::Ref::steal(PyObject_CallMethodObjArgs(loop.get(), g.create_future, nullptr));
    if (!future) return nullptr;
    into = make(loop.get(), future.get(), arg);
    into->way_back = std::make_unique<wv::runtime::Reserved>();
    into->scheduler = scheduler_for(loop.get(), into);
    into->task_id = g_next_task.fetch_add(1, std::memory_order_relaxed);
    return future.release();
}

bool AwaitedCall::cancel_with_future(const wv::runtime::TaskHandle& handle) {
    PyTypeObject* type = done_type();
    if (type == nullptr) return false;
    PyObject* cb = py::alloc_instance(type);
    if (cb == nullptr) return false;
    new (&reinterpret_cast<DoneCallback*>(cb)->handle) wv::runtime::TaskHandle(handle);
    py::Ref owned = py::Ref::steal(cb);
    py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(future_, g.add_done_callback, cb, nullptr));
    if (!r) return false;
    done_callback_ = owned.release();
    handle_ = handle;
    return true;
}

}  // namespace wv::python::bridge
