// The report of an update's end is never lost: made while every allocation of the reporting thread
// fails (an update ending for want of memory, or dropped before it ended: its destructor), it
// reaches the state callable, once and last, when memory is back; a report before it may fail to
// be made (the update then ends), never the end.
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

bool settles(const std::shared_ptr<ota::DfuReports>& reports) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reports->idle() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reports->idle();
}

TEST(DfuReportsAlloc, TheEndIsReportedWhateverFails) {
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "the update dropped before it ended" : "the end reported");
        wvalloc::sweep_runs({1u, every_later}, [dropped](unsigned point, unsigned run) {
            std::mutex m;
            std::vector<DfuState> seen;
            auto dev = std::make_shared<ota::DeviceEntry>();
            auto update = ota::accept_start(
                dev, 1,
                [&](DfuState st) {
                    std::lock_guard lk(m);
                    seen.push_back(st);
                },
                [](float) {});  // reports Starting
            auto reports = dev->device.dfu_status.reports;
            // Its consumer gone first: the reports below start one of their own.
            EXPECT_TRUE(settles(reports));

            arm(point, run);
            try {
                update->set_state(DfuState::Started);
                update->progress(0.5f);
            } catch (const std::bad_alloc&) {
            }
            // Neither throws: a throw here ends the test binary.
            if (dropped)
                update.reset();
            else
                update->set_state(DfuState::Aborted);
            const bool reached = disarm();

            EXPECT_TRUE(settles(reports)) << "reports left undelivered";
            std::lock_guard lk(m);
            EXPECT_FALSE(seen.empty());
            if (!seen.empty()) {
                EXPECT_EQ(seen.front(), DfuState::Starting);
                EXPECT_EQ(seen.back(), DfuState::Aborted) << "the end lost, or reported before another";
            }
            EXPECT_EQ(std::count(seen.begin(), seen.end(), DfuState::Aborted), 1);
            return reached;
        });
    }
}
}  // namespace
