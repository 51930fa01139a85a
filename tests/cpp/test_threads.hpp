#pragma once
// The threads of this process as the kernel lists them (/proc/self/task): how many still run,
// and whether the others all sleep.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace wvtest {

// A thread's state letter and flags from its stat line, or nothing once it is gone.
struct TaskStat {
    char state = 0;
    unsigned long flags = 0;
};
inline std::optional<TaskStat> task_stat(const std::filesystem::path& task) {
    std::ifstream in(task / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    // After the name: state, parent, group, session, terminal, its group, then the flags.
    std::istringstream fields(stat.substr(name_end + 1));
    TaskStat t;
    std::string skipped;
    fields >> t.state;
    for (int i = 0; i < 5; ++i) fields >> skipped;
    if (!(fields >> t.flags)) return std::nullopt;
    return t;
}

// The threads still running. A thread that has been joined may stay listed for a moment while
// the kernel finishes its exit (longer on a loaded machine): it is marked exiting (PF_EXITING in
// its flags) before a join can return, and is not counted.
inline size_t thread_count() {
    constexpr unsigned long kExiting = 0x4;
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto t = task_stat(e.path());
        if (t && (t->flags & kExiting) == 0) ++n;
    }
    return n;
}

// Every other thread sleeps, in each of `looks` looks 1 ms apart: the runtime's threads have
// started and wait for work. On a loaded machine a thread just created may not have run at all.
inline bool others_asleep(int looks = 1) {
    const std::string self = std::to_string(::gettid());
    for (int look = 0; look < looks; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            if (e.path().filename() == self) continue;
            const auto t = task_stat(e.path());
            if (t && t->state != 'S') return false;
        }
    }
    return true;
}

}  // namespace wvtest
