#include "python/loop_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "python/py/exit_gate.hpp"
#include "python/py/ref.hpp"
#include "python/py/types.hpp"
#include "utils/diag.hpp"

namespace wv::python::bridge {

using wv::runtime::current_runner;
using wv::runtime::run_step;
using wv::runtime::Runner;
using wv::runtime::running_steps_of;
using wv::runtime::seam_counts;
using wv::runtime::Step;
using wv::runtime::Work;

namespace {
// Steps run in one turn of the reader at most; what is left waits for the loop's next turn, so
// that a task that keeps queueing work never holds up the loop's other callbacks.
constexpr size_t kStepsPerTurn = 1024;

// A step of a task that the loop has not taken after this long goes on on the task's worker: the
// step may hold the bus, or be granted it, and other loops' calls wait for it.
constexpr auto kHandOverAfter = std::chrono::milliseconds(20);

// The KeyboardInterrupt or SystemExit kept for the top frame (this thread's, interpreter lock held).
struct Kept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
};
thread_local Kept tl_kept;
}  // namespace

bool keep_if_exit_request() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (tl_kept.type == nullptr) {
        tl_kept = Kept{type, value, trace};
    } else {  // the program ends on the first one already
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }
    return true;
}

bool raise_kept() {
    if (tl_kept.type == nullptr) return false;
    PyErr_Restore(tl_kept.type, tl_kept.value, tl_kept.trace);
    tl_kept = Kept{};
    return true;
}

LoopQueue::LoopQueue(int event_fd) : efd_(event_fd) {}

LoopQueue::~LoopQueue() {
    if (efd_ >= 0) ::close(efd_);
}

void LoopQueue::wake() {
    seam_counts().wakes.fetch_add(1, std::memory_order_relaxed);
    const uint64_t one = 1;
    ssize_t w;
    do {
        w = ::write(efd_, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
}

bool LoopQueue::push(Step& step, asio::io_context* fallback) {
    bool wake_it;
    {
        std::lock_guard lk(m_);
        if (closed_ || (handed_over_ && fallback != nullptr)) return false;
        wake_it = items_.empty() && !running_;
        const auto now = std::chrono::steady_clock::now();
        items_.push_back(Work{std::move(step), fallback, now});
        if (fallback != nullptr && !stale_pending_) watch_stale(fallback, now);
    }
    seam_counts().pushes.fetch_add(1, std::memory_order_relaxed);
    if (wake_it) wake();
    return true;
}

void LoopQueue::watch_stale(asio::io_context* fallback, std::chrono::steady_clock::time_point first) {
    if (!stale_timer_) stale_timer_ = std::make_unique<asio::steady_timer>(*fallback);
    stale_pending_ = true;
    stale_timer_->expires_at(first + kHandOverAfter);
    stale_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_stale_timer();
    });
}

// On the timer's worker.
void LoopQueue::on_stale_timer() {
    {
        std::lock_guard lk(m_);
        stale_pending_ = false;
        if (closed_) return;
        const Work* oldest = nullptr;
        for (const auto& w : items_)
            if (w.fallback != nullptr) {
                oldest = &w;
                break;
            }
        if (oldest == nullptr) return;  // taken: the next push watches again
        const auto now = std::chrono::steady_clock::now();
        if (running_ || now < oldest->since + kHandOverAfter) {
            // Taking them now, or queued since the last look.
            watch_stale(oldest->fallback, running_ ? now : oldest->since);
            return;
        }
    }
    hand_over();
}

void LoopQueue::run_ready() {
    if (inherited()) return;  // the parent's
    uint64_t count;
    while (::read(efd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    turn(-1);
}

void LoopQueue::port_ready(int fd) {
    if (inherited()) return;
    bool waited;
    {
        std::lock_guard lk(m_);
        waited = std::any_of(waits_.begin(), waits_.end(), [fd](const Wait& w) { return w.fd == fd; });
    }
    // Input that no task of this loop waits for (another loop's reply, a stray byte): the
    // selector would report it again and again. The port is watched again at its next wait.
    if (!waited) {
        forget_port(fd);
        return;
    }
    turn(fd);
}

void LoopQueue::turn(int port_fd) {
    {
        std::lock_guard lk(m_);
        running_ = true;
        handed_over_ = false;  // running again: the loop takes its tasks' steps back
    }
    Runner runner(this, 0, current_runner());
    current_runner() = &runner;
    // Its completion is queued on this runner, ahead of the rest.
    if (port_fd >= 0)
        if (auto done = take_wait(port_fd)) done->complete({});
    auto take_items = [&]() {
        // m_ held
        batch_.swap(items_);
        for (auto& q : batch_) runner.work.push_back(std::move(q));
        batch_.clear();
    };
    {
        std::lock_guard lk(m_);
        take_items();
    }
    for (;;) {
        while (runner.next < runner.work.size() && runner.next < kStepsPerTurn) {
            auto f = std::move(runner.work[runner.next++].step);  // a step may queue more (reallocating)
            run_step(f);
        }
        std::lock_guard lk(m_);
        if (runner.next < runner.work.size() || items_.empty()) {
            running_ = false;
            break;
        }
        take_items();
    }
    current_runner() = runner.outer;
    after_steps();
    if (runner.next < runner.work.size()) {
        // Left for the loop's next turn, ahead of what came meanwhile.
        std::vector<Work> rest;
        for (size_t i = runner.next; i < runner.work.size(); ++i) rest.push_back(std::move(runner.work[i]));
        {
            std::lock_guard lk(m_);
            if (!closed_) {
                for (auto& q : items_) rest.push_back(std::move(q));
                items_.swap(rest);
            }
        }
        wake();
    }
}

void LoopQueue::close() {
    reader = nullptr;
    ports_.clear();  // the selector that watched them is gone
    std::vector<Work> dropped;
    std::vector<Wait> waits;
    std::vector<LetGo> gone;
    {
        std::lock_guard lk(m_);
        closed_ = true;
        dropped.swap(items_);
        waits.swap(waits_);
        gone.swap(let_go_);
        if (stale_pending_) stale_timer_->cancel();
    }
    // A task waiting here goes on on its worker, as if its wait had been cancelled.
    for (auto& w : waits) w.done->complete(asio::error::operation_aborted);
    for (auto& q : dropped)
        if (q.fallback != nullptr) {
            seam_counts().worker_steps.fetch_add(1, std::memory_order_relaxed);
            asio::post(*q.fallback, std::move(q.step));
        }
}

void LoopQueue::hand_over() noexcept {
    std::vector<Work> moved;
    std::vector<Wait> waits;
    {
        std::lock_guard lk(m_);
        if (closed_ || running_) return;
        handed_over_ = true;
        // Results stay for the loop; the tasks' steps go to their workers.
        std::vector<Work> kept;
        for (auto& q : items_) (q.fallback != nullptr ? moved : kept).push_back(std::move(q));
        items_.swap(kept);
        waits.swap(waits_);
    }
    // A waiting task looks at its port again from its worker (and waits there if nothing came).
    // The loop's selector goes on watching the port: at its next turn, with no wait left, the
    // loop stops that.
    for (auto& w : waits) w.done->complete({});
    seam_counts().worker_steps.fetch_add(moved.size(), std::memory_order_relaxed);
    for (auto& q : moved) asio::post(*q.fallback, std::move(q.step));
}

namespace {
PyObject* interned(const char* name, PyObject*& slot) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(name);
    return slot;
}
PyObject* g_add_reader = nullptr;
PyObject* g_remove_reader = nullptr;
}  // namespace

bool LoopQueue::arm(int fd, uint64_t source, wv::runtime::WatchedFile& file) noexcept {
    if (inherited() || fd < 0 || reader == nullptr) return false;
    // Called under a task's step: the selector is changed later, from the top frame of this
    // thread's call (after_steps), before the loop polls again.
    Port* stale = nullptr;
    for (auto& p : ports_) {
        if (p.fd != fd || p.state == Port::State::Stale) continue;
        if (p.source == source) return p.state != Port::State::Refused;
        stale = &p;
    }
    // Another file under the same number: the selector's entry is stale (its file was closed).
    if (stale != nullptr) stale->state = Port::State::Stale;
    try {
        file.add(weak_from_this());
        ports_.push_back(Port{fd, source, Port::State::Asked});
    } catch (const std::bad_alloc&) {
        return false;
    }
    ports_asked_ = true;
    return true;
}

void LoopQueue::let_go(int fd, uint64_t source, wv::runtime::FdHold hold) noexcept {
    bool wake_it = false;
    {
        std::lock_guard lk(m_);
        if (closed_) return;  // the selector is gone: `hold` goes now
        try {
            let_go_.push_back(LetGo{fd, source, std::move(hold)});
        } catch (const std::bad_alloc&) {
            return;  // the descriptor closes now, as before this waiter watched it
        }
        let_go_asked_.store(true, std::memory_order_release);
        wake_it = !running_ && !running_steps_of(this, 0);
    }
    if (wake_it) wake();
}

bool LoopQueue::call_reader(bool add, int fd) {
    PyObject* loop = PyWeakref_GetObject(loop_ref);
    PyObject* name = add ? interned("add_reader", g_add_reader) : interned("remove_reader", g_remove_reader);
    if (loop == nullptr || loop == Py_None || name == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(fd));
    if (!fd_obj) {
        PyErr_Clear();
        return false;
    }
    PyObject* f = fd_obj.get();
    PyObject* r = reader;
    // The selector's call may give up the interpreter lock: a thread that the interpreter ends
    // there at exit stops inside, with nothing of ours to unwind.
    PyObject* done = py::into_python([loop, name, f, r, add] {
        return add ? PyObject_CallMethodObjArgs(loop, name, f, r, f, nullptr)
                   : PyObject_CallMethodObjArgs(loop, name, f, nullptr);
    });
    if (done != nullptr) {
        Py_DECREF(done);
        return true;
    }
    if (!keep_if_exit_request()) PyErr_Clear();
    return false;
}

void LoopQueue::forget_port(int fd) {
    bool watched = false;
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i].fd != fd || ports_[i].state == Port::State::Stale) continue;
        watched = ports_[i].state == Port::State::Watched;
        ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (watched && reader != nullptr) (void)call_reader(false, fd);
}

void LoopQueue::after_steps() {
    if (!ports_asked_ && !let_go_asked_.load(std::memory_order_acquire)) return;
    if (inherited()) return;
    std::vector<LetGo> gone;
    {
        std::lock_guard lk(m_);
        gone.swap(let_go_);
        let_go_asked_.store(false, std::memory_order_relaxed);
    }
    // Ports being closed: out of the selector first, then their descriptors may close.
    for (auto& g : gone) {
        for (size_t i = 0; i < ports_.size(); ++i) {
            if (ports_[i].fd != g.fd || ports_[i].source != g.source) continue;
            const bool watched = ports_[i].state == Port::State::Watched;
            ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
            if (watched && reader != nullptr) (void)call_reader(false, g.fd);
            break;
        }
        g.hold.reset();
    }
    if (!ports_asked_) return;
    ports_asked_ = false;
    // In the order asked: a stale entry leaves before the new file under its number comes in.
    for (size_t i = 0; i < ports_.size();) {
        const Port p = ports_[i];
        if (p.state == Port::State::Stale) {
            ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
            if (reader != nullptr) (void)call_reader(false, p.fd);
            continue;
        }
        if (p.state == Port::State::Asked) {
            const bool ok = reader != nullptr && call_reader(true, p.fd);
            // The entry may have gone while the loop ran Python (a closed loop clears them).
            for (auto& q : ports_)
                if (q.fd == p.fd && q.source == p.source && q.state == Port::State::Asked)
                    q.state = ok ? Port::State::Watched : Port::State::Refused;
            // A wait already asked of the loop looks again, and then waits on its worker.
            if (!ok)
                if (auto done = take_wait(p.fd)) done->complete({});
        }
        ++i;
    }
}

void LoopQueue::wait_readable(int fd, std::unique_ptr<Done> done, asio::cancellation_slot slot) {
    std::unique_ptr<Done> stale;
    {
        std::lock_guard lk(m_);
        if (!closed_) {
            // A wait left for this descriptor number belongs to a port closed under it.
            for (auto& w : waits_) {
                if (w.fd != fd) continue;
                stale = std::move(w.done);
                w = std::move(waits_.back());
                waits_.pop_back();
                break;
            }
            waits_.push_back(Wait{fd, std::move(done)});
        }
    }
    if (stale) stale->complete(asio::error::operation_aborted);
    if (done) {  // the loop is gone
        done->complete(asio::error::operation_aborted);
        return;
    }
    if (slot.is_connected()) slot.assign([this, fd](asio::cancellation_type) { cancel_wait(fd); });
}

std::unique_ptr<wv::runtime::FdWaiter::Done> LoopQueue::take_wait(int fd) {
    std::lock_guard lk(m_);
    for (auto& w : waits_) {
        if (w.fd != fd) continue;
        auto done = std::move(w.done);
        w = std::move(waits_.back());
        waits_.pop_back();
        return done;
    }
    return nullptr;
}

void LoopQueue::cancel_wait(int fd) noexcept {
    auto done = take_wait(fd);
    if (!done) return;
    done->complete(asio::error::operation_aborted);
}

// ---- the loop's side (all of this with the interpreter lock held)

namespace {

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

// The queue's reader: a callable object that the loop's selector holds. When the loop closes
// its selector, the selector drops it: from then on the queue refuses work, and results already
// queued (scheduled before the close, as a call_soon_threadsafe callback would have been) are
// dropped without a word.
struct Reader {
    PyObject_HEAD
    std::shared_ptr<LoopQueue> queue;
};

// Called by the loop with no argument for the eventfd, with the descriptor for a port.
PyObject* reader_call(PyObject* self, PyObject* args, PyObject*) {
    LoopQueue& q = *reinterpret_cast<Reader*>(self)->queue;
    if (args != nullptr && PyTuple_Check(args) && PyTuple_Size(args) == 1) {
        const long fd = PyLong_AsLong(PyTuple_GetItem(args, 0));
        if (fd == -1 && PyErr_Occurred()) return nullptr;
        q.port_ready(static_cast<int>(fd));
    } else {
        q.run_ready();
    }
    // Handed to the loop, which ends with it.
    if (raise_kept()) return nullptr;
    Py_RETURN_NONE;
}

void reader_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<Reader*>(self);
    std::shared_ptr<LoopQueue> q = std::move(r->queue);
    r->queue.~shared_ptr<LoopQueue>();
    if (q && q->inherited()) {
        // The parent's queue, inherited: its lock may be held for good, its descriptors are the
        // parent's. Left as it is.
        new std::shared_ptr<LoopQueue>(std::move(q));
    } else if (q) {
        q->close();
        if (q->usable) forget_queue(q);
    }
    py::heap_dealloc(self);
}

py::TypeSpec reader_spec() {
    return py::TypeSpec{{"_wv_loop_queue", nullptr, ""},
                        "wv_zelto_sdk",
                        static_cast<int>(sizeof(Reader)),
                        Py_TPFLAGS_DEFAULT,
                        {
                            {Py_tp_call, py::as_slot(&reader_call)},
                            {Py_tp_dealloc, py::as_slot(&reader_dealloc)},
                        }};
}

PyTypeObject* reader_type() { return py::lazy_type<&reader_spec>(); }
}  // namespace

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
    if (type == nullptr || interned("add_reader", g_add_reader) == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* weak = PyWeakref_NewRef(loop, nullptr);
    if (weak == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto q = std::make_shared<LoopQueue>(efd);
    q->loop_ref = weak;
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(efd));
    PyObject* reader = efd < 0 || !fd_obj ? nullptr : py::alloc_instance(type);
    if (reader != nullptr) {
        new (&reinterpret_cast<Reader*>(reader)->queue) std::shared_ptr<LoopQueue>(q);
        py::Ref owned = py::Ref::steal(reader);
        py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(loop, g_add_reader, fd_obj.get(), reader, nullptr));
        if (r)
            q->reader = reader;  // the selector holds it now
        else
            q->usable = false;  // e.g. NotImplementedError; the reader is freed with `owned`
    } else {
        q->usable = false;
    }
    if (!q->usable) {
        PyErr_Clear();
        q->close();
    }
    qs.all.push_back(q);
    qs.last = q;
    return q->usable ? q : nullptr;
}

}  // namespace wv::python::bridge
