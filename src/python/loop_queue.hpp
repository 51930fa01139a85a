#pragma once
// One event loop's queue: the work that other threads hand to the loop's thread (a task's next
// step, a finished call's result), and the descriptors that tasks running on the loop wait for.
// The loop's own selector watches them (add_reader): an eventfd, which other threads write when
// they queue work, and each port that a task of the loop waits for, from its first wait on for as
// long as the loop's tasks keep using it. The reader then runs, on the loop's thread with the
// interpreter lock held, what became ready: so a reply wakes exactly the thread that finishes the
// call, as directly as a plain asyncio client's reader is woken.
//
// Every call into Python that the queue makes for its tasks (add_reader, remove_reader, a future's
// resolution) is made from the top frame of the module's code on the loop's thread (the reader
// call, or the call that starts a task), never under a task's coroutine frame: the interpreter
// may end the thread inside such a call at exit, and a KeyboardInterrupt raised there must reach
// the program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "python/py/python.hpp"
#include "runtime/asio_recycling.hpp"
#include "runtime/fork.hpp"
#include "runtime/ready.hpp"

namespace wv::python::bridge {

// One piece of work: a move-only callable (Asio's handlers cannot be copied; not every standard
// library has std::move_only_function yet). A small one, such as the type-erased function Asio
// posts, is kept in place: a hand call queues several steps, and each would cost an allocation.
class Step {
public:
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Step>)
    explicit Step(F&& f) {
        using D = std::decay_t<F>;
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
            ops_ = &kHeapOps<D>;
        }
    }
    Step(Step&& o) noexcept : ops_(o.ops_) {
        if (ops_ != nullptr) ops_->move(buf_, o.buf_);
        o.ops_ = nullptr;
    }
    Step& operator=(Step&& o) noexcept {
        if (this != &o) {
            reset();
            ops_ = o.ops_;
            if (ops_ != nullptr) ops_->move(buf_, o.buf_);
            o.ops_ = nullptr;
        }
        return *this;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { reset(); }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr size_t kInline = 32;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
        void (*destroy)(void*) noexcept;
    };
    template <class D>
    static constexpr Ops kInlineOps{
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* to, void* from) noexcept {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) noexcept { static_cast<D*>(p)->~D(); },
    };
    template <class D>
    static constexpr Ops kHeapOps{
        [](void* p) { (**static_cast<D**>(p))(); },
        [](void* to, void* from) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) noexcept { delete *static_cast<D**>(p); },
    };
    void reset() noexcept {
        if (ops_ != nullptr) ops_->destroy(buf_);
        ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

class LoopQueue;

// A step and the worker that runs it when the loop that was to run it cannot (nullptr: a step for
// the loop only, such as resolving a future).
struct Work {
    Step step;
    asio::io_context* fallback = nullptr;
    std::chrono::steady_clock::time_point since{};  // when another thread queued it
};

// The steps that this thread runs right now, in order: those of every task of `queue`'s loop
// (inside the loop's reader, or inside a call that starts a task), or, for a loop without a
// queue, those of the one task `task_id` that a call is starting. Work queued for them while they
// run is appended here and run in turn, with no wake-up.
struct Runner {
    // Its work list is one a finished runner of this thread left (each call starts one).
    Runner(LoopQueue* q, uint64_t id, Runner* out);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    LoopQueue* queue = nullptr;
    uint64_t task_id = 0;
    std::vector<Work> work;
    size_t next = 0;
    Runner* outer = nullptr;
    wv::runtime::AsioRecycling recycling;  // a hand call's frames reuse memory on a loop's thread too

    bool serves(const LoopQueue* q, uint64_t id) const { return q != nullptr ? queue == q : task_id == id; }
};
Runner*& current_runner();
// Runs one step; a C++ exception it throws is logged, never passed on.
void run_step(Step& f);
// Whether this thread is running the steps of `q`'s loop (or, with no queue, of task `id`) now.
inline bool running_steps_of(const LoopQueue* q, uint64_t id) {
    const Runner* r = current_runner();
    return r != nullptr && r->serves(q, id);
}

// What the module's own calls into Python on a loop's thread met of a KeyboardInterrupt or a
// SystemExit: kept until the top frame of the module's code there (the loop's reader call, a
// call that starts a task), which hands it on to the loop or the caller. Interpreter lock held.
// With a Python error set: true when it is one of those, now kept (the error cleared); false with
// the error left as it was.
bool keep_if_exit_request();
// Sets the kept exception as the Python error; false when none was kept.
bool raise_kept();

// Counts of what moves a call off its loop's thread (read by a test-only function).
struct SeamCounts {
    std::atomic<uint64_t> pushes{0};        // work queued to a loop outside its turn (another thread's)
    std::atomic<uint64_t> wakes{0};         // a loop woken through its eventfd
    std::atomic<uint64_t> worker_steps{0};  // a task's steps that a worker ran instead of its loop
};
SeamCounts& seam_counts();

class LoopQueue final : public wv::runtime::FdWaiter, public std::enable_shared_from_this<LoopQueue> {
public:
    explicit LoopQueue(int event_fd);
    ~LoopQueue();
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    // Queues work for the loop's thread, waking it when it sleeps. `fallback`: the worker that
    // runs the step instead once the loop is gone or handed its work over, which it does when it
    // has not taken such a step for a short while (nullptr: a step for the loop only, dropped
    // once the loop is gone, as a finished call's result is). False when the step is not taken;
    // `step` is left as it was.
    bool push(Step& step, asio::io_context* fallback);

    // On the loop's thread, interpreter lock held: runs the work queued for the loop (the eventfd
    // was readable), or the wait for the port `fd` and what follows from it (the port was).
    void run_ready();
    void port_ready(int fd);
    // The loop's selector dropped our reader: no more work is taken. Waits end as cancelled, and
    // queued steps go to their workers (or are dropped).
    void close();

    // On the loop's thread, interpreter lock held, from the top frame of the module's code there
    // (never under a task's step): makes the changes of the selector's watch that the tasks asked
    // for meanwhile (add_reader for a port armed, remove_reader for a port let go).
    void apply_readers();

    bool arm(int fd, uint64_t source, wv::runtime::WatchedFile& file) noexcept override;
    void let_go(int fd, uint64_t source, wv::runtime::FdHold hold) noexcept override;
    void wait_readable(int fd, std::unique_ptr<Done> done, asio::cancellation_slot slot) override;
    void cancel_wait(int fd) noexcept override;
    void hand_over() noexcept override;

    int event_fd() const { return efd_; }
    bool inherited() const { return generation_ != wv::runtime::fork_generation(); }

    // With the interpreter lock held only:
    PyObject* loop_ref = nullptr;  // weak reference to the loop
    bool usable = true;            // false: the loop cannot watch a descriptor; never retried
    PyObject* reader = nullptr;    // the reader the loop's selector holds (borrowed; null once closed)

private:
    struct Wait {
        int fd;
        std::unique_ptr<Done> done;
    };
    // A port the loop's selector watches, or is to watch, for us.
    struct Port {
        enum class State { Asked, Watched, Refused, Stale };
        int fd;
        uint64_t source;  // the open file it is
        State state;
    };
    struct LetGo {
        int fd;
        uint64_t source;
        wv::runtime::FdHold hold;
    };
    // Takes the wait for `fd` out of the list (m_ not held).
    std::unique_ptr<Done> take_wait(int fd);
    void wake();
    // One turn on the loop's thread: the wait for the port `port_fd` (none: -1), then the queue.
    void turn(int port_fd);
    // The loop's selector stops watching the port `fd` (interpreter lock held, top frame).
    void forget_port(int fd);
    // loop.add_reader / loop.remove_reader for a port (interpreter lock held, top frame).
    bool call_reader(bool add, int fd);
    // Steps with a worker that wait in the queue are handed over once the loop has not taken them
    // for a while (m_ held; `fallback` the worker whose timer watches).
    void watch_stale(asio::io_context* fallback, std::chrono::steady_clock::time_point first);
    void on_stale_timer();

    int efd_;
    // A child of fork() shares the eventfd with the parent: it never reads or
    // changes them.
    const uint64_t generation_ = wv::runtime::fork_generation();
    std::mutex m_;
    std::vector<Work> items_;  // guarded by m_
    std::vector<Wait> waits_;    // guarded by m_
    bool closed_ = false;        // guarded by m_
    bool running_ = false;       // guarded by m_: the loop's thread is running steps; no wake-up needed
    bool handed_over_ = false;   // guarded by m_: steps with a worker go there until the loop runs again
    std::vector<LetGo> let_go_;  // guarded by m_: ports being closed, to be dropped from the selector
    std::atomic<bool> let_go_asked_{false};
    // The timer that hands steps over when the loop does not take them (guarded by m_).
    std::unique_ptr<asio::steady_timer> stale_timer_;
    bool stale_pending_ = false;
    // The ports the loop's selector watches for us (loop's thread only, interpreter lock held).
    std::vector<Port> ports_;
    bool ports_asked_ = false;  // loop's thread only: ports_ has entries Asked or Stale
    std::vector<Work> batch_;  // loop's thread only: the spare buffer
};

// The loop's queue, made on its first call (interpreter lock held); nullptr when the loop is
// served without one (it cannot watch a descriptor, or is not weakly referenceable). Never fails
// with an error set.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop);

}  // namespace wv::python::bridge
