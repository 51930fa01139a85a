#pragma once
// A failing global allocator for the tests of this executable: from a point (the point-th
// allocation of the calling thread, counted from arm()) a run of allocations fails
// (std::bad_alloc, or null from the nothrow form and Asio's aligned_alloc), or every later one
// does. A case reached its point when it made that many allocations; a sweep ends at the first
// point it no longer reaches. The module's seam (tests/seam/alloc_seam.cpp, swept by
// tests/isolated/alloc_seam.py) and the preloaded malloc (tests/seam/failing_malloc.c) speak the
// same words; tests/README.md says what each of the three reaches, and why there are three.
//
// It replaces the global operator new for the whole program: these tests have an executable of
// their own.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "runtime/runtime.hpp"

namespace wvalloc {

// The run in which every allocation from the point on fails.
inline constexpr unsigned every_later = ~0u;

// Allocations point .. point + run - 1 of this thread, counted from now, fail; point 0: off.
void arm(unsigned point, unsigned run = 1);
// Ends the failures; whether the case reached its point (an allocation failed since arm()).
bool disarm();

// At the point-th allocation of this thread, counted from now, `fn(arg)` runs first (once; it
// may allocate), then the allocation goes on (or fails, when armed to). Forces another party's
// move into a chosen moment of an operation. point 0: off. Whether it ran since it was set.
void at_allocation(unsigned point, void (*fn)(void*), void* arg);
bool allocation_hook_ran();

// A run, for a test's trace.
inline std::string run_name(unsigned run) {
    return run == every_later ? "every later failing" : std::to_string(run) + " failing in a row";
}

// Sweeps the point from 1 until a run of the case no longer reaches it; `one(point)` runs the
// case armed at `point` and says whether it reached it. The sweep must end: the operations under
// test make a bounded number of allocations.
template <class F>
void sweep(F one) {
    (void)wv::runtime::io();  // the runtime is up before anything fails, as in the module
    unsigned point = 1;
    for (; point < 400; ++point) {
        SCOPED_TRACE(::testing::Message() << "point " << point);
        if (!one(point)) break;
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_LT(point, 400u) << "the sweep never reached a run without a failure";
    EXPECT_GT(point, 1u) << "the case made no allocation to fail";
}

// Sweeps the case `one(point, run)` with each of `runs`, traced with the run.
template <class F>
void sweep_runs(std::initializer_list<unsigned> runs, F one) {
    for (unsigned run : runs) {
        SCOPED_TRACE(run_name(run));
        sweep([&one, run](unsigned point) { return one(point, run); });
    }
}

}  // namespace wvalloc
