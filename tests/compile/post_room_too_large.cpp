// Must not compile: a handler one byte larger than a PostRoom takes.
#include <array>

#include <asio/io_context.hpp>

#include "runtime/out_of_memory.hpp"

namespace {
struct TooLarge {
    std::array<unsigned char, wv::runtime::PostRoom::kSize - wv::runtime::PostRoom::kQueueing - sizeof(void*) + 1> bytes{};
    void operator()() {}
};
}  // namespace

bool post_too_large(wv::runtime::PostRoom& room, asio::io_context& ctx) {
    return room.post(ctx.get_executor(), TooLarge{});
}
