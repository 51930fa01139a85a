#include "proto/message_stream.hpp"

#include <new>

namespace wv::proto {

asio::awaitable<void> message_stream_task(MsgReceiver rx) {
    for (;;) {
        bool ended = false;
        try {
            auto next = rx.recv();
            MsgNext n = co_await std::move(next);
            ended = n.index() == 2;
        } catch (const std::bad_alloc&) {
            // No memory for this wait or for the copy of an item: the task has lost at most that
            // item, as after a lag, and keeps pace with the rest.
        }
        if (ended) co_return;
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
