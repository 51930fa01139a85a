#include "python/bridge.hpp"

#include "python/py/errors.hpp"
#include "python/py/types.hpp"

namespace wv::python::bridge {
namespace {

PyObject* g_asyncio = nullptr;
PyObject* g_contextvars = nullptr;

bool ensure_modules() {
    if (g_asyncio == nullptr) g_asyncio = PyImport_ImportModule("asyncio");
    if (g_asyncio == nullptr) return false;
    if (g_contextvars == nullptr) g_contextvars = PyImport_ImportModule("contextvars");
    return g_contextvars != nullptr;
}

// On the loop's thread: checks once more that the future was not cancelled in the meantime.
PyObject* completer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) Py_RETURN_NONE;
    py::Ref cancelled = py::Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) == 1) Py_RETURN_NONE;
    return PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
}
PyMethodDef kCompleterDef = {"_wv_complete", py::as_cfunc(completer), METH_FASTCALL, nullptr};
PyObject* g_completer = nullptr;

void capsule_free(PyObject* capsule) {
    delete static_cast<wv::runtime::TaskHandle*>(PyCapsule_GetPointer(capsule, "wv.task"));
}

// Done callback: a cancelled future cancels its task (at most once; cancel() is idempotent).
PyObject* on_done(PyObject* capsule, PyObject* future) {
    auto* handle = static_cast<wv::runtime::TaskHandle*>(PyCapsule_GetPointer(capsule, "wv.task"));
    py::Ref cancelled = py::Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) {
        PyErr_Print();
        Py_RETURN_NONE;
    }
    if (handle && PyObject_IsTrue(cancelled.get()) == 1) handle->cancel();
    Py_RETURN_NONE;
}
PyMethodDef kDoneDef = {"_wv_done", py::as_cfunc(on_done), METH_O, nullptr};

}  // namespace

Pending::Pending(PyObject* loop, PyObject* context, PyObject* future)
    : loop_(loop), context_(context), future_(future) {
    Py_INCREF(loop_);
    Py_INCREF(context_);
    Py_INCREF(future_);
}

Pending::~Pending() {
    if (future_ == nullptr) return;
    wv::py::GilGuard gil;
    if (!gil.ok()) return;  // interpreter is going away: leave the objects to it
    release();
}

void Pending::release() {
    Py_CLEAR(loop_);
    Py_CLEAR(context_);
    Py_CLEAR(future_);
}

bool Pending::cancelled() const {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(future_, "cancelled", nullptr));
    if (!r) {
        PyErr_Print();
        return false;
    }
    return PyObject_IsTrue(r.get()) == 1;
}

void Pending::schedule(const char* method, PyObject* arg) {
    py::Ref bound = py::Ref::steal(PyObject_GetAttrString(future_, method));
    if (!bound) {
        PyErr_Print();
        return;
    }
    static PyObject* kwargs = [] {
        PyObject* d = PyDict_New();
        if (d != nullptr && PyDict_SetItemString(d, "context", Py_None) < 0) Py_CLEAR(d);
        return d;
    }();
    py::Ref fn = py::Ref::steal(PyObject_GetAttrString(loop_, "call_soon_threadsafe"));
    py::Ref args = py::Ref::steal(PyTuple_Pack(4, g_completer, future_, bound.get(), arg));
    if (!fn || !args || kwargs == nullptr) {
        PyErr_Print();
        return;
    }
    py::Ref r = py::Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs));
    if (!r) PyErr_Print();  // e.g. the loop is closed: nothing is delivered
}

void Pending::complete(PyObject* value) {
    if (value != nullptr) {
        py::Ref v = py::Ref::steal(value);
        schedule("set_result", v.get());
        return;
    }
    // The conversion of the result failed: hand its exception to the awaiting code.
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    py::Ref t = py::Ref::steal(type), e = py::Ref::steal(exc), trace = py::Ref::steal(tb);
    if (!e) return;
    schedule("set_exception", e.get());
}

void Pending::fail(const wv::Error& err) {
    py::Ref exc;
    if (err.is_fatal()) {
        std::string text = std::string(py::kTaskFailedPrefix) + (err.message.empty() ? "unknown error" : err.message);
        exc = py::Ref::steal(PyObject_CallFunction(py::task_failed_type(), "s", text.c_str()));
    } else {
        exc = py::Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", err.message.c_str()));
    }
    if (!exc) {
        PyErr_Print();
        return;
    }
    schedule("set_exception", exc.get());
}

std::shared_ptr<Pending> prepare(PyObject** future_out) {
    if (!ensure_modules()) return nullptr;
    if (g_completer == nullptr) g_completer = PyCFunction_NewEx(&kCompleterDef, nullptr, nullptr);
    if (g_completer == nullptr) return nullptr;
    py::Ref loop = py::Ref::steal(PyObject_CallMethod(g_asyncio, "get_running_loop", nullptr));
    if (!loop) return nullptr;
    py::Ref ctx = py::Ref::steal(PyObject_CallMethod(g_contextvars, "copy_context", nullptr));
    if (!ctx) return nullptr;
    py::Ref future = py::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    auto p = std::make_shared<Pending>(loop.get(), ctx.get(), future.get());
    *future_out = future.release();
    return p;
}

bool watch(PyObject* future, wv::runtime::TaskHandle handle) {
    auto* h = new wv::runtime::TaskHandle(std::move(handle));
    py::Ref capsule = py::Ref::steal(PyCapsule_New(h, "wv.task", capsule_free));
    if (!capsule) {
        delete h;
        return false;
    }
    py::Ref cb = py::Ref::steal(PyCFunction_NewEx(&kDoneDef, capsule.get(), nullptr));
    if (!cb) return false;
    py::Ref r = py::Ref::steal(PyObject_CallMethod(future, "add_done_callback", "O", cb.get()));
    return static_cast<bool>(r);
}

PyObject* call_unit(asio::awaitable<wv::Status> op, wv::runtime::Executor on) {
    PyObject* future = nullptr;
    auto pending = prepare(&future);
    if (!pending) return nullptr;
    // Operations that return nothing resolve to a new empty tuple.
    auto task = run_and_deliver(std::move(op), pending, &empty_tuple);
    auto handle = wv::runtime::spawn(std::move(task), std::move(on));
    if (!watch(future, handle)) {
        handle.cancel();
        Py_DECREF(future);
        return nullptr;
    }
    return future;
}

}  // namespace wv::python::bridge
