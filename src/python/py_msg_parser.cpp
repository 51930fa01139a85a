#include "python/py_msg_parser.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "python/py/types.hpp"
#include "runtime/runtime.hpp"

namespace wv::python {
namespace {

using wv::proto::MsgParser;
using wv::proto::SharedSubscription;

// Bytes a parser queues while a call delivers: four buffers' worth (plus the one chunk that finds
// the queue empty, whatever its size). A feed that would go beyond waits, without the interpreter
// lock, until there is room; or, where that wait could close a cycle, is refused.
constexpr size_t kQueuedBound = 4 * wv::proto::BUFFER_MAX_SIZE;
constexpr const char* kQueueFull =
    "MessageParser queue is full (327680 bytes) and the call delivering it runs on this thread or waits for it: "
    "data not taken";

struct ParserState;

// A Python thread that feeds parsers: the parser it waits for room in, if any. Written by its
// own thread and read by others, always with the interpreter lock held.
struct Feeder {
    ParserState* waiting_on = nullptr;
};
thread_local Feeder t_feeder;

// One MessageParser. The call that feeds it while nobody else does delivers: with the interpreter
// lock held throughout, it cuts, decodes and dispatches each frame before the next, and so calls
// the kit-message callable. Chunks fed meanwhile (from that callable, or from another thread
// while it runs) are queued and the feeding call returns; the delivering call takes them in the
// order fed. `m` is held only for a few steps of bookkeeping: never while Python runs nor while
// waiting for the interpreter lock.
struct ParserState {
    explicit ParserState(MsgParser p) : parser(std::move(p)) {}
    struct Chunk {
        std::string device_id;
        std::vector<uint8_t> bytes;
    };
    std::mutex m;
    std::condition_variable room;  // the queue went down, or the delivery ended
    // The thread delivering, or null. Guarded by m, and changed only with the interpreter lock
    // held as well.
    Feeder* deliverer = nullptr;
    int waiting = 0;        // guarded by m: feeds waiting for room
    std::deque<Chunk> fed;  // guarded by m
    size_t fed_bytes = 0;   // guarded by m
    // Used only with the interpreter lock held: fed by the delivering call, copied for streams.
    MsgParser parser;

    bool fits(size_t n) const { return fed.empty() || fed_bytes + n <= kQueuedBound; }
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
    PyObject* a[2];
    if (!py::parse_tuple(sig, args, kwargs, a)) return nullptr;
    auto device_id = py::extract_str(a[0]);
    if (!device_id) return py::prefix_argument_error("device_id"), nullptr;
    auto msg_type = py::extract_enum<wv::proto::MsgType>(a[1]);
    if (!msg_type) return py::prefix_argument_error("msg_type"), nullptr;
    auto parser = MsgParser::create(std::move(*device_id), *msg_type, &kit_dispatch());
    auto stream = std::make_shared<wv::proto::LockedSubscription>(parser.subscribe_passive());
    PyObject* o = py::alloc_instance(type);
    if (o == nullptr) return nullptr;
    as_parser(o)->state = new ParserState(std::move(parser));
    new (&as_parser(o)->stream) wv::proto::SharedSubscription(std::move(stream));
    new (&as_parser(o)->made) py::MadeIn();
    return o;
}

// With the interpreter lock held: whether this thread, waiting for room in `s`, could wait for
// itself: `s` is delivered by this thread, or by one that waits for room in a parser this thread
// delivers, directly or through others. Threads start and stop delivering and waiting only with
// the interpreter lock held, and every wait is checked so before it starts, so no cycle of
// waits ever forms. (A thread seen waiting may have just woken: that only refuses to be safe.)
bool wait_closes_cycle(ParserState& s) {
    ParserState* p = &s;
    for (int hops = 0; p != nullptr; ++hops) {
        Feeder* d = nullptr;
        {
            std::lock_guard lk(p->m);
            d = p->deliverer;
        }
        if (d == nullptr) return false;
        if (d == &t_feeder || hops > 100000) return true;
        p = d->waiting_on;
    }
    return false;
}

void stop_parser(void* s) { static_cast<ParserState*>(s)->parser.stop(); }

// The delivering call's loop, with the interpreter lock held: its own chunk (when `device_id` is
// not null), then every chunk queued. It ends early, handing the delivery over, when a feed
// waits for room: that feed's call delivers the rest, so no call delivers for as long as others
// keep feeding. A KeyboardInterrupt or SystemExit raised inside a callable stops it after that
// callable's frame: the rest of that chunk goes back to the front of the queue, the parser holds
// what it has taken, and the exception is raised (false). The next call decodes all of it.
bool deliver(ParserState& s, const std::string* device_id, std::span<const uint8_t> data) {
    py::ExitRequestCatch exit_request(&stop_parser, &s);
    ParserState::Chunk tail;
    if (device_id != nullptr) {
        const size_t rest = s.parser.receive_data(*device_id, data);
        if (rest != 0) tail = {*device_id, {data.end() - static_cast<std::ptrdiff_t>(rest), data.end()}};
    }
    for (;;) {
        ParserState::Chunk next;
        {
            std::lock_guard lk(s.m);
            if (!tail.bytes.empty()) {
                s.fed_bytes += tail.bytes.size();
                s.fed.push_front(std::move(tail));
            }
            if (s.fed.empty() || s.waiting > 0 || exit_request.caught()) {
                s.deliverer = nullptr;
                s.room.notify_all();
                break;
            }
            next = std::move(s.fed.front());
            s.fed.pop_front();
            s.fed_bytes -= next.bytes.size();
            s.room.notify_all();
        }
        const size_t rest = s.parser.receive_data(next.device_id, next.bytes);
        if (rest != 0) {
            next.bytes.erase(next.bytes.begin(), next.bytes.end() - static_cast<std::ptrdiff_t>(rest));
            tail = std::move(next);
        }
    }
    if (!exit_request.caught()) return true;
    exit_request.raise();
    return false;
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
    // The bytes object cannot change, and the caller keeps it alive until this call returns.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(raw), static_cast<size_t>(len));

    ParserState& s = *as_parser(self)->state;
    // While another call delivers (on another thread, or further up this one), the chunk joins
    // the queue and this call returns. Copied before it is queued, outside the lock.
    std::optional<std::vector<uint8_t>> copy;
    const auto take_copy = [&] {
        if (!copy) copy.emplace(data.begin(), data.end());
    };
    for (;;) {
        std::unique_lock lk(s.m);
        if (s.deliverer == nullptr) {
            s.deliverer = &t_feeder;
            if (s.fed.empty()) break;
            // Chunks still queued (left by a call that a KeyboardInterrupt ended) come first.
            lk.unlock();
            take_copy();
            lk.lock();
            s.fed_bytes += copy->size();
            s.fed.push_back({std::move(*device_id), std::move(*copy)});
            lk.unlock();
            if (!deliver(s, nullptr, {})) return nullptr;
            Py_RETURN_NONE;
        }
        if (s.fits(data.size())) {
            if (copy) {
                s.fed_bytes += copy->size();
                s.fed.push_back({std::move(*device_id), std::move(*copy)});
                Py_RETURN_NONE;
            }
            lk.unlock();
            take_copy();
            continue;
        }
        lk.unlock();
        // A thread that delivers a parser waits only where that cannot close a cycle of waits.
        if (wait_closes_cycle(s)) {
            PyErr_SetString(PyExc_BufferError, kQueueFull);
            return nullptr;
        }
        // A Ctrl-C reaches a program waiting here too (the chunk is not taken then).
        if (PyErr_CheckSignals() != 0) return nullptr;
        t_feeder.waiting_on = &s;
        py::without_gil([&s, n = data.size()] {
            std::unique_lock wait_lk(s.m);
            ++s.waiting;
            s.room.wait_for(wait_lk, std::chrono::milliseconds(100),
                            [&] { return s.deliverer == nullptr || s.fits(n); });
            --s.waiting;
        });
        t_feeder.waiting_on = nullptr;
    }
    if (!deliver(s, &*device_id, data)) return nullptr;
    Py_RETURN_NONE;
}

asio::awaitable<wv::Status> start_stream_op(wv::proto::MsgReceiver rx) {
    wv::runtime::spawn(wv::proto::message_stream_task(std::move(rx)));
    co_return wv::Status{};
}

PyObject* start_streaming(wv::proto::MsgReceiver rx) {
    auto op = start_stream_op(std::move(rx));
    return bridge::call_unit(std::move(op));
}

PyObject* start_message_stream_method(PyObject* self, PyObject*) {
    if (refuse_inherited(self)) return nullptr;
    return start_streaming(as_parser(self)->state->parser.subscribe());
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
    bool busy = false;
    {
        std::lock_guard lk(s.m);
        busy = s.deliverer != nullptr || !s.fed.empty();
    }
    // Taken while the parser delivers (from its callable), or while it holds bytes for its next
    // call: the copy starts after the bytes the parser has taken, which the parser decodes itself.
    return busy || s.parser.stopped() ? s.parser.copy_without_bytes() : s.parser;
}

PyObject* start_message_stream(const MsgParser& parser) { return start_streaming(parser.subscribe()); }

PyTypeObject* msg_type_type() { return py::enum_type<wv::proto::MsgType>("wv_zelto_sdk"); }

namespace {
py::TypeSpec message_parser_spec() {
    return py::TypeSpec{{"MessageParser", "(device_id, msg_type)", ""},
                        "wv_zelto_sdk",
                        static_cast<int>(sizeof(ParserObject)),
                        Py_TPFLAGS_DEFAULT,
                        {
                            {Py_tp_new, py::as_slot(&parser_new)},
                            {Py_tp_dealloc, py::as_slot(&parser_dealloc)},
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
                            {Py_tp_new, py::as_slot(&py::no_constructor_new)},
                            {Py_tp_dealloc, py::as_slot(&stream_dealloc)},
                            {Py_am_aiter, py::as_slot(&stream_aiter)},
                            {Py_am_anext, py::as_slot(&stream_anext)},
                        }};
}
}  // namespace

PyTypeObject* message_stream_type() { return py::lazy_type<&message_stream_spec>(); }

}  // namespace wv::python
