#pragma once
// At interpreter exit CPython kills a foreign thread that asks for the interpreter lock, which
// unwinds through noexcept frames and aborts. Every entry into Python from a runtime thread goes
// through this gate; an atexit hook closes it, stops the runtime and waits until nobody is inside.
#include "python/py/python.hpp"

namespace wv::py {

class GilGuard {
public:
    // Takes the interpreter lock if the gate is open; check ok() before touching Python.
    GilGuard();
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
    bool ok() const { return entered_; }

private:
    bool entered_ = false;
    PyGILState_STATE state_{};
};

bool exit_gate_open();
// Registers the atexit hook; call once at start-up with the interpreter lock held.
bool install_exit_gate();

}  // namespace wv::py
