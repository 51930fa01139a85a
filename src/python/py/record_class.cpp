#include "python/py/record_class.hpp"

#include "python/py/args.hpp"

namespace wv::py::detail {

bool parse_record_args(const ClassDoc& doc, std::span<const char* const> params, PyObject* args, PyObject* kwargs,
                       PyObject** out) {
    Signature sig{doc.name, "__new__", params, params.size()};
    return parse_tuple(sig, args, kwargs, out);
}

TypeSpec record_type_spec(const ClassDoc& doc, const char* module, int basicsize, GuardedSlot tp_new,
                          GuardedSlot tp_dealloc, std::vector<PyGetSetDef>& getset, std::vector<PyMethodDef>& methods) {
    getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    // Methods are entered into the class before the attributes, so where a method and a field
    // share a name, the method is what Python finds.
    return TypeSpec{
        doc,
        module,
        basicsize,
        Py_TPFLAGS_DEFAULT,
        {
            {Py_tp_new, tp_new},
            {Py_tp_dealloc, tp_dealloc},
            {Py_tp_getset, getset.data()},
            {Py_tp_methods, methods.data()},
        },
    };
}

}  // namespace wv::py::detail
