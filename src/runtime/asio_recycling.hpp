#pragma once
// Asio recycles the memory of coroutine frames and handlers through the entry that a thread
// running an io_context has on its call stack. A thread that runs Asio's handlers without running
// an io_context (an event loop's thread) has none, so each frame would cost an allocation; while
// it runs them, it holds an entry of its own (the thread's cache, freed when the thread ends).
#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include "runtime/asio_range.hpp"

static_assert(ASIO_VERSION >= WV_ASIO_OLDEST && ASIO_VERSION <= WV_ASIO_NEWEST,
              "AsioRecycling is checked against Asio 1.22.1 to 1.36.0: on another release, check that its "
              "recycling allocator still finds its cache through thread_context's call stack before widening "
              "the range");

namespace wv::runtime {

class AsioRecycling {
public:
    AsioRecycling();

private:
    asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::context entry_;
};

}  // namespace wv::runtime
