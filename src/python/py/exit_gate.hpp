#pragma once
// At interpreter exit CPython kills a foreign thread that asks for the interpreter lock, which
// unwinds through noexcept frames and aborts. Every entry into Python from a runtime thread goes
// through this gate; an atexit hook closes it, stops the runtime and waits until nobody is inside.
#include "python/py/python.hpp"

namespace wv::py {

// Runs f(arg), a call into Python that may run the application's code or wait for the
// interpreter lock. CPython 3.10-3.13 end a thread that wants the lock while the interpreter
// finalises with pthread_exit, a forced unwind. Unwinding our frames then aborts the process:
// the module's own statically linked unwinder meets a context of the system's, a catch-all
// must rethrow (which libc++abi cannot do), and a coroutine body swallows it. So the thread
// stops inside this call for good instead, as CPython 3.14 parks it: nothing of ours is
// unwound, no Python object or thread state is released without the lock, and the process ends
// with the application's own status. f must hold no object with a destructor.
void call_python(void (*f)(void*), void* arg);

// The same for a callable returning a plain value (a PyObject*, a thread-state token).
template <class F>
auto into_python(F f) {
    using R = decltype(f());
    struct Call {
        F* f;
        R r;
    } call{&f, R{}};
    call_python([](void* p) { static_cast<Call*>(p)->r = (*static_cast<Call*>(p)->f)(); }, &call);
    return call.r;
}

// From a Python thread holding the interpreter lock: runs wait(arg) without it (wait must not
// touch Python), then takes the lock back through the gate, so that a thread the interpreter ends
// meanwhile stops here for good instead of being unwound through the module.
void wait_without_gil(void (*wait)(void*), void* arg);

template <class F>
void without_gil(F wait) {
    wait_without_gil([](void* p) { (*static_cast<F*>(p))(); }, &wait);
}

class GilGuard {
public:
    // Takes the interpreter lock if the gate is open; check ok() before touching Python. A thread
    // Python did not create enters for the first time with a thread state the interpreter
    // allocates: without memory for it, ok() is false and no_memory() true (nothing of Python was
    // touched, and the next guard tries again).
    GilGuard();
    // The same, for a hand-over that must not be lost (an awaited call's resolution): without
    // memory for the thread state it tries again until memory returns, from a thread that may
    // block, and gives up only when the runtime has stopped.
    struct UntilMemoryReturns {};
    static constexpr UntilMemoryReturns until_memory_returns{};
    explicit GilGuard(UntilMemoryReturns);
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
    bool ok() const { return entered_; }
    bool no_memory() const { return no_memory_; }

    // What a caller that cannot enter for want of memory says (no allocation needed).
    static constexpr const char* kNoMemory = "could not enter Python: no memory for this thread's interpreter state";

private:
    void enter();

    bool entered_ = false;
    bool no_memory_ = false;
    PyGILState_STATE state_{};
};

bool exit_gate_open();
// Registers the atexit hook; call once at start-up with the interpreter lock held.
bool install_exit_gate();

}  // namespace wv::py
