#pragma once
// An asyncio event loop as the selector of the runtime's scheduler of its tasks
// (runtime/loop_scheduler.hpp). The loop watches, with add_reader, an eventfd that other threads
// write when they queue work for the loop, and each port that a task of the loop waits for, from
// its first wait on for as long as the loop's tasks keep using it. The reader then has the
// scheduler run, on the loop's thread with the interpreter lock held, what became ready: so a
// reply wakes exactly the thread that finishes the call, as directly as a plain asyncio client's
// reader is woken. What is here is that glue, the reader type and the registry of the loops.
//
// Every call into Python made for the loop's tasks (add_reader, remove_reader, a future's
// resolution) is made from the top frame of the module's code on the loop's thread (the reader
// call, or the call that starts a task), never under a task's coroutine frame: the interpreter
// may end the thread inside such a call at exit, and a KeyboardInterrupt raised there must reach
// the program. Such a top frame opens a py::ExceptionToRaise (py/exit_request.hpp); the calls
// under it offer what they meet to py::catch_exit_request().
#include <memory>
#include <vector>

#include "python/py/python.hpp"
#include "runtime/loop_scheduler.hpp"

namespace wv::python::bridge {

// A call awaited on a loop, until its outcome has reached the loop.
class LoopCall {
public:
    // Interpreter lock held: the loop closes (its selector drops the loop's reader) before the
    // call's outcome reached it. Called before the loop's scheduler closes, so that what the call
    // does about it is queued ahead of the ends of the waits that the close cuts short.
    virtual void loop_closed() = 0;

protected:
    ~LoopCall() = default;
};

// The loop's side of its scheduler: wakes the loop through the eventfd, and watches a port with
// add_reader / remove_reader. Everything else of the loop's tasks, their steps, waits and
// hand-over, is the scheduler's, which keeps this selector.
class AsyncioSelector final : public wv::runtime::LoopSelector {
public:
    explicit AsyncioSelector(int event_fd);
    ~AsyncioSelector();
    AsyncioSelector(const AsyncioSelector&) = delete;
    AsyncioSelector& operator=(const AsyncioSelector&) = delete;

    void wake() noexcept override;
    // loop.add_reader / loop.remove_reader for a port (interpreter lock held, top frame).
    bool watch(int fd) override;
    void unwatch(int fd) override;
    // On the loop's thread: the eventfd was readable; its count is taken.
    void take_wakes();

    int event_fd() const { return efd_; }

    // With the interpreter lock held only:
    PyObject* loop_ref = nullptr;  // weak reference to the loop
    bool usable = true;            // false: the loop cannot watch a descriptor; never retried
    PyObject* reader = nullptr;    // the reader the loop's selector holds (borrowed; null once closed)

    // Interpreter lock held: `call` is awaited on the loop; told if the loop closes first.
    void track(std::weak_ptr<LoopCall> call);
    // Interpreter lock held: the loop closes; every call tracked and still there is told.
    void close_calls();

private:
    bool call_reader(bool add, int fd);

    std::vector<std::weak_ptr<LoopCall>> calls_;  // gone ones are swept when the list doubles
    size_t sweep_at_ = kFirstSweep;
    static constexpr size_t kFirstSweep = 16;

    int efd_;
};

// The scheduler of the loop's tasks, made on its first call (interpreter lock held); nullptr when
// the loop is served without one (it cannot watch a descriptor, or is not weakly referenceable).
// `call`, when the loop has a scheduler, is tracked until the loop closes. Never fails with an
// error set.
std::shared_ptr<wv::runtime::LoopScheduler> scheduler_for(PyObject* loop,
                                                          const std::shared_ptr<LoopCall>& call = nullptr);

}  // namespace wv::python::bridge
