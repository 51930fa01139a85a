#include "python/callback.hpp"

#include <vector>

#include "modbus/canfd_link.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/errors.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/types.hpp"
#include "python/zelto/records.hpp"
#include "qab/data.hpp"
#include "utils/log.hpp"
#include "zelto/api/touch_stream.hpp"

namespace wv::python {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::python::callback";

std::string repr_of(PyObject* o) {
    py::Ref r = py::Ref::steal(PyObject_Repr(o));
    const char* c = r ? PyUnicode_AsUTF8AndSize(r.get(), nullptr) : nullptr;
    if (c == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return c;
}

std::string str_of(PyObject* o) {
    py::Ref s = py::Ref::steal(PyObject_Str(o));
    const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
    if (c == nullptr) {
        PyErr_Clear();
        return {};
    }
    return c;
}

wv::Status call_tx(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> frame) {
    py::GilGuard gil;
    if (!gil.ok()) return op_error("CAN FD write callback not available: interpreter is shutting down");
    const HostCallable& fn = CANFD_TX_CALLBACK();
    if (fn.empty()) return op_error("CAN FD write callback not set");
    py::Ref data = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(frame.size())));
    if (!data) return op_error(take_exception_text(ExceptionText::TypeAndText));
    for (size_t i = 0; i < frame.size(); ++i)
        PyList_SetItem(data.get(), static_cast<Py_ssize_t>(i), PyLong_FromLong(frame[i]));
    py::Ref args = py::Ref::steal(
        Py_BuildValue("(IkO)", static_cast<unsigned>(slave_id), static_cast<unsigned long>(can_id), data.get()));
    if (!args) return op_error(take_exception_text(ExceptionText::TypeAndText));
    auto r = fn.call(args.get(), ExceptionText::TypeAndText);  // the result is not looked at
    if (!r) return std::unexpected(r.error());
    return {};
}

wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> call_rx(uint8_t slave_id) {
    py::GilGuard gil;
    if (!gil.ok()) return op_error("CAN FD read callback not available: interpreter is shutting down");
    const HostCallable& fn = CANFD_RX_CALLBACK();
    if (fn.empty()) return op_error("CAN FD read callback not set");
    py::Ref args = py::Ref::steal(Py_BuildValue("(I)", static_cast<unsigned>(slave_id)));
    if (!args) return op_error(take_exception_text(ExceptionText::TypeAndText));
    auto called = fn.call(args.get(), ExceptionText::TypeAndText);
    if (!called) return std::unexpected(called.error());
    const py::Ref& r = *called;
    // What the callable returned does not convert: the conversion's own text.
    if (!PyTuple_Check(r.get())) return op_error(py::conversion_text(r.get(), "PyTuple"));
    if (PyTuple_Size(r.get()) != 2)
        return op_error("expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_Size(r.get())));
    auto id = py::extract_int<uint32_t>(PyTuple_GetItem(r.get(), 0));
    if (!id) return op_error(take_exception_text(ExceptionText::Text));
    auto bytes = py::extract_list<uint8_t>(PyTuple_GetItem(r.get(), 1),
                                           [](PyObject* x) { return py::extract_int<uint8_t>(x); });
    if (!bytes) return op_error(take_exception_text(ExceptionText::Text));
    return std::make_pair(*id, std::move(*bytes));
}

class PyCanFdHooks final : public wv::modbus::CanFdHooks {
public:
    wv::Status transmit(uint8_t s, uint32_t id, std::span<const uint8_t> f) override { return call_tx(s, id, f); }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t s) override { return call_rx(s); }
};

class PyTouchHook final : public wv::zelto::api::TouchSensorHook {
public:
    void deliver(uint8_t slave_id, const wv::zelto::api::TouchResults& results) override {
        py::GilGuard gil;
        if (!gil.ok()) return;
        const HostCallable& fn = TOUCH_SENSOR_CALLBACK();
        if (fn.empty()) return;
        std::vector<wv::zelto::TouchSensorItem> items(results.begin(), results.end());
        py::Ref list = py::Ref::steal(py::record_list_to_py(items));
        py::Ref args;
        if (list) args = py::Ref::steal(Py_BuildValue("(IO)", static_cast<unsigned>(slave_id), list.get()));
        wv::Result<py::Ref> r = args ? fn.call(args.get(), ExceptionText::TypeAndText)
                                     : op_error(take_exception_text(ExceptionText::TypeAndText));
        if (!r) WV_ERROR(kTarget, "Error calling callback: {}", r.error().message);
    }
};

class PyMsgRespHook final : public wv::qab::MsgRespHook {
public:
    void deliver(const std::string& device_id, const wv::proto::QabMessage& reply) override {
        call_msg_resp_callback(device_id, reply);
    }
};

PyCanFdHooks g_canfd_hooks;
PyTouchHook g_touch_hook;
PyMsgRespHook g_msg_resp_hook;

PyObject* set_slot(HostCallable& slot, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"func"};
    const py::Signature sig{nullptr, name, kParams, 1};
    PyObject* a[1];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    slot.set(a[0]);
    Py_RETURN_NONE;
}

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
    std::string out = "PyErr { type: " + (t ? repr_of(t.get()) : std::string("None"));
    out += ", value: " + (v ? repr_of(v.get()) : std::string("None"));
    out += ", traceback: " + (trace ? "Some(" + repr_of(trace.get()) + ")" : std::string("None")) + " }";
    return out;
}

HostCallable::~HostCallable() {
    PyObject* o = obj_.load(std::memory_order_acquire);
    if (o == nullptr) return;
    py::GilGuard gil;
    if (gil.ok()) Py_DECREF(o);
}

void HostCallable::set(PyObject* func) {
    Py_INCREF(func);
    PyObject* old = nullptr;
    {
        std::lock_guard lk(m_);
        old = obj_.exchange(func, std::memory_order_acq_rel);
    }
    Py_XDECREF(old);
}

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
    if (!fn) return py::Ref();
    PyObject* callable = fn.get();
    py::Ref r = py::Ref::steal(py::into_python([callable, args] { return PyObject_Call(callable, args, nullptr); }));
    if (!r) return op_error(take_exception_text(form));
    return r;
}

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

void call_msg_resp_callback(const std::string& device_id, const wv::proto::QabMessage& msg) {
    if (MSG_RESP_CALLBACK().empty_or_none()) return;
    auto j = msg.to_json();
    const std::string json = j ? std::move(*j) : std::string();
    // The callable runs on the thread that fed the parser, before the parser cuts its next frame:
    // a worker of the runtime whose serial reader decoded the message (it reads no more of the
    // port meanwhile), or the Python thread in MessageParser.receive_data, which holds the
    // interpreter lock already.
    py::GilGuard gil;
    if (!gil.ok()) return;
    py::Ref args = py::Ref::steal(Py_BuildValue("(s#s#)", device_id.data(), static_cast<Py_ssize_t>(device_id.size()),
                                                json.data(), static_cast<Py_ssize_t>(json.size())));
    // An exception of the callable is dropped: the kit's messages go on.
    if (!args) PyErr_Clear();
    else (void)MSG_RESP_CALLBACK().call(args.get(), ExceptionText::Text);
}

wv::modbus::CanFdHooks* canfd_host_callables() { return &g_canfd_hooks; }

wv::zelto::api::TouchSensorHook* touch_sensor_hook() { return &g_touch_hook; }

wv::proto::MessageSink& kit_dispatch() {
    static wv::qab::KitDispatch sink(&g_msg_resp_hook);
    return sink;
}

#define WV_SETTER_DEF_(NAME)                                                                  \
    PyMethodDef NAME##_def = {#NAME, py::as_cfunc(NAME), METH_FASTCALL | METH_KEYWORDS, #NAME "(func)\n--\n\n"};
WV_SETTER_DEF_(set_msg_resp_callback)
WV_SETTER_DEF_(set_eeg_data_callback)
WV_SETTER_DEF_(set_imu_data_callback)
WV_SETTER_DEF_(set_imp_data_callback)
WV_SETTER_DEF_(set_canfd_tx_callback)
WV_SETTER_DEF_(set_canfd_rx_callback)
WV_SETTER_DEF_(set_touch_sensor_callback)
#undef WV_SETTER_DEF_

}  // namespace wv::python
