// The device table, the update's notifications and the busy rule.
#include <gtest/gtest.h>

#include "test_dfu_support.hpp"

namespace ota = wv::zelto::device_ota;
using wv::zelto::DfuState;
using namespace wvtest;

namespace {
asio::awaitable<int> trigger_sequence(ota::DfuStatus* s, std::vector<DfuState> states) {
    for (auto st : states) {
        auto t = ota::trigger_dfu_state(*s, st);
        co_await std::move(t);
    }
    co_return 0;
}
asio::awaitable<int> progress_of(ota::DfuStatus* s, float p) {
    auto t = ota::trigger_dfu_progress(*s, p);
    co_await std::move(t);
    co_return 0;
}
}  // namespace

TEST(DfuTable, EntryCreatedIdleAndKept) {
    auto a = run_sync(ota::get_device(201));
    EXPECT_EQ(a->device.slave_id, 201);
    EXPECT_EQ(a->device.dfu_status.state, DfuState::Idle);
    EXPECT_EQ(a->device.dfu_status.last_offset, 0xFFFFFFFFu);
    EXPECT_FALSE(a->device.dfu_status.state_callback);
    EXPECT_FALSE(a->device.dfu_status.progress_callback);
    a->device.dfu_status.state = DfuState::Transfer;
    auto b = run_sync(ota::get_device(201));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(b->device.dfu_status.state, DfuState::Transfer);
    EXPECT_NE(run_sync(ota::get_device(202)).get(), a.get());
}

TEST(DfuTable, StateReportedOnlyWhenItChanges) {
    Reports rep;
    ota::DfuStatus s;
    // No callable: the state is still stored.
    run_sync(trigger_sequence(&s, {DfuState::Starting}));
    EXPECT_EQ(s.state, DfuState::Starting);
    s.set_state_callback(rep.state_fn());
    run_sync(trigger_sequence(&s, {DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Transfer,
                                   DfuState::Completed}));
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Started, DfuState::Transfer, DfuState::Completed}));
}

TEST(DfuTable, ProgressNeverChangesTheState) {
    Reports rep;
    ota::DfuStatus s;
    run_sync(progress_of(&s, 0.5f));  // no callable: nothing happens
    s.set_progress_callback(rep.progress_fn());
    s.state = DfuState::Started;
    run_sync(progress_of(&s, 0.25f));
    run_sync(progress_of(&s, 1.0f));
    EXPECT_EQ(rep.progress_list(), (std::vector<float>{0.25f, 1.0f}));
    EXPECT_EQ(s.state, DfuState::Started);
}

TEST(DfuTable, CopySharesHoldersAndReplacementTakesOver) {
    Reports first, second;
    ota::DfuStatus s;
    s.set_state_callback(first.state_fn());
    ota::DfuStatus copy = s;
    EXPECT_EQ(copy.state_callback.get(), s.state_callback.get());
    run_sync(trigger_sequence(&copy, {DfuState::Started}));
    EXPECT_EQ(s.state, DfuState::Idle) << "the copy moves on its own";
    s.set_state_callback(second.state_fn());
    run_sync(trigger_sequence(&s, {DfuState::Starting}));
    run_sync(trigger_sequence(&copy, {DfuState::Transfer}));  // the copy keeps the old holder
    EXPECT_EQ(first.state_list(), (std::vector{DfuState::Started, DfuState::Transfer}));
    EXPECT_EQ(second.state_list(), (std::vector{DfuState::Starting}));
}

TEST(DfuTable, BusyRule) {
    CaptureSink sink;
    for (auto [st, busy] : {std::pair{DfuState::Idle, false}, {DfuState::Aborted, false}, {DfuState::Starting, true},
                            {DfuState::Started, true}, {DfuState::Transfer, true}, {DfuState::Completed, true}}) {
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
    ASSERT_EQ(warns.size(), 4u);
    EXPECT_EQ(warns[3], "start_dfu, while dfu is not available for slave[12], state: Completed");
}
