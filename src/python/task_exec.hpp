#pragma once
// Where the steps of a hand call's task run. The task is started inside the call, on the
// caller's thread (an event loop's), and runs there until it waits for something outside. Every
// later step runs on that loop's thread too, through the loop's queue (loop_queue.hpp): a reply
// the task waits for wakes the loop, which reads it and resolves the call in the same turn. Its
// I/O objects (timers, the port) belong to the worker `on`, whose reactor serves the waits that
// the loop does not watch itself. A loop without a queue, or one that has gone, leaves the task's
// steps to the worker.
#include <cstdint>
#include <memory>

#include "python/loop_queue.hpp"
#include "runtime/runtime.hpp"

namespace wv::python::bridge {

// The executor of the task `task_id` that belongs to the worker `on`, awaited by the loop of
// `loop` (null: a loop that is served without its queue).
wv::runtime::Executor task_executor(const wv::runtime::Executor& on, uint64_t task_id,
                                    std::shared_ptr<LoopQueue> loop);
// Starts the task on the caller's thread and runs it there until it waits for something outside
// (what is left after a bounded number of steps goes to the loop's queue, or to `on`). A task
// that finishes meanwhile has resolved its future before this returns.
void start_task(wv::runtime::Task<void> task, const wv::runtime::TaskHandle& handle, uint64_t task_id,
                const std::shared_ptr<LoopQueue>& loop, const wv::runtime::Executor& on);

}  // namespace wv::python::bridge
