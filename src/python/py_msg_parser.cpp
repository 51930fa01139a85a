#include "python/py_msg_parser.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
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

// The queue of a parser, and the rule it keeps on every path: the bytes queued never exceed
// kQueuedBound, apart from the one chunk that finds the queue empty and at most one chunk per
// interrupt (the rest of a chunk whose callable a KeyboardInterrupt or SystemExit ended, or the
// chunk of a feed interrupted while it waited for room: a call that raises has taken its chunk).
// No call appends without asking whether its chunk fits (ParserState::append checks it in the
// sanitizer build). A call that takes the delivering role delivers at least one queued chunk
// before it may hand the role over, so every delivery makes progress. Feeds that find no room
// wait in a line, without the interpreter lock, and are served in the order they came, so none
// starves; where a wait could close a cycle the feed is refused instead.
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
    std::condition_variable changed;  // room, the line moved, or the role is free
    // The thread delivering, or null. Guarded by m, and changed only with the interpreter lock
    // held as well.
    Feeder* deliverer = nullptr;
    std::deque<Feeder*> line;  // guarded by m: feeds waiting, first come first served
    // Guarded by m: the deliverer has done its share (its own chunk and a queued one) and hands
    // the role to the next feed, which joins the line rather than the queue.
    bool handing_over = false;
    // Guarded by m. The chunk at the front stays there, and counted, while it is delivered: only
    // the deliverer takes chunks out, the others append at the back.
    std::deque<Chunk> fed;
    size_t fed_bytes = 0;
    // Used only with the interpreter lock held: fed by the delivering call, copied for streams.
    MsgParser parser;

    bool fits(size_t n) const { return fed_bytes == 0 || fed_bytes + n <= kQueuedBound; }
    void leave_line(const Feeder* f) {
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (*it == f) {
                line.erase(it);
                changed.notify_all();
                return;
            }
        }
    }
    // With m held. `interrupt`: the one chunk an interrupt may add beyond the bound.
    void append(Chunk c, bool interrupt, std::ptrdiff_t at = -1) {
        const size_t n = c.bytes.size();
#if WV_CHECK_INVARIANTS
        // An empty chunk adds nothing, also to a queue an interrupt left beyond the bound.
        if (!(n == 0 || fed_bytes == 0 || fed_bytes + n <= kQueuedBound || interrupt)) {
            std::fprintf(stderr, "MessageParser queue: %zu bytes appended to %zu queued, beyond the bound\n", n,
                         fed_bytes);
            std::abort();
        }
#else
        (void)interrupt;
#endif
        if (at < 0) {
            fed.push_back(std::move(c));
        } else {
            fed.insert(fed.begin() + at, std::move(c));
        }
        fed_bytes += n;
        changed.notify_all();
    }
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

// An allocation that fails under a Python call of the parser's classes raises MemoryError from
// that call (null, or nullopt, with it set) instead of ending the process.
template <class F>
auto or_memory_error(F f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
}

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

PyObject* make_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParams[] = {"device_id", "msg_type"};
    static const py::Signature sig{"MessageParser", "__new__", kParams, 2};
    PyObject* a[2];
    if (!py::parse_tuple(sig, args, kwargs, a)) return nullptr;
    auto device_id = py::extract_str(a[0]);
    if (!device_id) return py::prefix_argument_error("device_id"), nullptr;
    auto msg_type = py::extract_enum<wv::proto::MsgType>(a[1]);
    if (!msg_type) return py::prefix_argument_error("msg_type"), nullptr;
    auto state = std::make_unique<ParserState>(MsgParser::create(std::move(*device_id), *msg_type, &kit_dispatch()));
    auto stream = std::make_shared<wv::proto::LockedSubscription>(state->parser.subscribe_passive());
    PyObject* o = py::alloc_instance(type);
    if (o == nullptr) return nullptr;
    as_parser(o)->state = state.release();
    new (&as_parser(o)->stream) wv::proto::SharedSubscription(std::move(stream));
    new (&as_parser(o)->made) py::MadeIn();
    return o;
}

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return or_memory_error([&] { return make_parser(type, args, kwargs); });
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

// Delivers the chunk at the front of the queue, where it stays (and counts) until it is done.
// False when an exit request stopped it: its rest stays at the front for the next delivery.
// An allocation failure inside the parser drops that chunk's rest and is rethrown.
bool deliver_front(ParserState& s) {
    ParserState::Chunk* c = nullptr;
    {
        std::lock_guard lk(s.m);
        c = &s.fed.front();  // appends at the back leave it where it is
    }
    size_t rest = 0;
    try {
        rest = s.parser.receive_data(c->device_id, c->bytes);
    } catch (...) {
        std::lock_guard lk(s.m);
        s.fed_bytes -= s.fed.front().bytes.size();
        s.fed.pop_front();
        s.changed.notify_all();
        throw;
    }
    std::lock_guard lk(s.m);
    const size_t taken = c->bytes.size() - rest;
    if (rest == 0) {
        s.fed.pop_front();
    } else {
        c->bytes.erase(c->bytes.begin(), c->bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    s.fed_bytes -= taken;
    s.changed.notify_all();
    return rest == 0;
}

// The delivering call, with the interpreter lock held and the role taken: the `left` chunks queued
// before it took the role (what an interrupted call left), its own chunk, then the queue, until
// the queue is empty or, once it has delivered a queued chunk, a feed waits in the line: that
// feed's call takes the role, so no call delivers for as long as others keep feeding. A
// KeyboardInterrupt or SystemExit raised inside a callable (or an allocation that failed in the
// dispatch) stops it after that callable's frame: the rest of that chunk stays at the front of
// the queue, and the own chunk, if not delivered yet, behind what was left before it; the next
// delivery decodes all of it first. Returns None, or null with the exception set.
PyObject* deliver(ParserState& s, size_t left, const std::string& device_id, std::span<const uint8_t> own) {
    py::ExceptionToRaise exit_request(&stop_parser, &s);
    size_t from_queue = 0;
    const auto step_down = [&s] {
        std::lock_guard lk(s.m);
        s.deliverer = nullptr;
        s.handing_over = false;
        s.changed.notify_all();
    };
    try {
        for (; left > 0 && !exit_request.caught(); ++from_queue)
            if (deliver_front(s)) --left;
        if (!exit_request.caught()) {
            const size_t rest = s.parser.receive_data(device_id, own);
            if (rest != 0) {
                std::lock_guard lk(s.m);
                s.append({device_id, {own.end() - static_cast<std::ptrdiff_t>(rest), own.end()}}, true, 0);
            }
        } else {
            std::vector<uint8_t> copy(own.begin(), own.end());
            std::lock_guard lk(s.m);
            s.append({device_id, std::move(copy)}, true, static_cast<std::ptrdiff_t>(left));
        }
        while (!exit_request.caught()) {
            {
                std::lock_guard lk(s.m);
                if (s.fed.empty() || (from_queue > 0 && !s.line.empty())) break;
                s.handing_over = from_queue > 0;
            }
            deliver_front(s);
            ++from_queue;
        }
    } catch (const std::bad_alloc&) {
        step_down();
        return PyErr_NoMemory();
    }
    step_down();
    if (!exit_request.caught()) Py_RETURN_NONE;
    exit_request.raise();
    return nullptr;
}

// The feed of one chunk; None, or null with the exception set.
PyObject* feed(ParserState& s, std::string& device_id, std::span<const uint8_t> data) {
    std::optional<std::vector<uint8_t>> copy;  // made outside the lock, once it is to be queued
    bool in_line = false;
    bool may_jump = false;  // this feed cannot wait: it takes room it finds, line or not
    struct LeaveLine {      // however the call ends
        ParserState& s;
        bool& in_line;
        ~LeaveLine() {
            t_feeder.waiting_on = nullptr;
            if (!in_line) return;
            std::lock_guard lk(s.m);
            s.leave_line(&t_feeder);
        }
    } leave{s, in_line};
    for (;;) {
        enum { Deliver, Queued, Copy, Wait } next = Wait;
        size_t left = 0;
        {
            std::lock_guard lk(s.m);
            const bool head = in_line ? s.line.front() == &t_feeder : s.line.empty();
            const bool jump = !in_line && may_jump;
            if (s.deliverer == nullptr && (head || jump)) {
                s.deliverer = &t_feeder;
                left = s.fed.size();
                next = Deliver;
            } else if (s.deliverer != nullptr &&
                       (data.empty() || ((jump || (head && !s.handing_over)) && s.fits(data.size())))) {
                if (copy || data.empty()) {
                    s.append({std::move(device_id), copy ? std::move(*copy) : std::vector<uint8_t>()}, false);
                    next = Queued;
                } else {
                    next = Copy;
                }
            }
            if ((next == Deliver || next == Queued) && in_line) {
                s.leave_line(&t_feeder);
                in_line = false;
            }
        }
        if (next == Deliver) {
            t_feeder.waiting_on = nullptr;
            return deliver(s, left, device_id, data);
        }
        if (next == Queued) Py_RETURN_NONE;
        if (next == Copy) {
            copy.emplace(data.begin(), data.end());
            continue;
        }
        if (!in_line) {
            // A thread that delivers a parser waits only where that cannot close a cycle of waits.
            if (wait_closes_cycle(s)) {
                if (may_jump) {
                    PyErr_SetString(PyExc_BufferError, kQueueFull);
                    return nullptr;
                }
                may_jump = true;
                continue;
            }
            std::lock_guard lk(s.m);
            s.line.push_back(&t_feeder);
            in_line = true;
            t_feeder.waiting_on = &s;
        }
        // A Ctrl-C reaches a program waiting here too; the chunk is queued all the same, so that
        // a call that raises has always taken its chunk.
        if (PyErr_CheckSignals() != 0) {
            if (!copy) copy.emplace(data.begin(), data.end());
            std::lock_guard lk(s.m);
            s.leave_line(&t_feeder);
            in_line = false;
            s.append({std::move(device_id), std::move(*copy)}, true);
            return nullptr;
        }
        py::without_gil([&s, n = data.size()] {
            std::unique_lock wait_lk(s.m);
            s.changed.wait_for(wait_lk, std::chrono::milliseconds(100), [&] {
                const bool head = s.line.front() == &t_feeder;
                return s.deliverer == nullptr ? head : n == 0 || (head && !s.handing_over && s.fits(n));
            });
        });
    }
}

PyObject* receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"device_id", "data"};
    static const py::Signature sig{"MessageParser", "receive_data", kParams, 2};
    if (refuse_inherited(self)) return nullptr;
    PyObject* a[2];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    try {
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
        return feed(*as_parser(self)->state, *device_id, data);
    } catch (const std::bad_alloc&) {
        // Nothing is taken or changed: the queue and the parser are as they were.
        return PyErr_NoMemory();
    }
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
    return or_memory_error([&] { return start_streaming(as_parser(self)->state->parser.subscribe()); });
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
    return or_memory_error([&] {
        auto op = wv::proto::next_message_json(reinterpret_cast<StreamObject*>(self)->stream);
        return bridge::call<std::string>(std::move(op), &json_bytes);
    });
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
    return or_memory_error([&]() -> std::optional<MsgParser> {
        return busy || s.parser.stopped() ? s.parser.copy_without_bytes() : s.parser;
    });
}

PyObject* start_message_stream(const MsgParser& parser) {
    return or_memory_error([&] { return start_streaming(parser.subscribe()); });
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
