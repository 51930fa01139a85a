#include "python/hooks.hpp"

#include <vector>

#include "modbus/canfd_link.hpp"
#include "python/callback.hpp"
#include "python/py/convert.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/exit_request.hpp"
#include "python/py/types.hpp"
#include "python/zelto/records.hpp"
#include "qab/data.hpp"
#include "runtime/out_of_memory.hpp"
#include "utils/log.hpp"
#include "zelto/api/touch_stream.hpp"

namespace wv::python {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::python::callback";

// A failed allocation while a host callable is called for an exchange (its arguments, its reply's
// copy, an error's text) fails that exchange, so that the awaited call ends with MemoryError; the
// callables run on the blocking pool, where nothing else would carry it. A text short enough to
// need no allocation of its own.
constexpr const char* kOutOfMemory = "out of memory";
std::unexpected<wv::Error> out_of_memory() { return op_error(kOutOfMemory, wv::Error::Code::OutOfMemory); }

wv::Status transmit_call(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> frame) {
    py::GilGuard gil;
    if (gil.no_memory()) return op_error(py::GilGuard::kNoMemory, wv::Error::Code::OutOfMemory);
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

wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive_call(uint8_t slave_id) {
    py::GilGuard gil;
    if (gil.no_memory()) return op_error(py::GilGuard::kNoMemory, wv::Error::Code::OutOfMemory);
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
    wv::Status transmit(uint8_t s, uint32_t id, std::span<const uint8_t> f) override {
        return wv::runtime::unless_allocation_fails([&] { return transmit_call(s, id, f); }, out_of_memory);
    }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t s) override {
        return wv::runtime::unless_allocation_fails([&] { return receive_call(s); }, out_of_memory);
    }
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

wv::qab::KitDispatch g_kit_dispatch{&g_msg_resp_hook};

}  // namespace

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
    if (!args) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError) && py::catch_memory_error()) return;
        return PyErr_Clear();
    }
    // Our own reference: a setter called from inside the callable may replace it meanwhile.
    py::Ref fn = MSG_RESP_CALLBACK().get();
    if (!fn) return;
    PyObject* callable = fn.get();
    PyObject* a = args.get();
    py::Ref r = py::Ref::steal(py::into_python([callable, a] { return PyObject_Call(callable, a, nullptr); }));
    if (r) return;
    // A Ctrl-C (or sys.exit) inside the callable during MessageParser.receive_data ends that
    // call with it. Other exceptions are dropped: the kit's messages go on. A feed the callable
    // made and let fail with the full-queue refusal is logged, so that its chunk is not lost
    // without a word.
    if (py::catch_exit_request()) return;
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
        WV_ERROR(kTarget, "Error calling callback: {}", take_exception_text(ExceptionText::TypeAndText));
        return;
    }
    PyErr_Clear();
}

wv::modbus::CanFdHooks* canfd_host_callables() { return &g_canfd_hooks; }

wv::zelto::api::TouchSensorHook* touch_sensor_hook() { return &g_touch_hook; }

wv::proto::MessageSink& kit_dispatch() { return g_kit_dispatch; }

}  // namespace wv::python
