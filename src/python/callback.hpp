#pragma once
// Python callables of the host application that the module calls back: the seven process-wide
// callback slots and the firmware update's state and progress callables, all held the same way.
// The core reaches them only through the interfaces that hooks.hpp implements over these slots.
// Every call goes through the exit gate (HostCallable::call).
//
// Lock order, one for the whole module: the interpreter lock first, then a holder's lock, held
// only to read or replace the stored reference (never across a call into Python, never while an
// object is released).
#include <atomic>
#include <mutex>
#include <string>

#include "python/py/python.hpp"
#include "python/py/ref.hpp"
#include "utils/error.hpp"

namespace wv::python {

// How the text of a failed call reads.
enum class ExceptionText {
    TypeAndText,  // "TypeError: 'NoneType' object is not callable"
    Text,         // the bare text: a failure to convert what the callable returned
    Debug,        // "PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: ... }"
};

// The pending Python exception, cleared, as text of the given form.
std::string take_exception_text(ExceptionText form);

// One strong reference to a Python object (any object, None too; nothing checks that it can be
// called), replaceable, behind its own blocking mutex.
class HostCallable {
public:
    HostCallable() = default;
    // With the interpreter lock held.
    explicit HostCallable(PyObject* func) { set(func); }
    // Releases the reference with the interpreter lock, or leaves it once the interpreter is
    // going away.
    ~HostCallable();
    HostCallable(const HostCallable&) = delete;
    HostCallable& operator=(const HostCallable&) = delete;

    // With the interpreter lock held: stores `func` and releases the previous one after unlocking.
    void set(PyObject* func);
    // With the interpreter lock held: a new reference to the stored object, or empty.
    wv::py::Ref get() const;
    // Any thread, with or without the interpreter lock: only looks, without the lock of the
    // holder, so that the lock is only ever held by a thread holding the interpreter lock (never
    // by another thread at a fork, which os.fork makes with the interpreter lock held).
    bool empty() const { return obj_.load(std::memory_order_acquire) == nullptr; }
    // Likewise; None stored counts as nothing stored.
    bool empty_or_none() const;
    // With the interpreter lock held: calls the object stored now with `args` (a tuple). The
    // result, or the raised exception's text (cleared) in the given form. An empty holder
    // gives an empty result.
    wv::Result<wv::py::Ref> call(PyObject* args, ExceptionText form) const;

private:
    mutable std::mutex m_;
    std::atomic<PyObject*> obj_{nullptr};  // written under m_, read by empty() without it
};

HostCallable& MSG_RESP_CALLBACK();
HostCallable& CANFD_TX_CALLBACK();
HostCallable& CANFD_RX_CALLBACK();
HostCallable& TOUCH_SENSOR_CALLBACK();
HostCallable& EEG_DATA_CALLBACK();
HostCallable& IMU_DATA_CALLBACK();
HostCallable& IMP_DATA_CALLBACK();

// The seven setters of the root module are declared with the module's other registrations
// (registry.hpp).

}  // namespace wv::python
