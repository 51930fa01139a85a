#pragma once
// A KeyboardInterrupt or SystemExit raised inside Python code that a module call runs on the
// application's own thread (the kit-message callable in MessageParser.receive_data, a logging
// handler meanwhile; a future's resolution, add_reader or remove_reader in a hand call or the
// loop's reader) must reach the program from that call, not be dropped with the code's other
// exceptions: a Ctrl-C lands in whatever Python code runs next. Such a call opens an
// ExceptionToRaise around that work, which keeps the first exit request (or a MemoryError of the
// module's own) for the call to raise; the places that would drop an exception offer it to
// catch_exit_request() first.
#include "python/py/python.hpp"

namespace wv::py {

class ExceptionToRaise {
public:
    // Opens on this thread, inside any catch already open here; `on_caught(arg)`, when given, runs
    // once, with the interpreter lock held, when the first exit request is taken (to stop the work
    // early). With the interpreter lock held.
    explicit ExceptionToRaise(void (*on_caught)(void*) = nullptr, void* arg = nullptr);
    // Closes, dropping an exception taken and not raised. With the interpreter lock held.
    ~ExceptionToRaise();
    ExceptionToRaise(const ExceptionToRaise&) = delete;
    ExceptionToRaise& operator=(const ExceptionToRaise&) = delete;

    bool caught() const { return type_ != nullptr; }
    // Makes the exception taken the pending one (for the call to return NULL with it).
    void raise();

private:
    friend bool catch_exit_request();
    friend bool catch_memory_error();
    void take(PyObject* type, PyObject* value, PyObject* trace);
    void (*on_caught_)(void*);
    void* arg_;
    ExceptionToRaise* outer_;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// With the interpreter lock held and an exception pending that a callable raised: when it is a
// KeyboardInterrupt or SystemExit and a catch is open on this thread, the innermost one takes it
// (cleared) and this returns true; otherwise nothing changes and this returns false.
bool catch_exit_request();

// An allocation of the module's own failed on this thread while a catch is open (so with the
// interpreter lock held): the innermost catch takes a MemoryError (the pending one, or a new one)
// as it takes an exit request, and the work stops early so that the call raises it. False, with
// nothing touched, when no catch is open here.
bool catch_memory_error();

}  // namespace wv::py
