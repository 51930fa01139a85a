#pragma once
// A failing global allocator for the tests of this executable: the N-th allocation of the calling
// thread (or a run of them from there) throws std::bad_alloc, Asio's aligned_alloc included.
//
// It replaces the global operator new for the whole program: these tests have an executable of
// their own.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace wvalloc {

// Allocations n .. n + run - 1 of this thread, counted from now, fail; n 0: off.
void arm(unsigned n, unsigned run = 1);
// Ends the failures; returns how many allocations failed since arm().
unsigned disarm();

// Sweeps N from 1 until a run of the case no longer reaches the N-th allocation; `one(n)` runs
// the case armed at n and says whether it did. The sweep must end: the operations under test make
// a bounded number of allocations.
template <class F>
void sweep(F one) {
    (void)wv::runtime::io();  // the runtime is up before anything fails, as in the module
    unsigned n = 1;
    for (; n < 400; ++n) {
        SCOPED_TRACE(::testing::Message() << "failing allocation " << n);
        if (!one(n)) break;
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_LT(n, 400u) << "the sweep never reached a run without a failure";
    EXPECT_GT(n, 1u) << "the case made no allocation to fail";
}

}  // namespace wvalloc
