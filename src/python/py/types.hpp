#pragma once
// Building Python classes from tables. A class is described by its documentation row (name,
// text signature, docstring), its instance size and a list of type slots; build_type makes the
// heap type once and keeps it for the life of the process.
#include <cstddef>
#include <string>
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

// A small callable object type of the module, made by its own code only (not subclassable, no
// constructor): an instance is called through `call` and freed through `dealloc`.
TypeSpec callable_spec(const char* name, int basicsize, ternaryfunc call, destructor dealloc);

// Standard deallocation for our heap types (frees and drops the type's reference).
void heap_dealloc(PyObject* self);
// tp_new of a class without a Python constructor: TypeError "No constructor defined for <Name>".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Allocates a bare instance of one of our types.
PyObject* alloc_instance(PyTypeObject* type);

// Cast helpers for method tables (avoids cast-function-type noise at each site).
template <class F>
inline PyCFunction as_cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}
template <class F>
inline void* as_slot(F f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace wv::py
