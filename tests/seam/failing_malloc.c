/* Preloaded into a test's interpreter (LD_PRELOAD, with PYTHONMALLOC=malloc): fails malloc itself
 * and its kin, which reaches what the module's seam (alloc_seam.cpp) cannot: the interpreter's and
 * glibc's own allocations, a new thread's start included. It speaks the words of the other two
 * injectors (tests/README.md): the point is the allocation, counted from arming, that fails; with
 * every_later each one after it fails too; the count disarming returns says whether the point was
 * reached. Armed from Python through ctypes:
 *   wv_fail_here(point, every_later)         this thread's allocations, counted from now
 *   wv_fail_new_threads(point, every_later)  each thread started from now on, counted from its start
 *   wv_fail_disarm()                         nothing fails any more; returns this thread's count
 *   wv_fail_disarm_after(ms)                 memory comes back by itself ms after this call, whichever
 *                                            thread holds the interpreter lock meanwhile
 *
 * CPython 3.11's PyThreadState_New dereferences the thread state it failed to allocate, which no
 * caller survives: a run of failures that would begin at exactly that allocation begins at the
 * thread's next one instead (a run begun earlier fails it as any other). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

/* An arming is a generation: a thread counts only while its mark is the current one. */
static atomic_uint g_gen;
static atomic_int g_on;
static long g_n;
static int g_every;
static atomic_uint g_new_threads_gen;

static atomic_llong g_back_at; /* CLOCK_MONOTONIC ns when memory comes back by itself; 0: never */

static __thread unsigned t_gen;
static __thread long t_count;
static __thread long t_spared; /* allocations a run's start moved past on this thread */
static __thread int t_inside;  /* in the allocator's own look at its caller */

/* Whether the caller is CPython 3.11's PyThreadState_New. */
static int in_thread_state_of_3_11(void) {
    static int is_3_11 = -1;
    if (is_3_11 < 0) {
        const char* (*version)(void) = (const char* (*)(void))dlsym(RTLD_DEFAULT, "Py_GetVersion");
        is_3_11 = version != NULL && strncmp(version(), "3.11.", 5) == 0;
    }
    if (!is_3_11) return 0;
    void* frames[8];
    const int n = backtrace(frames, 8);
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_sname != NULL && strcmp(info.dli_sname, "PyThreadState_New") == 0)
            return 1;
    }
    return 0;
}

/* backtrace() loads its unwinder on first use, allocating: done before anything is armed. */
__attribute__((constructor)) static void load_unwinder(void) {
    void* frame[1];
    backtrace(frame, 1);
}

void wv_fail_here(long point, int every_later) {
    atomic_store(&g_on, 0);
    g_n = point;
    g_every = every_later;
    t_gen = atomic_fetch_add(&g_gen, 1) + 1;
    t_count = 0;
    t_spared = 0;
    atomic_store(&g_on, 1);
}

void wv_fail_new_threads(long point, int every_later) {
    atomic_store(&g_on, 0);
    g_n = point;
    g_every = every_later;
    atomic_store(&g_new_threads_gen, atomic_fetch_add(&g_gen, 1) + 1);
    atomic_store(&g_on, 1);
}

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long wv_fail_disarm(void) {
    atomic_store(&g_on, 0);
    atomic_store(&g_new_threads_gen, 0);
    atomic_store(&g_back_at, 0);
    return t_count;
}

void wv_fail_disarm_after(long ms) { atomic_store(&g_back_at, now_ns() + (long long)ms * 1000000LL); }

static int fails(void) {
    if (!atomic_load_explicit(&g_on, memory_order_relaxed) || t_gen == 0 ||
        t_gen != atomic_load_explicit(&g_gen, memory_order_relaxed))
        return 0;
    const long long back_at = atomic_load_explicit(&g_back_at, memory_order_relaxed);
    if (back_at != 0 && now_ns() >= back_at) {
        atomic_store(&g_on, 0);
        atomic_store(&g_new_threads_gen, 0);
        return 0;
    }
    if (t_inside) return 0;
    const long c = ++t_count, first = g_n + t_spared;
    if (c == first) {
        t_inside = 1;
        const int spared = in_thread_state_of_3_11();
        t_inside = 0;
        if (spared) {
            ++t_spared;
            return 0;
        }
    }
    if (c == first || (g_every && c > first)) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void* malloc(size_t n) { return fails() ? NULL : __libc_malloc(n); }
void* calloc(size_t k, size_t n) { return fails() ? NULL : __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { return fails() ? NULL : __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { return fails() ? NULL : __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return fails() ? NULL : __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    if (fails()) return ENOMEM;
    void* p = __libc_memalign(a, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

/* A thread started while new threads are armed carries the arming into its start. */
struct Start {
    void* (*fn)(void*);
    void* arg;
    unsigned gen;
};

static void* start(void* p) {
    struct Start s = *(struct Start*)p;
    __libc_free(p);
    t_gen = s.gen;
    t_count = 0;
    t_spared = 0;
    return s.fn(s.arg);
}

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (real == NULL) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(
                          RTLD_NEXT, "pthread_create");
    const unsigned gen = atomic_load(&g_new_threads_gen);
    if (gen == 0 || !atomic_load(&g_on)) return real(t, attr, fn, arg);
    struct Start* s = __libc_malloc(sizeof *s);
    if (s == NULL) return EAGAIN;
    s->fn = fn;
    s->arg = arg;
    s->gen = gen;
    const int rc = real(t, attr, start, s);
    if (rc != 0) __libc_free(s);
    return rc;
}
