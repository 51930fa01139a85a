// The test binary's stand-in for the module's exit gate. A test ends as soon as what it checks
// holds, and a runtime worker may still be finishing a step then (a task that has said it is
// finished goes on to describe how it ended). Left running into the process's exit, such a step
// meets static objects already destroyed (Asio's error categories). The module stops and joins the
// runtime from its exit gate before that; the tests do the same once the last one has run.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.hpp"

namespace wvtest_runtime_at_exit {

class StopRuntimeAtExit final : public testing::Environment {
public:
    void TearDown() override {
        // Nothing a test leaves runs into the exit; a step that never leaves its handler (a call
        // into the host held for good) is left, as the module's gate leaves it.
        wv::runtime::shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
};

[[maybe_unused]] testing::Environment* const g_stop_at_exit = testing::AddGlobalTestEnvironment(new StopRuntimeAtExit);

}  // namespace wvtest_runtime_at_exit
