#include "runtime/asio_recycling.hpp"

namespace wv::runtime {
namespace {
// Only the entry's identity matters: no io_context looks for it.
asio::detail::thread_context g_key;
thread_local asio::detail::thread_info_base tl_memory;
}  // namespace

AsioRecycling::AsioRecycling() : entry_(&g_key, tl_memory) {}

}  // namespace wv::runtime
