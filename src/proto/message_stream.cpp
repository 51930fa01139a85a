#include "proto/message_stream.hpp"

namespace wv::proto {

asio::awaitable<void> message_stream_task(MsgReceiver rx) {
    for (;;) {
        auto next = rx.recv();
        MsgNext n = co_await std::move(next);
        if (n.index() == 2) co_return;  // the channel ended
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
