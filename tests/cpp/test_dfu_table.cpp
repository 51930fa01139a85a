// The device table, the update's report queue and the busy rule.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_dfu_support.hpp"

namespace test_dfu_table {

namespace ota = wv::zelto::device_ota;
using wv::zelto::DfuState;
using namespace wvtest;

namespace {
std::shared_ptr<ota::DfuReports> queue_for(Reports& rep, std::function<void()> before_state = {}) {
    auto state = rep.state_fn();
    auto s = std::make_shared<ota::CallbackHolder<ota::DfuStateFn>>([state, before_state](DfuState st) {
        if (before_state) before_state();
        state(st);
    });
    auto p = std::make_shared<ota::CallbackHolder<ota::DfuProgressFn>>(rep.progress_fn());
    return std::make_shared<ota::DfuReports>(s, p);
}
}  // namespace

TEST(DfuTable, EntryCreatedIdleAndKept) {
    auto a = run_sync(ota::get_device(201));
    EXPECT_EQ(a->device.slave_id, 201);
    EXPECT_EQ(a->device.dfu_status.state.load(), DfuState::Idle);
    EXPECT_EQ(a->device.dfu_status.last_offset, 0xFFFFFFFFu);
    EXPECT_FALSE(a->device.dfu_status.state_callback);
    EXPECT_FALSE(a->device.dfu_status.progress_callback);
    a->device.dfu_status.state = DfuState::Transfer;
    auto b = run_sync(ota::get_device(201));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(b->device.dfu_status.state.load(), DfuState::Transfer);
    EXPECT_NE(run_sync(ota::get_device(202)).get(), a.get());
}

TEST(DfuTable, StateReportedOnlyWhenItChanges) {
    Reports rep;
    ota::DfuStatus s;
    // No report queue: the state is still stored.
    ota::trigger_dfu_state(s, DfuState::Starting);
    EXPECT_EQ(s.state.load(), DfuState::Starting);
    s.reports = queue_for(rep);
    for (auto st : {DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Transfer, DfuState::Completed})
        ota::trigger_dfu_state(s, st);
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Started, DfuState::Transfer, DfuState::Completed}));
}

TEST(DfuTable, ReportsKeepTheirOrderBehindASlowCallable) {
    // The state callable is held up until every report has been made: the pushing thread (the
    // update) never waits for it. The progress reports made after a state wait behind it;
    // progress never goes backwards and nothing follows the final state.
    Reports rep;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto q = queue_for(rep, [released] { released.wait(); });
    q->state(DfuState::Starting);
    q->state(DfuState::Started);
    q->progress(0.25f);
    q->state(DfuState::Transfer);
    q->progress(0.5f);
    q->progress(0.4f);  // backwards: not reported
    q->progress(1.0f);
    q->state(DfuState::Completed);
    q->progress(1.0f);
    q->state(DfuState::Aborted);
    EXPECT_TRUE(rep.states_now().empty());
    release.set_value();
    EXPECT_EQ(rep.state_list().back(), DfuState::Completed);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::pair<char, float>> want{{'s', 1}, {'s', 2}, {'p', 0.25f}, {'s', 3}, {'p', 0.5f}, {'p', 1.0f}, {'s', 4}};
    EXPECT_EQ(rep.order_list(), want);
    EXPECT_TRUE(q->idle());
}

TEST(DfuTable, ProgressNeverChangesTheState) {
    Reports rep;
    ota::DfuStatus s;
    ota::trigger_dfu_progress(s, 0.5f);  // no queue: nothing happens
    s.reports = queue_for(rep);
    s.state = DfuState::Started;
    ota::trigger_dfu_progress(s, 0.25f);
    ota::trigger_dfu_progress(s, 1.0f);
    ota::trigger_dfu_state(s, DfuState::Completed);
    EXPECT_EQ(rep.progress_list(), (std::vector<float>{0.25f, 1.0f}));
}

TEST(DfuTable, BusyRule) {
    CaptureSink sink;
    for (auto [st, busy] : {std::pair{DfuState::Idle, false}, {DfuState::Aborted, false}, {DfuState::Completed, false},
                            {DfuState::Starting, true}, {DfuState::Started, true}, {DfuState::Transfer, true}}) {
        ota::ZeltoDevice d;
        d.slave_id = 12;
        d.dfu_status.state = st;
        auto r = ota::check_dfu_available(d);
        EXPECT_EQ(!r, busy) << wv::enum_name(st);
        if (busy) {
            EXPECT_EQ(r.error().message, "dfu is not available");
        }
    }
    auto warns = sink.messages(wv::log::Level::Warn);
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_EQ(warns[2], "start_dfu, while dfu is not available for slave[12], state: Transfer");
}

TEST(DfuTable, ReplyWaits) {
    // Twice the line time plus 300 ms: 76 bytes at 460800 baud are 1.65 ms on the line.
    EXPECT_EQ(ota::reply_wait(68, 8, 460800), std::chrono::milliseconds(304));
    EXPECT_EQ(ota::reply_wait(0, 0, 460800), std::chrono::milliseconds(300));
    EXPECT_EQ(ota::reply_wait(560, 64, 115200), std::chrono::milliseconds(409));
}

}  // namespace test_dfu_table
