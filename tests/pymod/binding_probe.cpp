// Test-only module: each function converts its arguments with one conversion kind of the binding
// layer and returns what it got, so the tests can check every kind and every argument error.
#include <optional>

#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/errors.hpp"
#include "python/py/types.hpp"

namespace {
using namespace wv::py;

// The one parameter name shared by every probe signature, so each probe accepts its argument
// either positionally or as value=.
constexpr const char* kValue[] = {"value"};

// The back overloads turn each extracted value into its Python result: scalars and strings go
// through to_py, and vectors take the more specialised overload, which goes through to_py_list.
template <class T>
PyObject* back(const T& v) {
    return to_py(v);
}
template <class T>
PyObject* back(const std::vector<T>& v) {
    return to_py_list(v);
}
// Builds the list of lists one element at a time. PyList_SetItem steals each inner list's
// reference, so none is released here.
PyObject* back(const std::vector<std::vector<uint16_t>>& v) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) PyList_SetItem(out, static_cast<Py_ssize_t>(i), to_py_list(v[i]));
    return out;
}

// Instantiated once per extractor. Name is a template argument of type const char*, so it must
// point to an object with linkage, which is why the names are the named arrays below and not
// literals. The extractor's result is tested and then dereferenced; when it is empty, the function
// returns null after prefix_argument_error is given the name "value".
template <auto Extract, const char* Name>
PyObject* probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{nullptr, Name, kValue, 1};
    PyObject* a[1];
    if (!parse_fastcall(sig, args, nargs, kwnames, a)) return nullptr;
    auto v = Extract(a[0]);
    if (!v) {
        prefix_argument_error("value");
        return nullptr;
    }
    return back(*v);
}

// Four parameter names against a count of 3 in the signature, so the tests can reach the argument
// errors for missing, keyword and surplus arguments. a holds a slot for every name.
constexpr const char* kFour[] = {"a", "b", "c", "d"};
PyObject* three_required(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"Probe", "three_required", kFour, 3};
    PyObject* a[4];
    if (!parse_fastcall(sig, args, nargs, kwnames, a)) return nullptr;
    Py_RETURN_NONE;
}

// These are arrays rather than string literals because they serve as the Name template argument of
// probe.
constexpr char kU8[] = "u8", kI16[] = "i16", kU16[] = "u16", kU32[] = "u32", kU64[] = "u64", kBool[] = "boolean",
               kStr[] = "text", kLU16[] = "list_u16", kLI16[] = "list_i16", kLL[] = "list_list_u16";

// Pairs each extractor with its method name. The flags match the fastcall signature that probe
// takes.
#define PROBE(fn, name) {name, as_cfunc<probe<fn, name>>(), METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef kMethods[] = {
    PROBE(extract_int<uint8_t>, kU8),
    PROBE(extract_int<int16_t>, kI16),
    PROBE(extract_int<uint16_t>, kU16),
    PROBE(extract_int<uint32_t>, kU32),
    PROBE(extract_int<uint64_t>, kU64),
    PROBE(extract_bool, kBool),
    PROBE(extract_str, kStr),
    PROBE(extract_u16_list, kLU16),
    PROBE(extract_i16_list, kLI16),
    PROBE(extract_u16_lists, kLL),
    {"three_required", as_cfunc<three_required>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "wv_binding_probe", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};
}  // namespace

// Exported with default visibility so that the interpreter's import finds it by name. The name
// must match the one given in kDef.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_wv_binding_probe() { return PyModule_Create(&kDef); }
