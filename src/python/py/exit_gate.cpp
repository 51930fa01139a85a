#include "python/py/exit_gate.hpp"

#include <pthread.h>
#include <setjmp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "python/py/ref.hpp"
#include "python/py/types.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"

namespace wv::py {
namespace {
std::atomic<bool> g_open{true};
std::atomic<int> g_inside{0};
// The interpreter the module was loaded into, for the thread states of our threads.
std::atomic<PyInterpreterState*> g_interp{nullptr};

// A child of fork() has none of the threads that were inside Python at the fork.
void forget_threads_inside() { g_inside.store(0, std::memory_order_seq_cst); }

PyObject* close_gate(PyObject*, PyObject*) {
    g_open.store(false, std::memory_order_seq_cst);
    // Without the lock, so that threads inside Python (or queued for the lock) can finish: stop
    // the runtime and join its threads before any static object is destroyed. A thread still
    // inside a callable of the application after 2 s is left running.
    Py_BEGIN_ALLOW_THREADS
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    wv::runtime::shutdown(deadline);
    while (g_inside.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef kCloseDef = {"_wv_zelto_sdk_close_exit_gate", as_cfunc<close_gate>(), METH_NOARGS, nullptr};
}  // namespace

bool exit_gate_open() { return g_open.load(std::memory_order_acquire); }

// glibc's cancellation buffers, which its pthread_cleanup_push uses in C: pthread_exit unwinds
// only to the innermost registered buffer and jumps there, past the frames in between.
#ifdef __GLIBC__
extern "C" {
void __pthread_register_cancel(__pthread_unwind_buf_t* buf) __cleanup_fct_attribute;
void __pthread_unregister_cancel(__pthread_unwind_buf_t* buf) __cleanup_fct_attribute;
int __sigsetjmp(struct __jmp_buf_tag* env, int savemask) noexcept __attribute__((returns_twice));
}
#endif

namespace {
// The interpreter has ended this thread: it waits here until the process exits.
[[noreturn]] void park_for_good() {
    for (;;) ::pause();
}
}  // namespace

void call_python(void (*f)(void*), void* arg) {
#ifdef __GLIBC__
    __pthread_unwind_buf_t buf;
    if (__sigsetjmp(reinterpret_cast<struct __jmp_buf_tag*>(buf.__cancel_jmp_buf), 0) != 0) park_for_good();
    __pthread_register_cancel(&buf);
    f(arg);
    __pthread_unregister_cancel(&buf);
#else
    f(arg);
#endif
}

void wait_without_gil(void (*wait)(void*), void* arg) {
    PyThreadState* ts = PyEval_SaveThread();
    wait(arg);
    call_python([](void* t) { PyEval_RestoreThread(static_cast<PyThreadState*>(t)); }, ts);
}

namespace {
// A first entry of a thread Python did not create: its thread state, made here (not by
// PyGILState_Ensure, which ends the process when it cannot allocate one), then the lock. The
// state is kept with one extra hold that is never released: without it every entry would build
// and tear down a thread state. Our runtime threads live until the gate closes, and none enters
// after. False, with nothing of Python touched, when there is no memory for it.
bool enter_first_time() {
    PyInterpreterState* interp = g_interp.load(std::memory_order_acquire);
    if (interp == nullptr) return false;
    // CPython 3.11's PyThreadState_New dereferences the state it failed to allocate: a room at
    // least its size is asked for first, so that memory that has run out is met here instead.
    // (Memory running out at exactly its own allocation still ends the process on 3.11.)
    constexpr std::size_t kThreadStateSize = 1024;
    void* room = std::calloc(1, kThreadStateSize);
    if (room == nullptr) return false;
    std::free(room);
    PyThreadState* ts = PyThreadState_New(interp);  // binds it to this thread, lock or not
    if (ts == nullptr) return false;
    // Waiting for the lock is where CPython ends a thread once the interpreter finalises.
    call_python([](void* t) { PyEval_RestoreThread(static_cast<PyThreadState*>(t)); }, ts);
    (void)PyGILState_Ensure();  // the kept hold: the thread state is current, nothing is allocated
    return true;
}
}  // namespace

GilGuard::GilGuard() { enter(); }

GilGuard::GilGuard(UntilMemoryReturns) {
    wv::runtime::retry_until_memory_returns([this] {
        enter();
        return !no_memory_;
    });
}

void GilGuard::enter() {
    no_memory_ = false;
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    if (!g_open.load(std::memory_order_seq_cst)) {
        g_inside.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    static thread_local bool kept = false;
    if (!kept && PyGILState_GetThisThreadState() == nullptr) {
        if (!enter_first_time()) {
            g_inside.fetch_sub(1, std::memory_order_seq_cst);
            no_memory_ = true;
            return;
        }
        kept = true;
        // Taken with PyEval_RestoreThread: the release gives the lock up as an Ensure's would.
        state_ = PyGILState_UNLOCKED;
    } else {
        // Waiting for the lock is where CPython ends a thread once the interpreter finalises.
        state_ = into_python([] { return PyGILState_Ensure(); });
    }
    entered_ = true;
}

GilGuard::~GilGuard() {
    if (!entered_) return;
    PyGILState_Release(state_);
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool install_exit_gate() {
    g_interp.store(PyInterpreterState_Get(), std::memory_order_release);
    if (pthread_atfork(nullptr, nullptr, &forget_threads_inside) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the fork handler of the exit gate");
        return false;
    }
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref fn = Ref::steal(PyCFunction_NewEx(&kCloseDef, nullptr, nullptr));
    if (!fn) return false;
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return static_cast<bool>(r);
}

}  // namespace wv::py
