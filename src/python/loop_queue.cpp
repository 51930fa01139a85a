#include "python/loop_queue.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "python/py/ref.hpp"
#include "python/py/types.hpp"
#include "utils/diag.hpp"

namespace wv::python::bridge {
namespace {
constexpr const char* kDiag = "wv_zelto_sdk::runtime";
constexpr uint64_t kEventFdTag = ~uint64_t{0};
// Steps run in one turn of the reader at most; what is left waits for the loop's next turn, so
// that a task that keeps queueing work never holds up the loop's other callbacks.
constexpr size_t kStepsPerTurn = 1024;

thread_local Runner* tl_runner = nullptr;
}  // namespace

Runner*& current_runner() { return tl_runner; }

// C++ exceptions only: a foreign unwind (the interpreter ending this thread) passes by, as in the
// runtime's own threads.
void run_step(Step& f) {
    try {
        f();
    } catch (const std::exception& e) {
        WV_DIAG(diag::Level::Error, kDiag, "runtime handler failed: {}", e.what());
    }
}

LoopQueue::LoopQueue(int event_fd, int epoll_fd) : efd_(event_fd), epfd_(epoll_fd) {}

LoopQueue::~LoopQueue() {
    if (efd_ >= 0) ::close(efd_);
    if (epfd_ >= 0) ::close(epfd_);
}

void LoopQueue::wake() {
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
        items_.push_back(Queued{std::move(step), fallback});
    }
    if (wake_it) wake();
    return true;
}

void LoopQueue::run_ready() {
    if (inherited()) return;  // the parent's
    {
        std::lock_guard lk(m_);
        running_ = true;
        handed_over_ = false;  // running again: the loop takes its tasks' steps back
    }
    epoll_event evs[16];
    int n;
    while ((n = ::epoll_wait(epfd_, evs, 16, 0)) < 0 && errno == EINTR) {
    }
    Runner runner{this, 0, {}, 0, tl_runner};
    tl_runner = &runner;
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kEventFdTag) {
            uint64_t count;
            while (::read(efd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
            continue;
        }
        const int fd = static_cast<int>(evs[i].data.u64 & 0xFFFFFFFFu);
        const auto armed = static_cast<uint32_t>(evs[i].data.u64 >> 32);
        // Its completion is queued on this runner, in order with the rest.
        if (auto done = take_wait(fd, armed)) done->complete({});
    }
    auto take_items = [&]() {
        // m_ held
        batch_.swap(items_);
        for (auto& q : batch_) runner.work.push_back(std::move(q.step));
        batch_.clear();
    };
    {
        std::lock_guard lk(m_);
        take_items();
    }
    for (;;) {
        while (runner.next < runner.work.size() && runner.next < kStepsPerTurn) {
            auto f = std::move(runner.work[runner.next++]);  // a step may queue more (reallocating)
            run_step(f);
        }
        std::lock_guard lk(m_);
        if (runner.next < runner.work.size() || items_.empty()) {
            running_ = false;
            break;
        }
        take_items();
    }
    tl_runner = runner.outer;
    if (runner.next < runner.work.size()) {
        // Left for the loop's next turn, ahead of what came meanwhile.
        std::vector<Queued> rest;
        for (size_t i = runner.next; i < runner.work.size(); ++i) rest.push_back(Queued{std::move(runner.work[i]), nullptr});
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
    std::vector<Queued> dropped;
    std::vector<Wait> waits;
    {
        std::lock_guard lk(m_);
        closed_ = true;
        dropped.swap(items_);
        waits.swap(waits_);
    }
    // A task waiting here goes on on its worker, as if its wait had been cancelled.
    for (auto& w : waits) {
        if (!inherited() && epfd_ >= 0) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
        w.done->complete(asio::error::operation_aborted);
    }
    for (auto& q : dropped)
        if (q.fallback != nullptr) asio::post(*q.fallback, std::move(q.step));
}

void LoopQueue::hand_over() noexcept {
    std::vector<Queued> moved;
    std::vector<Wait> waits;
    {
        std::lock_guard lk(m_);
        if (closed_ || running_) return;
        handed_over_ = true;
        // Results stay for the loop; the tasks' steps go to their workers.
        std::vector<Queued> kept;
        for (auto& q : items_) (q.fallback != nullptr ? moved : kept).push_back(std::move(q));
        items_.swap(kept);
        waits.swap(waits_);
    }
    // A waiting task looks at its port again from its worker (and waits there if nothing came).
    for (auto& w : waits) {
        if (!inherited() && epfd_ >= 0) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
        w.done->complete({});
    }
    for (auto& q : moved) asio::post(*q.fallback, std::move(q.step));
}

uint32_t LoopQueue::arm(int fd) noexcept {
    if (inherited() || epfd_ < 0 || fd < 0) return 0;
    if (++armings_ == 0) ++armings_;  // 0 means "not armed"
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = (uint64_t{armings_} << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return armings_;
    if (errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return armings_;
    return 0;
}

void LoopQueue::wait_readable(int fd, uint32_t armed, std::unique_ptr<Done> done, asio::cancellation_slot slot) {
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
            waits_.push_back(Wait{fd, armed, std::move(done)});
        }
    }
    if (stale) stale->complete(asio::error::operation_aborted);
    if (done) {  // the loop is gone
        done->complete(asio::error::operation_aborted);
        return;
    }
    if (slot.is_connected()) slot.assign([this, fd](asio::cancellation_type) { cancel_wait(fd); });
}

std::unique_ptr<wv::runtime::FdWaiter::Done> LoopQueue::take_wait(int fd, uint32_t armed) {
    std::lock_guard lk(m_);
    for (auto& w : waits_) {
        if (w.fd != fd || (armed != 0 && w.armed != armed)) continue;
        auto done = std::move(w.done);
        w = std::move(waits_.back());
        waits_.pop_back();
        return done;
    }
    return nullptr;
}

void LoopQueue::cancel_wait(int fd) noexcept {
    auto done = take_wait(fd, 0);
    if (!done) return;
    if (!inherited() && epfd_ >= 0) (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    done->complete(asio::error::operation_aborted);
}

// ---- the loop's side (all of this with the interpreter lock held)

namespace {

// The queues of this process's loops. Never destroyed: runtime threads may still deliver while
// the process exits. A child of fork() starts with none; the parent's are left as they are.
struct Queues {
    std::vector<std::shared_ptr<LoopQueue>> all;
    std::shared_ptr<LoopQueue> last;
    PyObject* add_reader = nullptr;  // interned name
};
wv::runtime::PerProcess<Queues> g_queues;

bool queue_serves(const LoopQueue& q, PyObject* loop) { return PyWeakref_GetObject(q.loop_ref) == loop; }

void forget_queue(const std::shared_ptr<LoopQueue>& q) {
    Queues& qs = g_queues.get();
    qs.all.erase(std::remove(qs.all.begin(), qs.all.end(), q), qs.all.end());
    if (qs.last == q) qs.last.reset();
    Py_CLEAR(q->loop_ref);
}

// The epoll set's reader: a callable object that the loop's selector holds. When the loop closes
// its selector, the selector drops it: from then on the queue refuses work, and results already
// queued (scheduled before the close, as a call_soon_threadsafe callback would have been) are
// dropped without a word.
struct Reader {
    PyObject_HEAD
    std::shared_ptr<LoopQueue> queue;
};

PyObject* reader_call(PyObject* self, PyObject*, PyObject*) {
    reinterpret_cast<Reader*>(self)->queue->run_ready();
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
    if (qs.add_reader == nullptr) qs.add_reader = PyUnicode_InternFromString("add_reader");
    PyTypeObject* type = reader_type();
    if (type == nullptr || qs.add_reader == nullptr) {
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
        ev.data.u64 = kEventFdTag;
        made = ::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev) == 0;
    }
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(epfd));
    PyObject* reader = !made || !fd_obj ? nullptr : py::alloc_instance(type);
    if (reader != nullptr) {
        new (&reinterpret_cast<Reader*>(reader)->queue) std::shared_ptr<LoopQueue>(q);
        py::Ref owned = py::Ref::steal(reader);
        py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(loop, qs.add_reader, fd_obj.get(), reader, nullptr));
        if (!r) q->usable = false;  // e.g. NotImplementedError; the reader is freed with `owned`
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
