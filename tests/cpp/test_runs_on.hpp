#pragma once
// Whether a handler posted to an executor or context runs there within 5 s.
#include <chrono>
#include <future>
#include <memory>

#include <asio/post.hpp>

namespace wvtest {

template <class On>
bool runs_on(On&& on) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    asio::post(on, [done] { done->set_value(); });
    return ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace wvtest
