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

void DfuReports::state(DfuState s) { push(s); }

void DfuReports::progress(float p) {
    WV_TRACE(kTarget, "trigger_dfu_progress: {:.2f}%", p * 100.0f);
    push(p);
}

bool DfuReports::idle() {
    std::lock_guard lk(m_);
    return !draining_ && queue_.empty();
}

void DfuReports::push(Item item) {
    {
        std::lock_guard lk(m_);
        if (!ended_) {
            if (auto* p = std::get_if<float>(&item)) {
                if (*p < last_progress_) return;
                last_progress_ = *p;
            } else if (is_final(std::get<DfuState>(item))) {
                ended_ = true;
            }
            queue_.push_back(item);
        }
        // Also after the end: reports left queued by a consumer that could not be started.
        if (draining_ || queue_.empty()) return;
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

asio::awaitable<void> DfuReports::drain(std::shared_ptr<DfuReports> self) {
    // A failed allocation is tried again once; a second in a row loses the reports in hand, with
    // an error line, so that the consumer never stops with reports queued behind it.
    bool failed_before = false;
    for (;;) {
        std::vector<Item> batch;
        try {
            {
                std::lock_guard lk(self->m_);
                if (self->queue_.empty()) {
                    self->draining_ = false;
                    co_return;
                }
                batch.assign(self->queue_.begin(), self->queue_.end());
                self->queue_.clear();
            }
            // Everything queued so far goes in one trip to the blocking pool, in order. The
            // holders are taken state first, so that calls through one holder never overlap.
            std::optional<wv::runtime::AsyncMutex::Guard> state_guard, progress_guard;
            if (self->state_cb_) state_guard = co_await self->state_cb_->lock.lock();
            if (self->progress_cb_) progress_guard = co_await self->progress_cb_->lock.lock();
            auto call = wv::runtime::run_blocking([self, &batch]() {
                for (const Item& item : batch) {
                    if (auto* s = std::get_if<DfuState>(&item)) {
                        if (self->state_cb_ && self->state_cb_->fn) self->state_cb_->fn(*s);
                    } else if (self->progress_cb_ && self->progress_cb_->fn) {
                        self->progress_cb_->fn(std::get<float>(item));
                    }
                }
                return 0;
            });
            co_await std::move(call);
            failed_before = false;
        } catch (const std::bad_alloc&) {
            bool lost = failed_before;
            {
                std::lock_guard lk(self->m_);
                if (failed_before) {
                    if (batch.empty()) self->queue_.clear();  // what could not be taken out of it
                } else {
                    lost = !wv::runtime::unless_allocation_fails(
                        [&] {
                            self->queue_.insert(self->queue_.begin(), batch.begin(), batch.end());
                            return true;
                        },
                        [] { return false; });
                }
            }
            failed_before = !failed_before;
            if (lost) WV_ERROR(kTarget, "Failed to call Python callback: {}", "out of memory");
        }
    }
}

}  // namespace wv::zelto::device_ota
