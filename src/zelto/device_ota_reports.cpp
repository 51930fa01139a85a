// The ordered report queue of one update: state and progress reports handed to their callables
// by one consumer task, in the order they were made.
#include <new>
#include <optional>
#include <vector>

#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"
#include "utils/log.hpp"
#include "zelto/device_ota.hpp"

namespace wv::zelto::device_ota {

void DfuReports::state(DfuState s) {
    if (is_final(s))
        end(s);
    else
        push(s);
}

void DfuReports::progress(float p) {
    WV_TRACE(kTarget, "trigger_dfu_progress: {:.2f}%", p * 100.0f);
    push(p);
}

bool DfuReports::idle() {
    std::lock_guard lk(m_);
    return !draining_ && queue_.empty() && !final_;
}

void DfuReports::out_of_memory_unsaid() noexcept {
    std::lock_guard lk(m_);
    unsaid_ = true;
}

void DfuReports::push(Item item) {
    {
        std::lock_guard lk(m_);
        if (ended_) return;  // nothing is reported after Completed or Aborted
        if (auto* p = std::get_if<float>(&item)) {
            if (*p < last_progress_) return;
            last_progress_ = *p;
        }
        queue_.push_back(item);
        if (draining_) return;
        draining_ = true;
    }
    // Outside the lock: the consumer may start on this very thread.
    try {
        wv::runtime::spawn(drain(shared_from_this()));
    } catch (...) {
        // No consumer: the next report starts one for everything queued.
        std::lock_guard lk(m_);
        draining_ = false;
        throw;
    }
}

void DfuReports::end(DfuState s) noexcept {
    {
        std::lock_guard lk(m_);
        if (ended_) return;
        ended_ = true;
        final_ = s;
        if (draining_) return;  // the running consumer reports it after the queue
        draining_ = true;
    }
    start_consumer();
}

void DfuReports::start_consumer() noexcept {
    auto self = weak_from_this().lock();
    const bool started = self && wv::runtime::unless_allocation_fails(
                                     [&] {
                                         wv::runtime::spawn(drain(self));
                                         return true;
                                     },
                                     [] { return false; });
    if (started) return;
    // The report of the end is not lost: the blocking pool (whose threads may wait) starts the
    // consumer once memory returns. The room is free: only the one consumer wanted puts work in it.
    const auto later = [self] {
        (void)wv::runtime::retry_until_memory_returns([&] { wv::runtime::spawn(drain(self)); });
    };
    if (self && restart_.post(wv::runtime::blocking_pool().get_executor(), later)) return;
    std::lock_guard lk(m_);
    draining_ = false;
}

asio::awaitable<void> DfuReports::drain(std::shared_ptr<DfuReports> self) {
    for (;;) {
        std::vector<Item> batch;
        std::optional<DfuState> last;
        bool say = false;
        try {
            {
                std::lock_guard lk(self->m_);
                if (self->queue_.empty() && !self->final_) {
                    self->draining_ = false;
                    co_return;
                }
                batch.assign(self->queue_.begin(), self->queue_.end());
                self->queue_.clear();
                last = std::exchange(self->final_, std::nullopt);
                say = last && std::exchange(self->unsaid_, false);
            }
            if (say) WV_ERROR(kTarget, "{}", kOutOfMemory);
            say = false;
            // Everything queued so far goes in one trip to the blocking pool, in order. The
            // holders are taken state first, so that calls through one holder never overlap.
            std::optional<wv::runtime::AsyncMutex::Guard> state_guard, progress_guard;
            if (self->state_cb_) state_guard = co_await self->state_cb_->lock.lock();
            if (self->progress_cb_) progress_guard = co_await self->progress_cb_->lock.lock();
            auto call = wv::runtime::run_blocking([self, &batch, last]() {
                for (const Item& item : batch) {
                    if (auto* s = std::get_if<DfuState>(&item)) {
                        if (self->state_cb_ && self->state_cb_->fn) self->state_cb_->fn(*s);
                    } else if (self->progress_cb_ && self->progress_cb_->fn) {
                        self->progress_cb_->fn(std::get<float>(item));
                    }
                }
                if (last && self->state_cb_ && self->state_cb_->fn) self->state_cb_->fn(*last);
                return 0;
            });
            co_await std::move(call);
            self->failures_ = 0;
        } catch (const std::bad_alloc&) {
            // What was taken goes back in front, the end kept whatever happens. The reports in
            // hand are lost after a second failure in a row (an error line says so, when it can).
            bool lost = false;
            {
                std::lock_guard lk(self->m_);
                if (last) self->final_ = last;
                if (say) self->unsaid_ = true;
                lost = ++self->failures_ >= 2 ||
                       !wv::runtime::unless_allocation_fails(
                           [&] {
                               self->queue_.insert(self->queue_.begin(), batch.begin(), batch.end());
                               return true;
                           },
                           [] { return false; });
                if (lost) self->failures_ = 0;
            }
            if (lost && !batch.empty())
                wv::runtime::unless_allocation_fails(
                    [] { WV_ERROR(kTarget, "Failed to call Python callback: {}", "out of memory"); }, [] {});
            // Tried again from a new consumer, started at once or once memory returns: never in a
            // loop here, where a pause would need memory too.
            self->start_consumer();
            co_return;
        }
    }
}

}  // namespace wv::zelto::device_ota
