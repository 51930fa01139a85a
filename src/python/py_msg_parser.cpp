#include "python/py_msg_parser.hpp"

#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/message_stream.hpp"
#include "python/bridge.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/errors.hpp"
#include "python/py/made_in.hpp"
#include "python/py/types.hpp"
#include "runtime/runtime.hpp"

namespace wv::python {
namespace {

using wv::proto::MsgParser;
using wv::proto::SharedSubscription;

// One MessageParser. Its parser has one user at a time: `m` is held while it parses or is
// copied. The kit dispatch may call back into Python while a chunk is parsed, and that Python
// code may hand the same object more data: such a nested call on the parsing thread queues its
// chunk, and the outer call parses it before returning.
struct ParserState {
    explicit ParserState(MsgParser p) : parser(std::move(p)) {}
    std::mutex m;
    std::atomic<std::thread::id> owner{};
    std::mutex pending_m;
    std::deque<std::pair<std::string, std::vector<uint8_t>>> pending;
    MsgParser parser;
};

struct ParserObject {
    PyObject_HEAD
    ParserState* state;
    // Subscribed at construction and read by no method: passive, so it keeps no message alive.
    wv::proto::SharedSubscription stream;
    py::MadeIn made;
};

struct StreamObject {
    PyObject_HEAD
    wv::proto::SharedSubscription stream;
};

ParserObject* as_parser(PyObject* o) { return reinterpret_cast<ParserObject*>(o); }

// After fork() the parser's lock and channel are the parent's, and may be held for good.
bool refuse_inherited(PyObject* self) {
    if (!as_parser(self)->made.inherited()) return false;
    py::raise_runtime_error("MessageParser was made in the parent process; make a new one in this process");
    return true;
}

// Takes the parser's lock; waits without the interpreter lock when another thread holds it, so
// that thread can finish its own calls into Python.
std::unique_lock<std::mutex> lock_parser(ParserState& s) {
    std::unique_lock lk(s.m, std::try_to_lock);
    if (!lk.owns_lock()) {
        PyThreadState* ts = PyEval_SaveThread();
        lk.lock();
        PyEval_RestoreThread(ts);
    }
    return lk;
}

void parser_dealloc(PyObject* self) {
    auto* o = as_parser(self);
    if (o->made.inherited()) return py::heap_dealloc(self);  // left as it is: the parent's
    delete o->state;
    o->stream.~SharedSubscription();
    py::heap_dealloc(self);
}

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParams[] = {"device_id", "msg_type"};
    static const py::Signature sig{"MessageParser", "__new__", kParams, 2};
    PyObject* a[2];
    if (!py::parse_tuple(sig, args, kwargs, a)) return nullptr;
    auto device_id = py::extract_str(a[0]);
    if (!device_id) return py::prefix_argument_error("device_id"), nullptr;
    auto msg_type = py::extract_enum<wv::proto::MsgType>(a[1]);
    if (!msg_type) return py::prefix_argument_error("msg_type"), nullptr;
    auto parser = MsgParser::create(std::move(*device_id), *msg_type);
    auto stream = std::make_shared<wv::proto::LockedSubscription>(parser.subscribe_passive());
    PyObject* o = py::alloc_instance(type);
    if (o == nullptr) return nullptr;
    as_parser(o)->state = new ParserState(std::move(parser));
    new (&as_parser(o)->stream) wv::proto::SharedSubscription(std::move(stream));
    new (&as_parser(o)->made) py::MadeIn();
    return o;
}

PyObject* receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"device_id", "data"};
    static const py::Signature sig{"MessageParser", "receive_data", kParams, 2};
    if (refuse_inherited(self)) return nullptr;
    PyObject* a[2];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    auto device_id = py::extract_str(a[0]);
    if (!device_id) return py::prefix_argument_error("device_id"), nullptr;
    if (!PyBytes_Check(a[1])) {
        PyErr_SetString(PyExc_TypeError, py::conversion_text(a[1], "PyBytes").c_str());
        return py::prefix_argument_error("data"), nullptr;
    }
    char* raw = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(a[1], &raw, &len) != 0) return nullptr;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(raw), static_cast<size_t>(len));

    ParserState& s = *as_parser(self)->state;
    if (s.owner.load() == std::this_thread::get_id()) {
        std::lock_guard lk(s.pending_m);
        s.pending.emplace_back(std::move(*device_id), std::vector<uint8_t>(data.begin(), data.end()));
        Py_RETURN_NONE;
    }
    {
        auto lk = lock_parser(s);
        s.owner.store(std::this_thread::get_id());
        s.parser.receive_data(std::move(*device_id), data);
        for (;;) {
            std::pair<std::string, std::vector<uint8_t>> next;
            {
                std::lock_guard plk(s.pending_m);
                if (s.pending.empty()) break;
                next = std::move(s.pending.front());
                s.pending.pop_front();
            }
            s.parser.receive_data(std::move(next.first), next.second);
        }
        s.owner.store(std::thread::id{});
    }
    Py_RETURN_NONE;
}

asio::awaitable<wv::Status> start_stream_op(wv::proto::MsgReceiver rx) {
    wv::runtime::spawn(wv::proto::message_stream_task(std::move(rx)));
    co_return wv::Status{};
}

PyObject* start_message_stream_method(PyObject* self, PyObject*) {
    if (refuse_inherited(self)) return nullptr;
    ParserState& s = *as_parser(self)->state;
    return start_message_stream(s.parser);
}

PyMethodDef kParserMethods[] = {
    {"receive_data", py::as_cfunc(receive_data), METH_FASTCALL | METH_KEYWORDS,
     "receive_data($self, device_id, data)\n--\n\n"},
    {"start_message_stream", py::as_cfunc(start_message_stream_method), METH_NOARGS,
     "start_message_stream($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- MessageStream ------------------------------------------------------------------------

void stream_dealloc(PyObject* self) {
    reinterpret_cast<StreamObject*>(self)->stream.~SharedSubscription();
    py::heap_dealloc(self);
}

PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* json_bytes(const std::string& json) {
    return PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

PyObject* stream_anext(PyObject* self) {
    auto op = wv::proto::next_message_json(reinterpret_cast<StreamObject*>(self)->stream);
    return bridge::call<std::string>(std::move(op), &json_bytes);
}

}  // namespace

std::optional<MsgParser> copy_message_parser(PyObject* obj, const char* param) {
    PyTypeObject* t = message_parser_type();
    if (t == nullptr) return std::nullopt;
    if (!py::check_instance(obj, reinterpret_cast<PyObject*>(t), "MessageParser")) {
        py::prefix_argument_error(param);
        return std::nullopt;
    }
    if (refuse_inherited(obj)) return std::nullopt;
    ParserState& s = *as_parser(obj)->state;
    if (s.owner.load() == std::this_thread::get_id()) return s.parser;  // called from inside its own parse
    auto lk = lock_parser(s);
    return s.parser;
}

PyObject* start_message_stream(const MsgParser& parser) {
    auto op = start_stream_op(parser.subscribe());
    return bridge::call_unit(std::move(op));
}

PyTypeObject* msg_type_type() { return py::enum_type<wv::proto::MsgType>("wv_zelto_sdk"); }

PyTypeObject* message_parser_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    py::TypeSpec spec{{"MessageParser", "(device_id, msg_type)", ""},
                      "wv_zelto_sdk",
                      static_cast<int>(sizeof(ParserObject)),
                      Py_TPFLAGS_DEFAULT,
                      {
                          {Py_tp_new, py::as_slot(&parser_new)},
                          {Py_tp_dealloc, py::as_slot(&parser_dealloc)},
                          {Py_tp_methods, kParserMethods},
                      }};
    type = py::build_type(spec);
    return type;
}

PyTypeObject* message_stream_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    py::TypeSpec spec{{"MessageStream", nullptr, ""},
                      "wv_zelto_sdk",
                      static_cast<int>(sizeof(StreamObject)),
                      Py_TPFLAGS_DEFAULT,
                      {
                          {Py_tp_new, py::as_slot(&py::no_constructor_new)},
                          {Py_tp_dealloc, py::as_slot(&stream_dealloc)},
                          {Py_am_aiter, py::as_slot(&stream_aiter)},
                          {Py_am_anext, py::as_slot(&stream_anext)},
                      }};
    type = py::build_type(spec);
    return type;
}

}  // namespace wv::python
