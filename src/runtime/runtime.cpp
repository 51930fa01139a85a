#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

#include "runtime/detail/pending.hpp"
#include "utils/diag.hpp"

namespace wv::runtime {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::runtime";

struct Worker {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
};

struct Runtime {
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<unsigned> next{0};

    Runtime() {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        unsigned n = std::clamp(hw, 2u, 4u);
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
        for (auto& w : workers) {
            asio::io_context* ctx = &w->ctx;
            std::thread([ctx] {
                // A handler that throws must not take the thread (and the process) down.
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (const std::exception& e) {
                        WV_DIAG(diag::Level::Error, kTarget, "runtime handler failed: {}", e.what());
                    } catch (...) {
                        WV_DIAG(diag::Level::Error, kTarget, "runtime handler failed");
                    }
                }
            }).detach();
        }
    }
};

// Never destroyed: the threads run until the process ends.
Runtime& rt() {
    static Runtime* r = new Runtime();
    return *r;
}
}  // namespace

namespace detail {
asio::any_io_executor default_executor() { return rt().workers.front()->ctx.get_executor(); }
}  // namespace detail

asio::io_context& io() { return rt().workers.front()->ctx; }

asio::thread_pool& blocking_pool() {
    static asio::thread_pool* pool = new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return *pool;
}

unsigned worker_count() { return static_cast<unsigned>(rt().workers.size()); }

Executor new_strand() {
    auto& r = rt();
    unsigned i = r.next.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(r.workers.size());
    return r.workers[i]->ctx.get_executor();
}

void TaskHandle::cancel() const {
    if (!state_ || state_->cancelled.exchange(true)) return;
    auto s = state_;
    asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn(Task<void> task) { return spawn(std::move(task), new_strand()); }

TaskHandle TaskHandle::prepare(Executor on) {
    auto st = std::make_shared<State>();
    st->strand = std::move(on);
    return TaskHandle(std::move(st));
}

void TaskHandle::start(Task<void> task) const {
    auto st = state_;
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                       st->finished = true;
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::system_error& se) {
                           if (se.code() != asio::error::operation_aborted)
                               WV_DIAG(diag::Level::Debug, kTarget, "task ended: {}", se.what());
                       } catch (const std::exception& ex) {
                           WV_DIAG(diag::Level::Debug, kTarget, "task ended: {}", ex.what());
                       } catch (...) {
                       }
                   }));
}

TaskHandle spawn(Task<void> task, Executor on) {
    auto h = TaskHandle::prepare(std::move(on));
    h.start(std::move(task));
    return h;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Task<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace wv::runtime
