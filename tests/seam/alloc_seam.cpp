// Test-only: fails a chosen allocation of the module's own code. Linked into the extension module
// only when CMake is given -DWV_ALLOC_SEAM=ON; a release or developer build carries none of it.
//
// Every allocator entry the module reaches is replaced for the module: each form of the global
// operator new (plain, array, nothrow, aligned), and malloc, calloc, realloc, aligned_alloc,
// posix_memalign and memalign (Asio takes its recycled frames and handlers from aligned_alloc).
// The module links its C++ library statically and binds its own references to itself, so the
// library's own allocations count too; the interpreter's and glibc's own do not (a preloaded
// allocator, tests/seam/failing_malloc.c, reaches those). While armed, every allocation of the
// process that reaches here is counted (an operation spans the loop's thread, the runtime's
// workers and the pool); the one at the armed point fails (std::bad_alloc, or nullptr from a
// nothrow form), or with `every_later` every one from there on; the count disarming returns says
// whether the operation reached its point (the words of all three injectors: tests/README.md).
// Python reaches the three C functions below through ctypes on the module's own file
// (tests/isolated/alloc_seam.py), which also names where the first failure fell from the return
// addresses kept then.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own allocator, beneath the entries replaced below.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

// One word of state, read by every allocation: 0 while disarmed. The counter is separate so that
// disarming never races an allocation's increment into a wrong answer.
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_every_later{false};
std::atomic<long> g_count{0};

// The call stack of the first failed allocation since arming (backtrace() takes no operator new;
// its first use loads the unwinder, done when arming).
constexpr int kFrames = 48;
void* g_where[kFrames];
std::atomic<int> g_where_size{0};
std::atomic<bool> g_where_taken{false};

// Also written to standard error at once when WV_ALLOC_SEAM_TRACE is set: the process may not
// live to be asked (backtrace_symbols_fd allocates nothing).
std::atomic<bool> g_trace{false};

void keep_where() noexcept {
    if (g_where_taken.exchange(true, std::memory_order_acq_rel)) return;
    const int size = backtrace(g_where, kFrames);
    g_where_size.store(size, std::memory_order_release);
    if (g_trace.load(std::memory_order_relaxed)) {
        static const char kMark[] = "wv_alloc_seam: failed allocation at\n";
        (void)!write(2, kMark, sizeof kMark - 1);
        backtrace_symbols_fd(g_where, size, 2);
    }
}

// Whether this allocation is to fail (counting it when armed).
bool fails() noexcept {
    const long at = g_fail_at.load(std::memory_order_acquire);
    if (at == 0) return false;
    const long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == at) keep_where();
    return n == at || (n > at && g_every_later.load(std::memory_order_relaxed));
}

void* plain(std::size_t size) noexcept {
    if (fails()) return nullptr;
    return __libc_malloc(size == 0 ? 1 : size);
}

void* aligned(std::size_t size, std::align_val_t align) noexcept {
    if (fails()) return nullptr;
    std::size_t a = static_cast<std::size_t>(align);
    if (a < sizeof(void*)) a = sizeof(void*);
    return __libc_memalign(a, size == 0 ? 1 : size);
}

void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void wv_alloc_seam_arm(long point, int every_later) {
    g_fail_at.store(0, std::memory_order_release);
    void* warm[1];
    backtrace(warm, 1);
    g_where_size.store(0, std::memory_order_relaxed);
    g_where_taken.store(false, std::memory_order_release);
    g_trace.store(std::getenv("WV_ALLOC_SEAM_TRACE") != nullptr, std::memory_order_relaxed);
    g_count.store(0, std::memory_order_relaxed);
    g_every_later.store(every_later != 0, std::memory_order_relaxed);
    g_fail_at.store(point < 1 ? 1 : point, std::memory_order_release);
}

__attribute__((visibility("default"))) long wv_alloc_seam_disarm(void) {
    g_fail_at.store(0, std::memory_order_release);
    return g_count.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) long wv_alloc_seam_count(void) {
    return g_count.load(std::memory_order_relaxed);
}

// The first failed allocation's stack since arming, innermost first: each frame's offset into the
// file it lies in (0 for a frame outside the module). Returns how many were written.
__attribute__((visibility("default"))) long wv_alloc_seam_where(unsigned long* offsets, long max) {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&wv_alloc_seam_where), &self) == 0) return 0;
    const int size = g_where_size.load(std::memory_order_acquire);
    long written = 0;
    for (int i = 0; i < size && written < max; ++i) {
        Dl_info at{};
        const bool ours = dladdr(g_where[i], &at) != 0 && at.dli_fbase == self.dli_fbase;
        // A return address points after its call: one byte back names the calling line.
        offsets[written++] = ours ? reinterpret_cast<unsigned long>(g_where[i]) -
                                        reinterpret_cast<unsigned long>(self.dli_fbase) - 1
                                  : 0;
    }
    return written;
}

// The C entries, counted as operator new is. free() stays glibc's: every block comes from it.
__attribute__((visibility("default"))) void* malloc(std::size_t n) noexcept {
    if (fails()) return errno = ENOMEM, nullptr;
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t k, std::size_t n) noexcept {
    if (fails()) return errno = ENOMEM, nullptr;
    return __libc_calloc(k, n);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) noexcept {
    if (fails()) return errno = ENOMEM, nullptr;
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t a, std::size_t n) noexcept {
    if (fails()) return errno = ENOMEM, nullptr;
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t a, std::size_t n) noexcept {
    if (fails()) return errno = ENOMEM, nullptr;
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept {
    if (fails()) return ENOMEM;
    void* p = __libc_memalign(a, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

void* operator new(std::size_t size) { return or_throw(plain(size)); }
void* operator new[](std::size_t size) { return or_throw(plain(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain(size); }
void* operator new(std::size_t size, std::align_val_t a) { return or_throw(aligned(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return or_throw(aligned(size, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned(size, a); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
