#include "failing_alloc.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace {
// Allocations t_point .. t_point + t_run - 1 of this thread fail; t_point 0: off. Plain
// thread-locals, with no destructor to register.
thread_local unsigned t_point = 0;
thread_local unsigned t_run = 1;
thread_local unsigned t_count = 0;
thread_local unsigned t_failed = 0;

thread_local unsigned t_hook_point = 0;
thread_local unsigned t_hook_count = 0;
thread_local bool t_hook_ran = false;
thread_local void (*t_hook)(void*) = nullptr;
thread_local void* t_hook_arg = nullptr;

// Runs the hook when this allocation is its point; off while it runs, so that it may allocate.
void hook_now() {
    if (t_hook_point == 0 || ++t_hook_count != t_hook_point) return;
    t_hook_point = 0;
    t_hook_ran = true;
    t_hook(t_hook_arg);
}

bool fails_now() {
    hook_now();
    if (t_point == 0) return false;
    ++t_count;
    // Counted from the point: a run of every_later has no end.
    if (t_count < t_point || t_count - t_point >= t_run) return false;
    ++t_failed;
    return true;
}
}  // namespace

namespace wvalloc {
void arm(unsigned point, unsigned run) {
    t_count = 0;
    t_failed = 0;
    t_run = run;
    t_point = point;
}

bool disarm() {
    t_point = 0;
    return t_failed > 0;
}

void at_allocation(unsigned point, void (*fn)(void*), void* arg) {
    t_hook_point = 0;
    t_hook_count = 0;
    t_hook_ran = false;
    t_hook = fn;
    t_hook_arg = arg;
    t_hook_point = point;
}

bool allocation_hook_ran() { return t_hook_ran; }
}  // namespace wvalloc

void* operator new(std::size_t n) {
    if (fails_now()) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The nothrow form fails with the rest: a sanitizer's own would neither fail nor match the delete
// below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (fails_now()) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}
// The operator new above takes its memory from malloc: free is its match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Asio takes its own memory (queued completions, cancellation handlers) with aligned_alloc: it
// fails with the rest. The next definition in line is the C library's, or a sanitizer's.
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
    using Fn = void* (*)(std::size_t, std::size_t);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    if (fails_now() || next == nullptr) return nullptr;
    return next(align, size);
}
