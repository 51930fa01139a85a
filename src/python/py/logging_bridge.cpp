#include "python/py/logging_bridge.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "python/py/errors.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/exit_request.hpp"
#include "python/py/python.hpp"
#include "python/py/ref.hpp"
#include "runtime/out_of_memory.hpp"
#include "utils/log.hpp"

namespace wv::py {
namespace {

using wv::log::Level;

int python_level(Level l) {
    switch (l) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug: return 10;
        default: return 5;
    }
}

struct CacheEntry {
    PyObject* logger;  // strong reference, kept for the process
    Level most_verbose;  // Off when the logger enabled nothing
};
using Cache = std::map<std::string, CacheEntry, std::less<>>;

// Every call here runs the logging module's Python code (and the application's handlers).
template <class... A>
PyObject* call_method(PyObject* obj, const char* name, const char* format, A... args) {
    return into_python([=] { return PyObject_CallMethod(obj, name, format, args...); });
}

class PythonLoggingSink final : public wv::log::Sink {
public:
    explicit PythonLoggingSink(PyObject* logging) : logging_(logging) {}

    bool enabled(Level level, std::string_view target) const override {
        if (level > Level::Debug) return false;
        const Cache* cache = cache_.load(std::memory_order_acquire);
        if (cache) {
            auto it = cache->find(target);
            if (it != cache->end() && level > it->second.most_verbose) return false;
        }
        return true;
    }

    // Never throws: a record that cannot be built for want of memory (or whose thread cannot
    // enter Python) is dropped, since a line may be written from a destructor or a worker's top.
    void write(const wv::log::Record& r) override {
        GilGuard gil;
        if (!gil.ok()) return;
        PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
        PyErr_Fetch(&et, &ev, &etb);
        wv::runtime::unless_allocation_fails([&] { emit(r); }, [] {});
        // A failing handler must not leak into the caller; a Ctrl-C inside a handler that a call
        // such as MessageParser.receive_data runs on the application's thread ends that call.
        if (PyErr_Occurred() && !catch_exit_request()) PyErr_Clear();
        PyErr_Restore(et, ev, etb);
    }

private:
    void emit(const wv::log::Record& r) {
        std::string name;
        name.reserve(r.target.size());
        for (size_t i = 0; i < r.target.size(); ++i) {
            if (r.target[i] == ':' && i + 1 < r.target.size() && r.target[i + 1] == ':') {
                name.push_back('.');
                ++i;
            } else {
                name.push_back(r.target[i]);
            }
        }

        const Cache* cache = cache_.load(std::memory_order_acquire);
        PyObject* logger = nullptr;
        bool fresh = false;
        if (cache) {
            auto it = cache->find(r.target);
            if (it != cache->end()) logger = it->second.logger;
        }
        Ref owned;
        if (logger == nullptr) {
            owned = Ref::steal(call_method(logging_, "getLogger", "s", name.c_str()));
            if (!owned) return;
            logger = owned.get();
            fresh = true;
        }
        int level = python_level(r.level);
        Ref on = Ref::steal(call_method(logger, "isEnabledFor", "i", level));
        if (on && PyObject_IsTrue(on.get()) == 1) {
            Ref msg = Ref::steal(PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()),
                                                      "replace"));
            Ref args = Ref::steal(PyTuple_New(0));
            if (msg && args) {
                Ref record = Ref::steal(call_method(logger, "makeRecord", "siSiOOO", name.c_str(), level,
                                                    Ref::steal(PyUnicode_FromString(r.file ? r.file : "")).get(),
                                                    static_cast<int>(r.line), msg.get(), args.get(), Py_None));
                if (record) Ref::steal(call_method(logger, "handle", "O", record.get()));
            }
        }
        if (PyErr_Occurred() && !catch_exit_request()) PyErr_Clear();
        if (fresh) {
            Level most = Level::Off;
            for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
                Ref e = Ref::steal(call_method(logger, "isEnabledFor", "i", python_level(l)));
                if (e && PyObject_IsTrue(e.get()) == 1) {
                    most = l;
                    break;
                }
                PyErr_Clear();
            }
            // Copy-on-write under the interpreter lock; readers never lock. A reader without the
            // interpreter lock may still hold the previous map, so none is freed: one is made per
            // logger, a few dozen at most.
            // Read again: another thread may have added a logger while Python ran above.
            const Cache* now = cache_.load(std::memory_order_acquire);
            if (!now || now->find(r.target) == now->end()) {
                auto next = std::make_unique<Cache>(now ? *now : Cache{});
                next->emplace(std::string(r.target), CacheEntry{owned.get(), most});
                // Room first: once published, the map must be kept, whatever memory is left.
                versions_.reserve(versions_.size() + 1);
                owned.release();
                cache_.store(next.get(), std::memory_order_release);
                versions_.push_back(std::move(next));
            }
        }
    }

    PyObject* logging_;
    // Read by enabled() on any thread without a lock: a plain atomic pointer, since an atomic
    // shared_ptr is served from a mutex pool that a fork can leave locked in the child.
    std::atomic<const Cache*> cache_{nullptr};
    std::vector<std::unique_ptr<const Cache>> versions_;  // under the interpreter lock
};

}  // namespace

bool install_logging_bridge() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        std::string detail;
        if (v) {
            Ref s = Ref::steal(PyObject_Str(v));
            const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
            if (c) detail = c;
        }
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        PyErr_Clear();
        raise_fatal("Failed to initialize python logging: " + detail);
        return false;
    }
    static PythonLoggingSink* sink = new PythonLoggingSink(logging);  // lives for the process
    if (!wv::log::install_sink(sink)) {
        raise_fatal("Failed to initialize python logging: a logger is already installed");
        return false;
    }
    wv::log::set_max_level(Level::Debug);
    return true;
}

}  // namespace wv::py
