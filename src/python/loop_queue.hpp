#pragma once
// One event loop's queue: the runtime's scheduler of the loop's tasks (runtime/loop_scheduler.hpp)
// over the loop's own selector. The loop watches, with add_reader, an eventfd that other threads
// write when they queue work for the loop, and each port that a task of the loop waits for, from
// its first wait on for as long as the loop's tasks keep using it. The reader then has the
// scheduler run, on the loop's thread with the interpreter lock held, what became ready: so a
// reply wakes exactly the thread that finishes the call, as directly as a plain asyncio client's
// reader is woken. What is here is that glue, the reader type and the registry of the loops.
//
// Every call into Python that the queue makes for its tasks (add_reader, remove_reader, a future's
// resolution) is made from the top frame of the module's code on the loop's thread (the reader
// call, or the call that starts a task), never under a task's coroutine frame: the interpreter
// may end the thread inside such a call at exit, and a KeyboardInterrupt raised there must reach
// the program.
#include <memory>

#include "python/py/python.hpp"
#include "runtime/loop_scheduler.hpp"

namespace wv::python::bridge {

// What the module's own calls into Python on a loop's thread met of a KeyboardInterrupt or a
// SystemExit: kept until the top frame of the module's code there (the loop's reader call, a
// call that starts a task), which hands it on to the loop or the caller. Interpreter lock held.
// With a Python error set: true when it is one of those, now kept (the error cleared); false with
// the error left as it was.
bool keep_if_exit_request();
// Sets the kept exception as the Python error; false when none was kept.
bool raise_kept();

// The loop's side of its scheduler (runtime/loop_scheduler.hpp): wakes the loop through the
// eventfd, and watches a port with add_reader / remove_reader. Everything else of the loop's
// tasks, their steps, waits and hand-over, is the scheduler's.
class LoopQueue final : private wv::runtime::LoopSelector, public wv::runtime::LoopScheduler {
public:
    explicit LoopQueue(int event_fd);
    ~LoopQueue();
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    // On the loop's thread, interpreter lock held: the eventfd was readable.
    void eventfd_ready();
    // The loop's selector dropped our reader: no more work is taken.
    void close();

    int event_fd() const { return efd_; }

    // With the interpreter lock held only:
    PyObject* loop_ref = nullptr;  // weak reference to the loop
    bool usable = true;            // false: the loop cannot watch a descriptor; never retried
    PyObject* reader = nullptr;    // the reader the loop's selector holds (borrowed; null once closed)

private:
    void wake() noexcept override;
    // loop.add_reader / loop.remove_reader for a port (interpreter lock held, top frame).
    bool watch(int fd) override;
    void unwatch(int fd) override;
    bool call_reader(bool add, int fd);

    int efd_;
};

// The loop's queue, made on its first call (interpreter lock held); nullptr when the loop is
// served without one (it cannot watch a descriptor, or is not weakly referenceable). Never fails
// with an error set.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop);

}  // namespace wv::python::bridge
