#pragma once
// Building Python classes from tables. A class is described by its documentation row (name,
// text signature, docstring), its instance size and a list of type slots; build_type makes the
// heap type once and keeps it for the life of the process.
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "python/py/python.hpp"

namespace wv::py {

struct ClassDoc {
    const char* name;            // Python class name
    const char* text_signature;  // "(value)" or nullptr when the class has no constructor
    const char* doc;             // docstring, "" for none
};

// name + signature + "\n--\n\n" + doc, or doc alone. Composed once per class, same object after.
const char* class_doc_text(const ClassDoc& row);

struct TypeSpec {
    ClassDoc doc;
    const char* module;  // "wv_zelto_sdk" or "wv_zelto_sdk.zelto", for the type's qualified name
    int basicsize;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    std::vector<PyType_Slot> slots;  // without Py_tp_doc and the terminator
};

// Builds the heap type; nullptr with a Python error set on failure.
PyTypeObject* build_type(const TypeSpec& spec);

// The class that the `TypeSpec` returned by `Spec` describes, built on its first use and kept
// for the process. Every use runs under the interpreter lock. A failed build keeps nothing (nullptr, with the Python
// error set): the next use tries again.
template <TypeSpec (*Spec)()>
PyTypeObject* lazy_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = build_type(Spec());
    return type;
}

// The boundary between CPython's C frames and the module's C++: every function that CPython
// calls directly (method table entries, type slots, getters) is entered through `guarded<F>`,
// which turns a C++ exception that would end the process there into the call's Python exception:
// MemoryError for a failed allocation, RuntimeError with its text for any other. Nothing else
// is caught: a thread that the interpreter ends at exit unwinds through untouched.
namespace detail {
void raise_escaped(const std::exception* e);
void report_escaped(const std::exception* e);

template <class R>
R failed_result() {
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return static_cast<R>(-1);
}

template <auto F>
struct EntryBoundary;
template <class R, class... A, R (*F)(A...)>
struct EntryBoundary<F> {
    static R call(A... a) {
        try {
            return F(a...);
        } catch (const std::bad_alloc&) {
            if constexpr (std::is_void_v<R>) report_escaped(nullptr);
            else raise_escaped(nullptr);
        } catch (const std::exception& e) {
            if constexpr (std::is_void_v<R>) report_escaped(&e);
            else raise_escaped(&e);
        }
        if constexpr (!std::is_void_v<R>) return failed_result<R>();
    }
};
}  // namespace detail

// F entered with C++ exceptions turned into Python ones (a slot that returns nothing, like a
// deallocation, reports its exception as unraisable and keeps any exception pending).
template <auto F>
constexpr auto guarded = &detail::EntryBoundary<F>::call;

// A method table entry and a type slot that enter through the boundary: only as_cfunc and
// as_slot make them, so a table or a slot handed on as one of these holds no unguarded function
// (scripts/check_boundary.py checks the tables' literal rows).
class GuardedCFunc {
public:
    operator PyCFunction() const { return fn_; }

private:
    constexpr explicit GuardedCFunc(PyCFunction fn) : fn_(fn) {}
    template <auto F>
    friend GuardedCFunc as_cfunc();
    PyCFunction fn_;
};
class GuardedSlot {
public:
    operator void*() const { return fn_; }

private:
    constexpr explicit GuardedSlot(void* fn) : fn_(fn) {}
    template <auto F>
    friend GuardedSlot as_slot();
    void* fn_;
};

// Method table entry and type slot of F, guarded.
template <auto F>
inline GuardedCFunc as_cfunc() {
    return GuardedCFunc(reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(guarded<F>)));
}
template <auto F>
inline GuardedSlot as_slot() {
    return GuardedSlot(reinterpret_cast<void*>(guarded<F>));
}

// A small callable object type of the module, made by its own code only (not subclassable, no
// constructor): an instance is called through `Call` and freed through `Dealloc`.
TypeSpec callable_spec_of(const char* name, int basicsize, GuardedSlot call, GuardedSlot dealloc);
template <ternaryfunc Call, destructor Dealloc>
TypeSpec callable_spec(const char* name, int basicsize) {
    return callable_spec_of(name, basicsize, as_slot<Call>(), as_slot<Dealloc>());
}

// Standard deallocation for our heap types (frees and drops the type's reference).
void heap_dealloc(PyObject* self);
// tp_new of a class without a Python constructor: TypeError "No constructor defined for <Name>".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Allocates a bare instance of one of our types.
PyObject* alloc_instance(PyTypeObject* type);

}  // namespace wv::py
