#include "proto/message_stream.hpp"

#include <new>

#include "runtime/outage.hpp"
#include "runtime/runtime.hpp"

namespace wv::proto {

asio::awaitable<void> message_stream_task(MsgReceiver rx) {
    // Nothing is delivered here, so an outage is neither counted nor told: the task only keeps
    // from ending, or spinning, for want of memory.
    wv::runtime::Outage outage;
    const auto untold = [] {};
    for (;;) {
        bool ended = false;
        bool out_of_memory = false;
        try {
            if (outage.pause_due()) {
                co_await wv::runtime::sleep_for(wv::runtime::Outage::kPause);
                outage.paused();
            }
            auto next = rx.recv();
            MsgNext n = co_await std::move(next);
            ended = n.index() == 2;
        } catch (const std::bad_alloc&) {
            // No memory for this wait or for the copy of an item: the task has lost at most that
            // item, as after a lag, and keeps pace with the rest after a pause.
            out_of_memory = true;
        }
        if (ended) co_return;
        // Only a runtime that stopped while the task waited for memory ends it.
        if (out_of_memory && !outage.failed(0, untold)) co_return;
        // An item or a lag report: nothing more to do with it; go on with the next one.
    }
}

asio::awaitable<Result<std::string>> next_message_json(SharedSubscription s) {
    auto locking = s->lock.lock();
    auto guard = co_await std::move(locking);
    auto next = s->rx.recv();
    MsgNext n = co_await std::move(next);
    guard.release();
    if (n.index() == 1) co_return op_error(fmt::format("{}", std::get<1>(n)));
    if (n.index() == 2) co_return op_error("Stream ended unexpectedly");
    co_return std::get<0>(n).second.to_json();
}

}  // namespace wv::proto
