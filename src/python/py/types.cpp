/*
 * Holds the non-template parts of class building: composing docstrings, turning a TypeSpec into a
 * heap type through PyType_FromSpec, converting escaped C++ exceptions into Python errors for the
 * guarded boundary, and the shared dealloc, no-constructor and allocation slots. Docstrings and
 * qualified names live in static maps so the pointers handed to CPython stay valid for the
 * process.
 */
#include "python/py/types.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "python/py/errors.hpp"
#include "python/py/ref.hpp"

namespace wv::py {

const char* class_doc_text(const ClassDoc& row) {
    // Runs under the interpreter lock; the first stored text stays for the process.
    static std::map<std::string, std::unique_ptr<std::string>> texts;
    // The cache is keyed by class name only, so a later row with the same name but other text gets
    // the first text back.
    auto it = texts.find(row.name);
    if (it != texts.end()) return it->second->c_str();
    std::string text;
    // For example, name "LedInfo", signature "(color, mode)" and doc "" give "LedInfo(color,
    // mode)\n--\n\n", the form from which CPython takes __text_signature__.
    if (row.text_signature != nullptr) text = std::string(row.name) + row.text_signature + "\n--\n\n" + row.doc;
    else text = row.doc;
    auto [pos, _] = texts.emplace(row.name, std::make_unique<std::string>(std::move(text)));
    return pos->second->c_str();
}

PyTypeObject* build_type(const TypeSpec& spec) {
    std::string qualified = std::string(spec.module) + "." + spec.doc.name;
    // The type's qualified name must outlive the type: keep one copy per class.
    static std::map<std::string, std::unique_ptr<std::string>> names;
    auto& kept = names[qualified];
    if (!kept) kept = std::make_unique<std::string>(qualified);

    std::vector<PyType_Slot> slots = spec.slots;
    const char* doc = class_doc_text(spec.doc);
    // An empty docstring adds no Py_tp_doc slot.
    if (doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    slots.push_back({0, nullptr});
    PyType_Spec ts{kept->c_str(), spec.basicsize, 0, spec.flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ts));
}

TypeSpec callable_spec_of(const char* name, int basicsize, GuardedSlot call, GuardedSlot dealloc) {
    return TypeSpec{{name, nullptr, ""}, "wv_zelto_sdk", basicsize, Py_TPFLAGS_DEFAULT,
                    {{Py_tp_call, call}, {Py_tp_dealloc, dealloc}}};
}

namespace detail {
// `e` is null for a failed allocation. Sets no C++ string: the text goes straight to Python.
void raise_escaped(const std::exception* e) {
    if (e == nullptr) PyErr_NoMemory();
    else PyErr_SetString(PyExc_RuntimeError, e->what());
}

void report_escaped(const std::exception* e) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // The pending exception is fetched first so it survives the unraisable report and is restored
    // afterwards.
    PyErr_Fetch(&type, &value, &trace);
    raise_escaped(e);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, trace);
}
}  // namespace detail

void heap_dealloc(PyObject* self) {
    // The type is read before freeing, since self is gone afterwards; the decref drops the
    // reference each heap-type instance holds on its type.
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    // A failed attribute read or UTF-8 conversion returns with that error already set.
    const char* n = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (n == nullptr) return nullptr;
    return raise_type_error(std::string("No constructor defined for ") + n);
}

PyObject* alloc_instance(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
}

}  // namespace wv::py
