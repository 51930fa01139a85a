/*
 * Stores the road question atomically; canfd_road answers false until one is installed.
 */
#include "modbus/road.hpp"

#include <atomic>

namespace wv::modbus {
namespace {
std::atomic<CanFdRoadQuery> g_query{nullptr};
}

void set_canfd_road_query(CanFdRoadQuery query) { g_query.store(query); }

bool canfd_road() {
    // Loaded once, so the null check and the call see the same pointer.
    CanFdRoadQuery query = g_query.load();
    return query != nullptr && query();
}

}  // namespace wv::modbus
