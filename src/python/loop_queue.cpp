#include "python/loop_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "python/py/exit_gate.hpp"
#include "python/py/ref.hpp"
#include "python/py/types.hpp"

namespace wv::python::bridge {

namespace {
// The KeyboardInterrupt or SystemExit kept for the top frame (this thread's, interpreter lock held).
struct Kept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
};
thread_local Kept tl_kept;
}  // namespace

bool keep_if_exit_request() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (tl_kept.type == nullptr) {
        tl_kept = Kept{type, value, trace};
    } else {  // the program ends on the first one already
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }
    return true;
}

bool raise_kept() {
    if (tl_kept.type == nullptr) return false;
    PyErr_Restore(tl_kept.type, tl_kept.value, tl_kept.trace);
    tl_kept = Kept{};
    return true;
}

LoopQueue::LoopQueue(int event_fd) : LoopScheduler(static_cast<wv::runtime::LoopSelector&>(*this)), efd_(event_fd) {}

LoopQueue::~LoopQueue() {
    if (efd_ >= 0) ::close(efd_);
}

void LoopQueue::wake() noexcept {
    const uint64_t one = 1;
    ssize_t w;
    do {
        w = ::write(efd_, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
}

void LoopQueue::eventfd_ready() {
    if (inherited()) return;  // the parent's
    uint64_t count;
    while (::read(efd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    run_ready();
}

void LoopQueue::close() {
    reader = nullptr;
    LoopScheduler::close();
}

namespace {
PyObject* interned(const char* name, PyObject*& slot) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(name);
    return slot;
}
PyObject* g_add_reader = nullptr;
PyObject* g_remove_reader = nullptr;
}  // namespace

bool LoopQueue::watch(int fd) { return reader != nullptr && call_reader(true, fd); }

void LoopQueue::unwatch(int fd) {
    if (reader != nullptr) (void)call_reader(false, fd);
}

bool LoopQueue::call_reader(bool add, int fd) {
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
    if (!keep_if_exit_request()) PyErr_Clear();
    return false;
}

// ---- the loop's side (all of this with the interpreter lock held)

namespace {

// The queues of this process's loops. Never destroyed: runtime threads may still deliver while
// the process exits. A child of fork() starts with none; the parent's are left as they are.
struct Queues {
    std::vector<std::shared_ptr<LoopQueue>> all;
    std::shared_ptr<LoopQueue> last;
};
wv::runtime::PerProcess<Queues> g_queues;

bool queue_serves(const LoopQueue& q, PyObject* loop) { return PyWeakref_GetObject(q.loop_ref) == loop; }

void forget_queue(const std::shared_ptr<LoopQueue>& q) {
    Queues& qs = g_queues.get();
    qs.all.erase(std::remove(qs.all.begin(), qs.all.end(), q), qs.all.end());
    if (qs.last == q) qs.last.reset();
    Py_CLEAR(q->loop_ref);
}

// The queue's reader: a callable object that the loop's selector holds. When the loop closes
// its selector, the selector drops it: from then on the queue refuses work, and results already
// queued (scheduled before the close, as a call_soon_threadsafe callback would have been) are
// dropped without a word.
struct Reader {
    PyObject_HEAD
    std::shared_ptr<LoopQueue> queue;
};

// Called by the loop with no argument for the eventfd, with the descriptor for a port.
PyObject* reader_call(PyObject* self, PyObject* args, PyObject*) {
    LoopQueue& q = *reinterpret_cast<Reader*>(self)->queue;
    if (args != nullptr && PyTuple_Check(args) && PyTuple_Size(args) == 1) {
        const long fd = PyLong_AsLong(PyTuple_GetItem(args, 0));
        if (fd == -1 && PyErr_Occurred()) return nullptr;
        q.port_ready(static_cast<int>(fd));
    } else {
        q.eventfd_ready();
    }
    // Handed to the loop, which ends with it.
    if (raise_kept()) return nullptr;
    Py_RETURN_NONE;
}

void reader_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<Reader*>(self);
    std::shared_ptr<LoopQueue> q = std::move(r->queue);
    r->queue.~shared_ptr<LoopQueue>();
    if (q && q->inherited()) {
        // The parent's queue, inherited: its lock may be held for good, its descriptors are the
        // parent's. Left as it is.
        new std::shared_ptr<LoopQueue>(std::move(q));
    } else if (q) {
        q->close();
        if (q->usable) forget_queue(q);
    }
    py::heap_dealloc(self);
}

py::TypeSpec reader_spec() {
    return py::TypeSpec{{"_wv_loop_queue", nullptr, ""},
                        "wv_zelto_sdk",
                        static_cast<int>(sizeof(Reader)),
                        Py_TPFLAGS_DEFAULT,
                        {
                            {Py_tp_call, py::as_slot(&reader_call)},
                            {Py_tp_dealloc, py::as_slot(&reader_dealloc)},
                        }};
}

PyTypeObject* reader_type() { return py::lazy_type<&reader_spec>(); }
}  // namespace

std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
    Queues& qs = g_queues.get();
    if (qs.last && queue_serves(*qs.last, loop)) return qs.last->usable ? qs.last : nullptr;
    for (size_t i = 0; i < qs.all.size();) {
        auto& q = qs.all[i];
        if (PyWeakref_GetObject(q->loop_ref) == Py_None) {  // the loop is gone
            forget_queue(std::shared_ptr<LoopQueue>(q));
            continue;
        }
        if (queue_serves(*q, loop)) {
            qs.last = q;
            return q->usable ? q : nullptr;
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
    auto q = std::make_shared<LoopQueue>(efd);
    q->loop_ref = weak;
    py::Ref fd_obj = py::Ref::steal(PyLong_FromLong(efd));
    PyObject* reader = efd < 0 || !fd_obj ? nullptr : py::alloc_instance(type);
    if (reader != nullptr) {
        new (&reinterpret_cast<Reader*>(reader)->queue) std::shared_ptr<LoopQueue>(q);
        py::Ref owned = py::Ref::steal(reader);
        py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(loop, g_add_reader, fd_obj.get(), reader, nullptr));
        if (r)
            q->reader = reader;  // the selector holds it now
        else
            q->usable = false;  // e.g. NotImplementedError; the reader is freed with `owned`
    } else {
        q->usable = false;
    }
    if (!q->usable) {
        PyErr_Clear();
        q->close();
    }
    qs.all.push_back(q);
    qs.last = q;
    return q->usable ? q : nullptr;
}

}  // namespace wv::python::bridge
