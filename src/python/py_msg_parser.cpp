#include "python/py_msg_parser.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "proto/message_stream.hpp"
#include "python/bridge.hpp"
#include "python/callback.hpp"
#include "python/hooks.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/errors.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/exit_request.hpp"
#include "python/py/made_in.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "runtime/feed_queue.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"

namespace wv::python {
namespace {

using wv::proto::MsgParser;
using wv::proto::SharedSubscription;
using wv::runtime::FeedQueue;

// Bytes a parser queues while a call delivers it (see FeedQueue for the rule).
constexpr size_t kQueuedBound = 4 * wv::proto::BUFFER_MAX_SIZE;
constexpr const char* kQueueFull =
    "MessageParser queue is full (327680 bytes) and the call delivering it runs on this thread or waits for it: "
    "data not taken";
constexpr const char* kExiting =
    "MessageParser queue is full (327680 bytes) and the interpreter is exiting: data not taken";

// True from the moment the interpreter finalises (after the atexit functions), when CPython stops
// every other thread that asks for the interpreter lock.
bool interpreter_finalizing() {
    PyObject* f = PySys_GetObject("is_finalizing");  // borrowed
    if (f == nullptr) return true;                   // sys is being torn down
    PyObject* r = PyObject_CallNoArgs(f);
    if (r == nullptr) {
        PyErr_Clear();
        return true;
    }
    const bool yes = r == Py_True;
    Py_DECREF(r);
    return yes;
}

// The feed queue's outer lock is the interpreter lock. A Ctrl-C reaches a program waiting for
// room too; once the interpreter finalises, the threads that would make room (the deliverer, the
// feeds ahead in the line) may be stopped for good, so the chunk is refused, not waited for.
class InterpreterHooks final : public FeedQueue::Hooks {
public:
    void unlocked(void (*wait)(void*), void* arg) override { py::wait_without_gil(wait, arg); }
    Check before_wait() override {
        if (interpreter_finalizing()) return Check::Closing;
        return PyErr_CheckSignals() != 0 ? Check::Interrupted : Check::Wait;
    }
};
InterpreterHooks g_hooks;

// One MessageParser. The call that feeds it while nobody else does delivers: with the interpreter
// lock held throughout, it cuts, decodes and dispatches each frame before the next, and so calls
// the kit-message callable. Chunks fed meanwhile (from that callable, or from another thread
// while it runs) are queued and the feeding call returns; the delivering call takes them in the
// order fed.
struct ParserState {
    explicit ParserState(MsgParser p) : parser(std::move(p)) {}
    FeedQueue queue{kQueuedBound, g_hooks};
    // Used only with the interpreter lock held: fed by the delivering call, copied for streams.
    MsgParser parser;
};

// The delivering call's consumer: the parser, stopped by an exit request (a KeyboardInterrupt or
// SystemExit raised inside a callable, or an allocation that failed in the dispatch).
class ParserConsumer final : public FeedQueue::Consumer {
public:
    ParserConsumer(MsgParser& parser, const py::ExceptionToRaise& exit_request)
        : parser_(parser), exit_request_(exit_request) {}
    size_t take(const std::string& device_id, std::span<const uint8_t> bytes) override {
        const size_t rest = parser_.receive_data(device_id, bytes);
        // The kit dispatch ran out of memory for a message: this call ends with MemoryError after
        // it, and the parser keeps the rest, as after a Ctrl-C.
        if (parser_.undelivered()) py::catch_memory_error();
        return rest;
    }
    bool stopping() const override { return exit_request_.caught(); }

private:
    MsgParser& parser_;
    const py::ExceptionToRaise& exit_request_;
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
    auto a = py::typed_new_args<std::string, wv::proto::MsgType>(sig, args, kwargs);
    if (!a) return nullptr;
    auto& [device_id, msg_type] = *a;
    auto state = std::make_unique<ParserState>(MsgParser::create(std::move(device_id), msg_type, &kit_dispatch()));
    auto stream = std::make_shared<wv::proto::LockedSubscription>(state->parser.subscribe_passive());
    PyObject* o = py::alloc_instance(type);
    if (o == nullptr) return nullptr;
    as_parser(o)->state = state.release();
    new (&as_parser(o)->stream) wv::proto::SharedSubscription(std::move(stream));
    new (&as_parser(o)->made) py::MadeIn();
    return o;
}

void stop_parser(void* s) { static_cast<ParserState*>(s)->parser.stop(); }

// The delivering call, with the role taken. A stop ends it with the exception the catch took
// (a KeyboardInterrupt, SystemExit or MemoryError); the next delivery decodes what it left
// first. Returns None, or null with the exception set.
PyObject* deliver(ParserState& s, size_t left, const std::string& device_id, std::span<const uint8_t> own) {
    py::ExceptionToRaise exit_request(&stop_parser, &s);
    ParserConsumer consumer(s.parser, exit_request);
    switch (s.queue.deliver(left, device_id, own, consumer)) {
        case FeedQueue::Delivered::Done: Py_RETURN_NONE;
        case FeedQueue::Delivered::Stopped: break;
    }
    exit_request.raise();
    return nullptr;
}

PyObject* receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"device_id", "data"};
    static const py::Signature sig{"MessageParser", "receive_data", kParams, 2};
    if (refuse_inherited(self)) return nullptr;
    // Not typed: the chunk is read where it lies in its bytes object; the typed path would copy
    // every chunk into a vector first.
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
    // The bytes object cannot change, and the caller keeps it alive until this call returns.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(raw), static_cast<size_t>(len));
    ParserState& s = *as_parser(self)->state;
    // A failed allocation before the chunk is queued or delivered leaves everything as it was.
    const FeedQueue::Fed fed = s.queue.feed(*device_id, data);
    switch (fed.kind) {
        case FeedQueue::Fed::Deliver: return deliver(s, fed.left, *device_id, data);
        case FeedQueue::Fed::Queued: Py_RETURN_NONE;
        case FeedQueue::Fed::Refused: PyErr_SetString(PyExc_BufferError, kQueueFull); return nullptr;
        case FeedQueue::Fed::Closing: PyErr_SetString(PyExc_BufferError, kExiting); return nullptr;
        case FeedQueue::Fed::Interrupted: return nullptr;  // the signal handler's exception
    }
    return nullptr;
}

asio::awaitable<wv::Status> start_stream_op(wv::proto::MsgReceiver rx) {
    wv::runtime::spawn(wv::proto::message_stream_task(std::move(rx)));
    co_return wv::Status{};
}

PyObject* start_streaming(wv::proto::MsgReceiver rx) {
    auto op = start_stream_op(std::move(rx));
    return bridge::call_unit(std::move(op), {"MessageParser", "start_message_stream"});
}

PyObject* start_message_stream_method(PyObject* self, PyObject*) {
    if (refuse_inherited(self)) return nullptr;
    return start_streaming(as_parser(self)->state->parser.subscribe());
}

PyMethodDef kParserMethods[] = {
    {"receive_data", py::as_cfunc<receive_data>(), METH_FASTCALL | METH_KEYWORDS,
     "receive_data($self, device_id, data)\n--\n\n"},
    {"start_message_stream", py::as_cfunc<start_message_stream_method>(), METH_NOARGS,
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
    return bridge::call<std::string>(std::move(op), &json_bytes, {"MessageStream", "__anext__"});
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
    // Taken while the parser delivers (from its callable), or while it holds bytes for its next
    // call: the copy starts after the bytes the parser has taken, which the parser decodes itself.
    if (s.queue.busy() || s.parser.stopped()) return s.parser.copy_without_bytes();
    return s.parser;
}

PyObject* start_message_stream(const MsgParser& parser) {
    // The caller goes on without the stream when it cannot start: MemoryError set, not thrown.
    return wv::runtime::unless_allocation_fails([&] { return start_streaming(parser.subscribe()); },
                                       [] { return PyErr_NoMemory(); });
}

PyTypeObject* msg_type_type() { return py::enum_type<wv::proto::MsgType>("wv_zelto_sdk"); }

namespace {
py::TypeSpec message_parser_spec() {
    return py::TypeSpec{{"MessageParser", "(device_id, msg_type)", ""},
                        "wv_zelto_sdk",
                        static_cast<int>(sizeof(ParserObject)),
                        Py_TPFLAGS_DEFAULT,
                        {
                            {Py_tp_new, py::as_slot<&parser_new>()},
                            {Py_tp_dealloc, py::as_slot<&parser_dealloc>()},
                            {Py_tp_methods, kParserMethods},
                        }};
}
}  // namespace

PyTypeObject* message_parser_type() { return py::lazy_type<&message_parser_spec>(); }

namespace {
py::TypeSpec message_stream_spec() {
    return py::TypeSpec{{"MessageStream", nullptr, ""},
                        "wv_zelto_sdk",
                        static_cast<int>(sizeof(StreamObject)),
                        Py_TPFLAGS_DEFAULT,
                        {
                            {Py_tp_new, py::as_slot<&py::no_constructor_new>()},
                            {Py_tp_dealloc, py::as_slot<&stream_dealloc>()},
                            {Py_am_aiter, py::as_slot<&stream_aiter>()},
                            {Py_am_anext, py::as_slot<&stream_anext>()},
                        }};
}
}  // namespace

PyTypeObject* message_stream_type() { return py::lazy_type<&message_stream_spec>(); }

}  // namespace wv::python
