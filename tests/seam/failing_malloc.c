/* Preloaded into a test's interpreter (LD_PRELOAD, with PYTHONMALLOC=malloc): fails malloc itself
 * and its kin, which reaches what the module's seam (alloc_seam.cpp) cannot: the interpreter's and
 * glibc's own allocations, a new thread's start included. It speaks the words of the other two
 * injectors (tests/README.md): the point is the allocation, counted from arming, that fails; with
 * every_later each one after it fails too; the count disarming returns says whether the point was
 * reached. Armed from Python through ctypes:
 *   wv_fail_here(point, every_later)         this thread's allocations, counted from now
 *   wv_fail_new_threads(point, every_later)  each thread started from now on, counted from its start
 *   wv_fail_disarm()                         nothing fails any more; returns this thread's count */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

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

static __thread unsigned t_gen;
static __thread long t_count;

void wv_fail_here(long point, int every_later) {
    atomic_store(&g_on, 0);
    g_n = point;
    g_every = every_later;
    t_gen = atomic_fetch_add(&g_gen, 1) + 1;
    t_count = 0;
    atomic_store(&g_on, 1);
}

void wv_fail_new_threads(long point, int every_later) {
    atomic_store(&g_on, 0);
    g_n = point;
    g_every = every_later;
    atomic_store(&g_new_threads_gen, atomic_fetch_add(&g_gen, 1) + 1);
    atomic_store(&g_on, 1);
}

long wv_fail_disarm(void) {
    atomic_store(&g_on, 0);
    atomic_store(&g_new_threads_gen, 0);
    return t_count;
}

static int fails(void) {
    if (!atomic_load_explicit(&g_on, memory_order_relaxed) || t_gen == 0 ||
        t_gen != atomic_load_explicit(&g_gen, memory_order_relaxed))
        return 0;
    const long c = ++t_count;
    if (c == g_n || (g_every && c > g_n)) {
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
