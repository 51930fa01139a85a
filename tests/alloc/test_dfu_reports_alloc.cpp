// The report of an update's end is never lost: made while every allocation of the reporting thread
// fails (an update ending in a destructor, or for want of memory), it reaches the state callable,
// once and last, when memory is back; a report before it may fail to be made (the update then
// ends), never the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "failing_alloc.hpp"
#include "zelto/device_ota.hpp"

namespace {
namespace ota = wv::zelto::device_ota;
using wv::zelto::DfuState;
using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;

TEST(DfuReportsAlloc, TheEndIsReportedWhateverFails) {
    wvalloc::sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        std::mutex m;
        std::vector<DfuState> seen;
        auto s = std::make_shared<ota::CallbackHolder<ota::DfuStateFn>>([&](DfuState st) {
            std::lock_guard lk(m);
            seen.push_back(st);
        });
        auto p = std::make_shared<ota::CallbackHolder<ota::DfuProgressFn>>([](float) {});
        auto reports = std::make_shared<ota::DfuReports>(s, p);
        reports->state(DfuState::Starting);
        // Its consumer gone first: the reports below start one of their own.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reports->idle() && std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        arm(point, run);
        try {
            reports->state(DfuState::Started);
            reports->progress(0.5f);
        } catch (const std::bad_alloc&) {
        }
        reports->state(DfuState::Aborted);  // never throws: a throw here ends the test binary
        const bool reached = disarm();

        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reports->idle() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(reports->idle()) << "reports left undelivered";
        std::lock_guard lk(m);
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), DfuState::Starting);
        EXPECT_EQ(seen.back(), DfuState::Aborted) << "the end was lost, or reported before another report";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), DfuState::Aborted), 1);
        return reached;
    });
}
}  // namespace
