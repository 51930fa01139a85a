#include "python/asyncio_selector.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "python/py/exit_gate.hpp"
#include "python/py/exit_request.hpp"
#include "python/py/ref.hpp"
#include "python/py/types.hpp"

namespace wv::python::bridge {

AsyncioSelector::AsyncioSelector(int event_fd) : efd_(event_fd) {}

AsyncioSelector::~AsyncioSelector() {
    if (efd_ >= 0) ::close(efd_);
}

void AsyncioSelector::wake() noexcept {
    const uint64_t one = 1;
    ssize_t w;
    do {
        w = ::write(efd_, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
}

void AsyncioSelector::take_wakes() {
    uint64_t count;
    while (::read(efd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

namespace {
PyObject* interned(const char* name, PyObject*& slot) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(name);
    return slot;
}
PyObject* g_add_reader = nullptr;
PyObject* g_remove_reader = nullptr;
}  // namespace

bool AsyncioSelector::watch(int fd) { return reader != nullptr && call_reader(true, fd); }

void AsyncioSelector::unwatch(int fd) {
    if (reader != nullptr) (void)call_reader(false, fd);
}

bool AsyncioSelector::call_reader(bool add, int fd) {
    PyObject* loop = PyWeakref_GetObject(loop_ref);
    PyObject* name = add ? interned("add_reader", g_add_reader) : interned("remove_reader", g_remove_reader);
    if (loop == nullptr || loop == Py_None || name == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(fd));
    if (!fd_obj) {
        PyErr_Clear();
        return false;
    }
    PyObject* f = fd_obj.get();
    PyObject* r = reader;
    // The selector's call may give up the interpreter lock: a thread that the interpreter ends
    // there at exit stops inside, with nothing of ours to unwind.
    PyObject* done = py::into_python([loop, name, f, r, add] {
        return add ? PyObject_CallMethodObjArgs(loop, name, f, r, f, nullptr)
                   : PyObject_CallMethodObjArgs(loop, name, f, nullptr);
    });
    if (done != nullptr) {
        Py_DECREF(done);
        return true;
    }
    if (!py::catch_exit_request()) PyErr_Clear();
    return false;
}

void AsyncioSelector::track(std::weak_ptr<LoopCall> call) {
    if (calls_.size() >= sweep_at_) {
        std::erase_if(calls_, [](const std::weak_ptr<LoopCall>& c) { return c.expired(); });
        sweep_at_ = std::max(kFirstSweep, 2 * calls_.size());
    }
    calls_.push_back(std::move(call));
}

void AsyncioSelector::close_calls() {
    std::vector<std::weak_ptr<LoopCall>> calls;
    calls.swap(calls_);
    sweep_at_ = kFirstSweep;
    for (auto& weak : calls)
        if (auto c = weak.lock()) c->loop_closed();
}

// ---- the loops served (all of this with the interpreter lock held)

namespace {

using wv::runtime::LoopScheduler;

// One loop's scheduler and the selector it was handed.
struct Served {
    std::shared_ptr<AsyncioSelector> selector;
    std::shared_ptr<LoopScheduler> scheduler;
};

// The loops of this process. Never destroyed: runtime threads may still deliver while the
// process exits. A child of fork() starts with none; the parent's are left as they are.
struct Loops {
    std::vector<Served> all;
    Served last;
};
wv::runtime::PerProcess<Loops> g_loops;

bool serves(const Served& s, PyObject* loop) { return PyWeakref_GetObject(s.selector->loop_ref) == loop; }

std::shared_ptr<LoopScheduler> usable(const Served& s) { return s.selector->usable ? s.scheduler : nullptr; }

void forget(Served s) {  // a copy: `s` may be an entry of the list
    Loops& ls = g_loops.get();
    std::erase_if(ls.all, [&s](const Served& x) { return x.scheduler == s.scheduler; });
    if (ls.last.scheduler == s.scheduler) ls.last = Served{};
    Py_CLEAR(s.selector->loop_ref);
}

// The loop's reader: a callable object that the loop's selector holds. When the loop closes its
// selector, the selector drops it: the calls still pending on the loop are told (each stops and
// says so once), then the scheduler refuses work, and results already queued (scheduled before
// the close, as a call_soon_threadsafe callback would have been) are dropped.
struct Reader {
    PyObject_HEAD
    Served served;
};

// Called by the loop with no argument for the eventfd, with the descriptor for a port.
PyObject* reader_call(PyObject* self, PyObject* args, PyObject*) {
    const Served& s = reinterpret_cast<Reader*>(self)->served;
    if (s.scheduler->inherited()) Py_RETURN_NONE;  // the parent's
    const bool port = args != nullptr && PyTuple_Check(args) && PyTuple_Size(args) == 1;
    const long fd = port ? PyLong_AsLong(PyTuple_GetItem(args, 0)) : -1;
    if (fd == -1 && PyErr_Occurred()) return nullptr;
    py::ExceptionToRaise exit_request;
    if (port) {
        s.scheduler->port_ready(static_cast<int>(fd));
    } else {
        s.selector->take_wakes();
        s.scheduler->run_ready();
    }
    if (!exit_request.caught()) Py_RETURN_NONE;
    // Handed to the loop, which ends with it.
    exit_request.raise();
    return nullptr;
}

void reader_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<Reader*>(self);
    Served s = std::move(r->served);
    r->served.~Served();
    if (s.scheduler && s.scheduler->inherited()) {
        // The parent's scheduler, inherited: its lock may be held for good, its descriptors are
        // the parent's. Left as it is.
        new Served(std::move(s));
    } else if (s.scheduler) {
        s.selector->reader = nullptr;
        // Inside the selector's close (or the loop's end): whatever was pending is kept as it was.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        s.selector->close_calls();
        PyErr_Restore(type, value, trace);
        s.scheduler->close();
        if (s.selector->usable) forget(s);
    }
    py::heap_dealloc(self);
}

py::TypeSpec reader_spec() {
    return py::callable_spec<&reader_call, &reader_dealloc>("_wv_loop_reader", static_cast<int>(sizeof(Reader)));
}

PyTypeObject* reader_type() { return py::lazy_type<&reader_spec>(); }
}  // namespace

namespace {
std::shared_ptr<LoopScheduler> tracking(const Served& s, const std::shared_ptr<LoopCall>& call) {
    auto scheduler = usable(s);
    if (scheduler && call) s.selector->track(call);
    return scheduler;
}
}  // namespace

std::shared_ptr<LoopScheduler> scheduler_for(PyObject* loop, const std::shared_ptr<LoopCall>& call) {
    Loops& ls = g_loops.get();
    if (ls.last.scheduler && serves(ls.last, loop)) return tracking(ls.last, call);
    for (size_t i = 0; i < ls.all.size();) {
        const Served& s = ls.all[i];
        if (PyWeakref_GetObject(s.selector->loop_ref) == Py_None) {  // the loop is gone
            forget(s);
            continue;
        }
        if (serves(s, loop)) {
            ls.last = s;
            return tracking(s, call);
        }
        ++i;
    }
    PyTypeObject* type = reader_type();
    if (type == nullptr || interned("add_reader", g_add_reader) == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* weak = PyWeakref_NewRef(loop, nullptr);
    if (weak == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Served s;
    s.selector = std::make_shared<AsyncioSelector>(efd);
    s.scheduler = std::make_shared<LoopScheduler>(s.selector);
    AsyncioSelector& sel = *s.selector;
    sel.loop_ref = weak;
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(efd));
    PyObject* reader = efd < 0 || !fd_obj ? nullptr : py::alloc_instance(type);
    if (reader != nullptr) {
        new (&reinterpret_cast<Reader*>(reader)->served) Served(s);
        py::Ref owned = py::Ref::steal(reader);
        py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(loop, g_add_reader, fd_obj.get(), reader, nullptr));
        if (r)
            sel.reader = reader;  // the selector holds it now
        else
            sel.usable = false;  // e.g. NotImplementedError; the reader is freed with `owned`
    } else {
        sel.usable = false;
    }
    if (!sel.usable) {
        PyErr_Clear();
        s.scheduler->close();
    }
    ls.all.push_back(s);
    ls.last = s;
    return tracking(s, call);
}

}  // namespace wv::python::bridge
