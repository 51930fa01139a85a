/*
 * Registers objects, classes and functions on a module and appends each name to the module's
 * __all__ list, which is created empty when it cannot be read. add_class uses the type's __name__,
 * add_function binds the definition with the module's name as its module, and add_hidden sets the
 * attribute without listing it.
 */
#include "python/py/module.hpp"

#include "python/py/ref.hpp"

namespace wv::py {

bool add_object(PyObject* module, const char* name, PyObject* obj) {
    if (obj == nullptr) return false;
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Any failure to read __all__ is cleared and treated as if __all__ were missing.
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n || PyList_Append(all.get(), n.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, obj) == 0;
}

bool add_class(PyObject* module, PyTypeObject* type) {
    if (type == nullptr) return false;
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    const char* n = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (n == nullptr) return false;
    return add_object(module, n, reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return false;
    Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
    if (!fn) return false;
    return add_object(module, def->ml_name, fn.get());
}

bool add_hidden(PyObject* module, const char* name, PyObject* obj) {
    if (obj == nullptr) return false;
    return PyObject_SetAttrString(module, name, obj) == 0;
}

}  // namespace wv::py
