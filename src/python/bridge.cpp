#include "python/bridge.hpp"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "python/py/errors.hpp"
#include "python/py/types.hpp"
#include "runtime/fork.hpp"
#include "utils/diag.hpp"

namespace wv::python::bridge {

// One event loop's completion queue. Workers push finished calls and wake the loop through the
// eventfd (only when the queue was empty: one wake-up per batch); the loop's reader callback
// takes the whole batch and resolves it.
//
// The loop watches one descriptor of ours: an epoll set holding the eventfd and, armed once per
// wait (one-shot), the port that a task of this loop is about to wait for. When that port becomes
// readable the loop's thread wakes together with the worker, and waits awake, briefly, for the
// worker to finish the call, instead of sleeping until the worker wakes it (two wake-ups in a row).
struct LoopQueue final : wv::runtime::ReadyHint {
    LoopQueue(int event_fd, int epoll_fd) : efd(event_fd), epfd(epoll_fd) {}
    ~LoopQueue() {
        if (efd >= 0) ::close(efd);
        if (epfd >= 0) ::close(epfd);
    }
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    static constexpr uint64_t kEventFdTag = ~uint64_t{0};

    // On the task's thread (the loop's or the port's worker), right before it waits for `fd`:
    // arms the port in the loop's set, with the arming's number in its event.
    void expect_readable(int fd) noexcept override {
        const uint32_t n = armed.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (fd < 0 || epfd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = (uint64_t{n} << 32) | static_cast<uint32_t>(fd);
        if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0) return;
        if (errno == ENOENT) (void)::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }

    // False when the loop no longer watches the eventfd (its selector is closed): the caller
    // delivers the old way.
    bool push(std::shared_ptr<Pending>& p) {
        bool wake;
        {
            std::lock_guard lk(m);
            if (closed) return false;
            wake = items.empty() && !awake;
            items.push_back(std::move(p));
        }
        pushed.fetch_add(1, std::memory_order_release);
        if (wake) {
            const uint64_t one = 1;
            ssize_t w;
            do {
                w = ::write(efd, &one, sizeof one);
            } while (w < 0 && errno == EINTR);
        }
        return true;
    }

    std::mutex m;
    std::vector<std::shared_ptr<Pending>> items;  // guarded by m
    bool closed = false;                          // guarded by m
    bool awake = false;  // guarded by m: the loop's thread is waiting awake; no eventfd write needed
    int efd;
    int epfd;
    // The fork generation of the process that made it: a child of fork() shares the eventfd and
    // the epoll set with the parent, so it never reads or changes them.
    const uint64_t generation = wv::runtime::fork_generation();
    std::atomic<uint32_t> armed{0};   // armings of a port so far (the number an event carries)
    std::atomic<uint64_t> pushed{0};  // results pushed so far
    // With the interpreter lock held only:
    PyObject* loop_ref = nullptr;  // weak reference to the loop
    bool usable = true;            // false: the loop cannot watch a descriptor; never retried
    std::vector<std::shared_ptr<Pending>> batch;  // the loop thread's spare buffer
};

namespace {

constexpr const char* kDiag = "wv_zelto_sdk::runtime";

// Everything a call looks up, found once (with the interpreter lock held, which also guards
// these): names as interned strings, the two module functions, the completer, the done
// callback's type.
struct Names {
    PyObject* cancelled = nullptr;
    PyObject* create_future = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* add_reader = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* context_none = nullptr;  // {"context": None}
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

wv::runtime::ReadyHint* hint_of(const wv::runtime::Executor& ex) noexcept;

bool ensure_names() {
    if (g.context_none != nullptr) return true;
    Names n;
    n.cancelled = intern("cancelled");
    n.create_future = intern("create_future");
    n.add_done_callback = intern("add_done_callback");
    n.add_reader = intern("add_reader");
    n.set_result = intern("set_result");
    n.set_exception = intern("set_exception");
    n.call_soon_threadsafe = intern("call_soon_threadsafe");
    if (!n.cancelled || !n.create_future || !n.add_done_callback || !n.add_reader || !n.set_result ||
        !n.set_exception || !n.call_soon_threadsafe)
        return false;
    n.get_running_loop = module_attr("asyncio", "get_running_loop");
    if (!n.get_running_loop) return false;
    n.context_none = PyDict_New();
    if (!n.context_none || PyDict_SetItemString(n.context_none, "context", Py_None) < 0) return false;
    g = n;  // a failure above leaves the references of the lookups that worked (once per process)
    wv::runtime::set_ready_hint_lookup(&hint_of);
    return true;
}

// -1 with a Python error set, else whether the future was cancelled.
int is_cancelled(PyObject* future) {
    PyObject* r = PyObject_CallMethodObjArgs(future, g.cancelled, nullptr);
    if (r == nullptr) return -1;
    int yes = PyObject_IsTrue(r);
    Py_DECREF(r);
    return yes;
}

// On the loop's thread: checks once more that the future was not cancelled in the meantime.
PyObject* completer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) Py_RETURN_NONE;
    int c = is_cancelled(args[0]);
    if (c < 0) return nullptr;
    if (c == 1) Py_RETURN_NONE;
    return PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
}
PyMethodDef kCompleterDef = {"_wv_complete", py::as_cfunc(completer), METH_FASTCALL, nullptr};
PyObject* g_completer = nullptr;

// ---- completion queues, one per event loop (all of this with the interpreter lock held)

// The queues of this process's loops. Never destroyed: runtime threads may still deliver while
// the process exits. A child of fork() starts with none; the parent's are left as they are.
struct Queues {
    std::vector<std::shared_ptr<LoopQueue>> all;
    std::shared_ptr<LoopQueue> last;
};
wv::runtime::PerProcess<Queues> g_queues;

bool queue_serves(const LoopQueue& q, PyObject* loop) { return PyWeakref_GetObject(q.loop_ref) == loop; }

void forget_queue(const std::shared_ptr<LoopQueue>& q) {
    Queues& qs = g_queues.get();
    qs.all.erase(std::remove(qs.all.begin(), qs.all.end(), q), qs.all.end());
    if (qs.last == q) qs.last.reset();
    Py_CLEAR(q->loop_ref);
}

// The eventfd's reader: a callable object that the loop's selector holds. When the loop closes
// its selector, the selector drops it: from then on the queue refuses results, and those already
// queued (scheduled before the close, as a call_soon_threadsafe callback would have been) are
// dropped without a word.
struct Reader {
    PyObject_HEAD
    std::shared_ptr<LoopQueue> queue;
};

// How long the loop's thread waits awake for a result once a port it was told about has become
// readable: about what the worker needs from that moment to the finished call. Longer only costs
// the loop's thread when the task goes on waiting (a reply that came in parts, a retry).
constexpr auto kAwakeWait = std::chrono::microseconds(60);

// A port armed by arming number `armed_then` was readable: waits, with the interpreter lock
// held (no worker needs it), until a result is pushed, the task arms a port again, or the time
// is up. Results pushed meanwhile do not write the eventfd. It yields the processor while it
// waits rather than spinning: on a loaded machine a spinning loop thread holds back the very
// worker it waits for (measured: a third fewer calls a second at load 8 on 8 processors).
void wait_awake(LoopQueue& q, uint32_t armed_then) {
    uint64_t pushed_then;
    {
        std::lock_guard lk(q.m);
        if (!q.items.empty() || q.closed) return;
        q.awake = true;
        pushed_then = q.pushed.load(std::memory_order_acquire);
    }
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    for (unsigned i = 1;; ++i) {
        if (q.pushed.load(std::memory_order_acquire) != pushed_then) break;
        if (q.armed.load(std::memory_order_acquire) != armed_then) break;
        if ((i & 7) == 0 && std::chrono::steady_clock::now() >= until) break;
        ::sched_yield();
    }
    std::lock_guard lk(q.m);
    q.awake = false;
}

PyObject* reader_call(PyObject* self, PyObject*, PyObject*) {
    LoopQueue& q = *reinterpret_cast<Reader*>(self)->queue;
    if (q.generation != wv::runtime::fork_generation()) Py_RETURN_NONE;  // the parent's
    epoll_event evs[16];
    int n;
    while ((n = ::epoll_wait(q.epfd, evs, 16, 0)) < 0 && errno == EINTR) {
    }
    // The set was readable for the loop's selector. Without the eventfd among its events, a port
    // was readable, and may already have been read by the worker (the set then reports nothing).
    const uint32_t armed_now = q.armed.load(std::memory_order_acquire);
    uint32_t port_armed = n == 0 ? armed_now : 0;  // the latest arming whose port was readable
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == LoopQueue::kEventFdTag) {
            uint64_t count;
            while (::read(q.efd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        } else {
            port_armed = std::max(port_armed, static_cast<uint32_t>(evs[i].data.u64 >> 32));
        }
    }
    // Only when the task has not moved on to another wait since (its result is then near).
    if (port_armed != 0 && port_armed == armed_now) wait_awake(q, port_armed);
    {
        std::lock_guard lk(q.m);
        q.batch.swap(q.items);
    }
    // A resolution may run Python code that makes new calls (pushing to q.items meanwhile).
    auto batch = std::move(q.batch);
    for (auto& p : batch) {
        p->resolve_here();
        p->release();
    }
    batch.clear();
    q.batch = std::move(batch);  // keep its capacity for the next batch
    Py_RETURN_NONE;
}

void reader_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<Reader*>(self);
    std::shared_ptr<LoopQueue> q = std::move(r->queue);
    r->queue.~shared_ptr<LoopQueue>();
    if (q && q->generation != wv::runtime::fork_generation()) {
        // The parent's queue, inherited: its lock may be held for good, its descriptors are the
        // parent's. Left as it is.
        new std::shared_ptr<LoopQueue>(std::move(q));
    } else if (q) {
        std::vector<std::shared_ptr<Pending>> dropped;
        {
            std::lock_guard lk(q->m);
            q->closed = true;
            dropped.swap(q->items);
        }
        for (auto& p : dropped) p->release();
        if (q->usable) forget_queue(q);
    }
    py::heap_dealloc(self);
}

PyTypeObject* reader_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    py::TypeSpec spec{{"_wv_loop_queue", nullptr, ""},
                      "wv_zelto_sdk",
                      static_cast<int>(sizeof(Reader)),
                      Py_TPFLAGS_DEFAULT,
                      {
                          {Py_tp_call, py::as_slot(&reader_call)},
                          {Py_tp_dealloc, py::as_slot(&reader_dealloc)},
                      }};
    type = py::build_type(spec);
    return type;
}

// The loop's queue, made on its first call; nullptr when the loop is served the old way (it
// cannot watch a descriptor, or is not weakly referenceable). Never fails with an error set.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
    Queues& qs = g_queues.get();
    if (qs.last && queue_serves(*qs.last, loop)) return qs.last->usable ? qs.last : nullptr;
    for (size_t i = 0; i < qs.all.size();) {
        auto& q = qs.all[i];
        if (PyWeakref_GetObject(q->loop_ref) == Py_None) {  // the loop is gone
            forget_queue(std::shared_ptr<LoopQueue>(q));
            continue;
        }
        if (queue_serves(*q, loop)) {
            qs.last = q;
            return q->usable ? q : nullptr;
        }
        ++i;
    }
    PyTypeObject* type = reader_type();
    if (type == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* weak = PyWeakref_NewRef(loop, nullptr);
    if (weak == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    auto q = std::make_shared<LoopQueue>(efd, epfd);
    q->loop_ref = weak;
    bool made = efd >= 0 && epfd >= 0;
    if (made) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = LoopQueue::kEventFdTag;
        made = ::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev) == 0;
    }
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(epfd));
    PyObject* reader = !made || !fd_obj ? nullptr : py::alloc_instance(type);
    if (reader != nullptr) {
        new (&reinterpret_cast<Reader*>(reader)->queue) std::shared_ptr<LoopQueue>(q);
        py::Ref owned = py::Ref::steal(reader);
        py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(loop, g.add_reader, fd_obj.get(), reader, nullptr));
        if (!r) q->usable = false;  // e.g. NotImplementedError; the reader is freed with `owned`
    } else {
        q->usable = false;
    }
    if (!q->usable) {
        PyErr_Clear();
        std::lock_guard lk(q->m);
        q->closed = true;
    }
    qs.all.push_back(q);
    qs.last = q;
    return q->usable ? q : nullptr;
}

// ---- starting a task on the caller's thread

// One queued piece of a task's work: a move-only callable (Asio's handlers cannot be copied;
// not every standard library has std::move_only_function yet).
class Step {
public:
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Step>)
    explicit Step(F&& f) : f_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { f_->call(); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Holder final : Callable {
        explicit Holder(F&& g) : f(std::move(g)) {}
        explicit Holder(const F& g) : f(g) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Callable> f_;
};

// The work a task queued on its executor while it runs on the caller's thread.
struct Phase {
    uint64_t id;
    std::vector<Step> work;  // run from `next` on
    size_t next;
    Phase* outer;
};
thread_local Phase* tl_phase = nullptr;

std::atomic<uint64_t> g_next_task{1};

// The executor of a bridge task: the worker's io_context executor, except on the thread that
// starts the task, during the call: there the task's work is queued and run by the call itself,
// until the task waits for something outside (the bus, a timer, another task's lock).
class InlineStart {
public:
    InlineStart(asio::io_context* ctx, uint64_t id, bool never, std::shared_ptr<LoopQueue> hint) noexcept
        : ctx_(ctx), id_(id), never_(never), hint_(std::move(hint)) {}

    template <class F>
    void execute(F&& f) const {
        if (tl_phase != nullptr && tl_phase->id == id_) {
            tl_phase->work.emplace_back(std::forward<F>(f));
            return;
        }
        if (never_)
            asio::execution::execute(asio::require(ctx_->get_executor(), asio::execution::blocking.never),
                                     std::forward<F>(f));
        else
            asio::execution::execute(ctx_->get_executor(), std::forward<F>(f));
    }
    asio::io_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    InlineStart require(asio::execution::blocking_t::never_t) const noexcept { return {ctx_, id_, true, hint_}; }
    InlineStart require(asio::execution::blocking_t::possibly_t) const noexcept {
        return {ctx_, id_, false, hint_};
    }
    friend bool operator==(const InlineStart& a, const InlineStart& b) noexcept {
        return a.ctx_ == b.ctx_ && a.id_ == b.id_ && a.never_ == b.never_;
    }
    // The completion queue of the loop that awaits this task (null: none that can be told). Held
    // by the executor: a task spawned on it may outlive the call and its loop.
    LoopQueue* hint() const noexcept { return hint_.get(); }

private:
    asio::io_context* ctx_;
    uint64_t id_;
    bool never_;
    std::shared_ptr<LoopQueue> hint_;
};

wv::runtime::ReadyHint* hint_of(const wv::runtime::Executor& ex) noexcept {
    // This Asio's target<T>() casts without looking at the type: ask first.
    if (!ex || ex.target_type() != typeid(InlineStart)) return nullptr;
    return ex.target<InlineStart>()->hint();
}

// A task that keeps queueing work without ever waiting is handed to its worker after this many
// steps, so a call never holds its caller for long.
constexpr size_t kInlineSteps = 256;

// C++ exceptions only: a foreign unwind (the interpreter ending this thread) passes by, as in the
// runtime's own threads.
void run_step(Step& f) {
    try {
        f();
    } catch (const std::exception& e) {
        WV_DIAG(diag::Level::Error, kDiag, "runtime handler failed: {}", e.what());
    }
}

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

PyTypeObject* done_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    py::TypeSpec spec{{"_wv_done", nullptr, ""},
                      "wv_zelto_sdk",
                      static_cast<int>(sizeof(DoneCallback)),
                      Py_TPFLAGS_DEFAULT,
                      {
                          {Py_tp_call, py::as_slot(&done_call)},
                          {Py_tp_dealloc, py::as_slot(&done_dealloc)},
                      }};
    type = py::build_type(spec);
    return type;
}

}  // namespace

// ---- Pending

Pending::Pending(PyObject* loop, PyObject* future) : loop_(loop), future_(future) {
    Py_INCREF(loop_);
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
    Py_CLEAR(future_);
}

bool Pending::cancelled() const {
    int c = is_cancelled(future_);
    if (c < 0) {
        PyErr_Print();
        return false;
    }
    return c == 1;
}

PyObject* Pending::error_value(const wv::Error& err) {
    if (err.is_fatal()) {
        std::string text = std::string(py::kTaskFailedPrefix) + (err.message.empty() ? "unknown error" : err.message);
        return PyObject_CallFunction(py::task_failed_type(), "s", text.c_str());
    }
    return PyObject_CallFunction(PyExc_RuntimeError, "s", err.message.c_str());
}

namespace {
// The method and value that resolve the future: a failed conversion of a successful result hands
// its exception to the awaiting code; a failure to build the exception itself is printed.
bool resolution(PyObject* value, bool is_exception, py::Ref& method, py::Ref& arg) {
    if (value != nullptr) {
        method = py::Ref::borrow(is_exception ? g.set_exception : g.set_result);
        arg = py::Ref::steal(value);
        return true;
    }
    if (is_exception) {
        PyErr_Print();
        return false;
    }
    PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    py::Ref t = py::Ref::steal(type), trace = py::Ref::steal(tb);
    if (exc == nullptr) return false;
    method = py::Ref::borrow(g.set_exception);
    arg = py::Ref::steal(exc);
    return true;
}
}  // namespace

void Pending::resolve_here() {
    if (future_ == nullptr || cancelled()) return;
    bool is_exception = false;
    PyObject* value = outcome(is_exception);
    py::Ref method, arg;
    if (!resolution(value, is_exception, method, arg)) return;
    py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(future_, method.get(), arg.get(), nullptr));
    if (!r) PyErr_Print();
}

void Pending::resolve_threadsafe() {
    if (future_ == nullptr || cancelled()) return;
    bool is_exception = false;
    PyObject* value = outcome(is_exception);
    py::Ref method, arg;
    if (!resolution(value, is_exception, method, arg)) return;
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
    if (!r) PyErr_Print();  // e.g. the loop is closed: nothing is delivered
}

void Pending::deliver(std::shared_ptr<Pending> self, const wv::runtime::Executor& on) {
    if (tl_phase != nullptr && tl_phase->id == self->task_id) {
        // Finished inside the call, on the loop's own thread with the interpreter lock held.
        self->resolve_here();
        self->release();
        return;
    }
    if (self->queue) {
        auto q = self->queue;  // the queue may hand `self` to the loop thread at once
        if (q->push(self)) return;
    }
    // Into Python from a plain handler on the task's worker (results keep their order), not under
    // the task's coroutine frame: a coroutine body catches everything, the interpreter's ending
    // of the thread at exit too, and that aborts.
    asio::post(on, [self = std::move(self)] {
        wv::py::GilGuard gil;
        if (!gil.ok()) return;
        self->resolve_threadsafe();
        self->release();
    });
}

// ---- the call

PyObject* prepare(std::shared_ptr<Pending> (*make)(PyObject*, PyObject*, void*), void* arg,
                  std::shared_ptr<Pending>& into) {
    if (!ensure_names()) return nullptr;
    if (g_completer == nullptr) g_completer = PyCFunction_NewEx(&kCompleterDef, nullptr, nullptr);
    if (g_completer == nullptr) return nullptr;
    py::Ref loop = py::Ref::steal(PyObject_CallNoArgs(g.get_running_loop));
    if (!loop) return nullptr;
    py::Ref future = py::Ref::steal(PyObject_CallMethodObjArgs(loop.get(), g.create_future, nullptr));
    if (!future) return nullptr;
    into = make(loop.get(), future.get(), arg);
    into->queue = queue_for(loop.get());
    into->task_id = g_next_task.fetch_add(1, std::memory_order_relaxed);
    return future.release();
}

bool watch(PyObject* future, const wv::runtime::TaskHandle& handle) {
    PyTypeObject* type = done_type();
    if (type == nullptr) return false;
    PyObject* cb = py::alloc_instance(type);
    if (cb == nullptr) return false;
    new (&reinterpret_cast<DoneCallback*>(cb)->handle) wv::runtime::TaskHandle(handle);
    py::Ref owned = py::Ref::steal(cb);
    py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(future, g.add_done_callback, cb, nullptr));
    return static_cast<bool>(r);
}

wv::runtime::Executor task_executor(const wv::runtime::Executor& on, uint64_t task_id,
                                    std::shared_ptr<LoopQueue> loop) {
    const auto* io = wv::runtime::worker_of(on);
    if (io == nullptr) return on;
    return wv::runtime::Executor(InlineStart(&io->context(), task_id, false, std::move(loop)));
}

void start_task(wv::runtime::Task<void> task, const wv::runtime::TaskHandle& handle, uint64_t task_id,
                const wv::runtime::Executor& on) {
    Phase phase{task_id, {}, 0, tl_phase};
    phase.work.reserve(8);
    tl_phase = &phase;
    handle.start(std::move(task));
    while (phase.next < phase.work.size() && phase.next < kInlineSteps) {
        auto f = std::move(phase.work[phase.next++]);  // a step may queue more (reallocating)
        run_step(f);
    }
    tl_phase = phase.outer;
    // What is left runs on the worker, in order.
    for (size_t i = phase.next; i < phase.work.size(); ++i) asio::post(on, std::move(phase.work[i]));
}

}  // namespace wv::python::bridge
