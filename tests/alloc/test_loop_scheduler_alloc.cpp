// The loop scheduler's waits for a readable port while allocations fail: a wait the loop has no
// room for ends at once with the out-of-memory code (its call then fails with MemoryError), never
// as cancelled; a wait the loop took stays until it ends, and its cancellation still reaches it.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>

#include "failing_alloc.hpp"
#include "runtime/loop_scheduler.hpp"
#include "runtime/out_of_memory.hpp"

namespace {

struct QuietSelector final : wv::runtime::LoopSelector {
    void wake() noexcept override {}
    bool watch(int) override { return false; }
    void unwatch(int) override {}
};

struct RecordedEnd final : wv::runtime::FdWaiter::Done {
    std::vector<std::error_code>* ends;
    explicit RecordedEnd(std::vector<std::error_code>* e) : ends(e) {}
    void complete(std::error_code ec) noexcept override { ends->push_back(ec); }
};

const std::vector<std::error_code> kAborted{asio::error::operation_aborted};

}  // namespace

TEST(LoopSchedulerAlloc, AWaitWithoutRoomEndsOutOfMemoryNotCancelled) {
    wvalloc::sweep_runs({1u, wvalloc::every_later}, [](unsigned point, unsigned run) {
        auto loop = std::make_shared<wv::runtime::LoopScheduler>(std::make_shared<QuietSelector>());
        std::vector<std::error_code> ends;
        ends.reserve(4);  // the record of the wait's end allocates nothing
        auto done = std::make_unique<RecordedEnd>(&ends);
        wvalloc::arm(point, run);
        loop->wait_readable(7, std::move(done), {});
        const bool reached = wvalloc::disarm();
        if (loop->open_waits() == 0) {
            EXPECT_EQ(ends, std::vector<std::error_code>{wv::runtime::no_memory()});
        } else {
            EXPECT_TRUE(ends.empty());
            loop->cancel_wait(7);
            EXPECT_EQ(ends, kAborted);
        }
        EXPECT_EQ(loop->open_waits(), 0u);
        loop->close();
        return reached;
    });
}

// With a cancellation slot: whatever failed, the wait is either gone (ended once) or its
// cancellation ends it and leaves nothing registered.
TEST(LoopSchedulerAlloc, ACancellableWaitIsNeverLeftWithoutItsCancellation) {
    wvalloc::sweep_runs({1u, wvalloc::every_later}, [](unsigned point, unsigned run) {
        auto loop = std::make_shared<wv::runtime::LoopScheduler>(std::make_shared<QuietSelector>());
        asio::cancellation_signal cancel;
        std::vector<std::error_code> ends;
        ends.reserve(4);  // the record of the wait's end allocates nothing
        auto done = std::make_unique<RecordedEnd>(&ends);
        wvalloc::arm(point, run);
        bool threw = false;
        try {
            loop->wait_readable(7, std::move(done), cancel.slot());
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = wvalloc::disarm();
        SCOPED_TRACE(threw ? "wait_readable threw" : "wait_readable returned");
        if (ends.empty()) {
            cancel.emit(asio::cancellation_type::terminal);
            EXPECT_EQ(ends, kAborted) << "the wait's cancellation did not reach it";
        } else {
            EXPECT_EQ(ends.size(), 1u);
        }
        EXPECT_EQ(loop->open_waits(), 0u);
        loop->close();
        EXPECT_LE(ends.size(), 1u);
        return reached;
    });
}
