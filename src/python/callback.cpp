/*
 * Holds the seven process-wide callback slots, the root module's setters that fill them, and the
 * helper that turns a pending Python exception into text. Each slot is a HostCallable made on
 * first use and never deleted. A setter parses one argument, func, and stores it as given.
 * HostCallable::call takes its own reference through get(), calls through the exit gate, and turns
 * a raised exception into an operation error; a MemoryError becomes an out-of-memory error with a
 * fixed text.
 */
#include "python/callback.hpp"

#include "python/py/args.hpp"
#include "python/py/errors.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/types.hpp"
#include "python/registry.hpp"

namespace wv::python {
namespace {
// A repr that fails, or that cannot be read as UTF-8, gives "<unprintable>" with the error
// cleared, so the Debug text can still be assembled.
std::string repr_of(PyObject* o) {
    py::Ref r = py::Ref::steal(PyObject_Repr(o));
    const char* c = r ? PyUnicode_AsUTF8AndSize(r.get(), nullptr) : nullptr;
    if (c == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return c;
}

// A failed str() gives an empty text with the error cleared; the caller's text then reads, for
// example, "ValueError: ".
std::string str_of(PyObject* o) {
    py::Ref s = py::Ref::steal(PyObject_Str(o));
    const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
    if (c == nullptr) {
        PyErr_Clear();
        return {};
    }
    return c;
}

// A null return leaves the parse error set for the caller, and the slot is left unchanged; func
// may be passed by position or by keyword.
PyObject* set_slot(HostCallable& slot, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"func"};
    const py::Signature sig{nullptr, name, kParams, 1};
    // Not typed: any object is kept as it is, callable or not.
    PyObject* a[1];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    slot.set(a[0]);
    Py_RETURN_NONE;
}

// #NAME makes the setter's own name the one that parse errors report.
#define WV_SETTER_(NAME, SLOT)                                                                    \
    PyObject* NAME(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {            \
        return set_slot(SLOT(), #NAME, args, nargs, kw);                                          \
    }
WV_SETTER_(set_msg_resp_callback, MSG_RESP_CALLBACK)
WV_SETTER_(set_eeg_data_callback, EEG_DATA_CALLBACK)
WV_SETTER_(set_imu_data_callback, IMU_DATA_CALLBACK)
WV_SETTER_(set_imp_data_callback, IMP_DATA_CALLBACK)
WV_SETTER_(set_canfd_tx_callback, CANFD_TX_CALLBACK)
WV_SETTER_(set_canfd_rx_callback, CANFD_RX_CALLBACK)
WV_SETTER_(set_touch_sensor_callback, TOUCH_SENSOR_CALLBACK)
#undef WV_SETTER_

}  // namespace

// PyErr_Fetch clears the error indicator, so every form leaves no exception pending. Normalizing
// turns a bare type or a raw value into an instance, so type_name and str see a real exception.
// Example: ValueError('x') in TypeAndText form gives "ValueError: x"; with no value at all it
// gives "Exception: ".
std::string take_exception_text(ExceptionText form) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    py::Ref t = py::Ref::steal(type), v = py::Ref::steal(value), trace = py::Ref::steal(tb);
    switch (form) {
        case ExceptionText::Text: return v ? str_of(v.get()) : std::string();
        case ExceptionText::TypeAndText:
            return (v ? py::type_name(v.get()) : std::string("Exception")) + ": " + (v ? str_of(v.get()) : "");
        case ExceptionText::Debug: break;
    }
    // Debug form: each part is a repr, and a missing part reads None.
    std::string out = "PyErr { type: " + (t ? repr_of(t.get()) : std::string("None"));
    out += ", value: " + (v ? repr_of(v.get()) : std::string("None"));
    out += ", traceback: " + (trace ? "Some(" + repr_of(trace.get()) + ")" : std::string("None")) + " }";
    return out;
}

// The load takes no lock; if the interpreter lock cannot be taken, the reference is left
// unreleased.
HostCallable::~HostCallable() {
    PyObject* o = obj_.load(std::memory_order_acquire);
    if (o == nullptr) return;
    py::GilGuard gil;
    if (gil.ok()) Py_DECREF(o);
}

// The old object is released only after m_ is unlocked, since its release can run Python code that
// may call set again and would then block on m_.
void HostCallable::set(PyObject* func) {
    Py_INCREF(func);
    PyObject* old = nullptr;
    {
        std::lock_guard lk(m_);
        old = obj_.exchange(func, std::memory_order_acq_rel);
    }
    Py_XDECREF(old);
}

// The increment happens under m_, so a concurrent set cannot release the object between the load
// and the increment.
py::Ref HostCallable::get() const {
    PyObject* o = nullptr;
    {
        std::lock_guard lk(m_);
        o = obj_.load(std::memory_order_relaxed);
        Py_XINCREF(o);
    }
    return py::Ref::steal(o);
}

bool HostCallable::empty_or_none() const {
    PyObject* o = obj_.load(std::memory_order_acquire);
    return o == nullptr || o == Py_None;
}

wv::Result<py::Ref> HostCallable::call(PyObject* args, ExceptionText form) const {
    // Our own reference: a setter called from inside the callable may replace it meanwhile.
    py::Ref fn = get();
    // An empty holder succeeds with an empty Ref rather than an error.
    if (!fn) return py::Ref();
    PyObject* callable = fn.get();
    py::Ref r = py::Ref::steal(py::into_python([callable, args] { return PyObject_Call(callable, args, nullptr); }));
    if (r) return r;
    // A callable that ran out of memory (or a call that could not be made for want of it) ends
    // its operation as a failed allocation does; its text would need memory too.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return op_error("out of memory", wv::Error::Code::OutOfMemory);
    }
    // Any other exception is cleared and its text, in the requested form, becomes the error
    // message.
    return op_error(take_exception_text(form));
}

// Allocated with new and never deleted, so a slot's destructor never runs at process exit.
#define WV_SLOT_(NAME)                                       \
    HostCallable& NAME() {                                   \
        static HostCallable* s = new HostCallable();         \
        return *s;                                           \
    }
WV_SLOT_(MSG_RESP_CALLBACK)
WV_SLOT_(CANFD_TX_CALLBACK)
WV_SLOT_(CANFD_RX_CALLBACK)
WV_SLOT_(TOUCH_SENSOR_CALLBACK)
WV_SLOT_(EEG_DATA_CALLBACK)
WV_SLOT_(IMU_DATA_CALLBACK)
WV_SLOT_(IMP_DATA_CALLBACK)
#undef WV_SLOT_

#define WV_SETTER_DEF_(NAME)                                                                  \
    PyMethodDef NAME##_def = {#NAME, py::as_cfunc<NAME>(), METH_FASTCALL | METH_KEYWORDS, #NAME "(func)\n--\n\n"};
WV_SETTER_DEF_(set_msg_resp_callback)
WV_SETTER_DEF_(set_eeg_data_callback)
WV_SETTER_DEF_(set_imu_data_callback)
WV_SETTER_DEF_(set_imp_data_callback)
WV_SETTER_DEF_(set_canfd_tx_callback)
WV_SETTER_DEF_(set_canfd_rx_callback)
WV_SETTER_DEF_(set_touch_sensor_callback)
#undef WV_SETTER_DEF_

}  // namespace wv::python
