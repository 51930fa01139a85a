#pragma once
// The Python face of every record: a class built from a table of fields (name, member, conversion
// kind, attribute docstring) and a table of methods. Each field is a read-only attribute whose read
// converts the stored value into a new Python object; the constructor takes every field, in field
// order, by position or keyword. A record class is declared by specialising RecordTraits:
//
//   template <> struct wv::py::RecordTraits<LedInfo> { static const RecordSpec<LedInfo>& spec(); };
//   const RecordSpec<LedInfo>& RecordTraits<LedInfo>::spec() {
//       static const FieldDef<LedInfo> fields[] = {field<&LedInfo::color>("color"), ...};
//       static const MethodDef methods[] = {method<&LedInfo::description>("description")};
//       static const RecordSpec<LedInfo> s{{"LedInfo", "(color, mode)", ""}, "wv_zelto_sdk.zelto", fields, methods};
//       return s;
//   }
#include <concepts>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/ref.hpp"
#include "python/py/types.hpp"
#include "utils/enum_table.hpp"

namespace wv::py {

// The Python type of a conversion kind as a type stub writes it: `py_type()` for what Python reads,
// `py_arg_type()` for what a call or constructor accepts where that is wider (any sequence).
using TypeText = std::string (*)();

template <class C>
std::string py_arg_type() {
    if constexpr (requires { C::py_arg_type(); }) return C::py_arg_type();
    else return C::py_type();
}

template <class R>
struct FieldDef {
    const char* name;
    PyObject* (*get)(const R&);          // a new Python object for the stored value
    bool (*set)(R&, PyObject*);           // constructor argument; false with a Python error set
    const char* doc;                      // attribute docstring, nullptr for none
    TypeText type;                        // the attribute's Python type
    TypeText arg_type;                    // the constructor argument's Python type
};

struct MethodDef {
    const char* name;
    GuardedCFunc fn;  // METH_NOARGS
    TypeText result_type;
};

template <class R>
struct RecordSpec {
    ClassDoc doc;        // a class has a constructor exactly when its row has a text signature
    const char* module;  // qualified module name of the class
    std::span<const FieldDef<R>> fields;
    std::span<const MethodDef> methods;
};

template <class R>
struct RecordTraits;  // specialised per record: static const RecordSpec<R>& spec();

// Declares the record class of R, whose tables one .cpp of the Python face defines. At global scope.
#define WV_DECLARE_RECORD(R)                  \
    template <>                               \
    struct wv::py::RecordTraits<R> {          \
        static const RecordSpec<R>& spec();   \
    };

template <class R>
concept Record = requires { RecordTraits<R>::spec(); };

// ---- the class and its instances ----------------------------------------------------------

template <class R>
struct RecordObject {
    PyObject_HEAD
    R value;
};

template <class R>
const R& record_value(PyObject* self) {
    return reinterpret_cast<RecordObject<R>*>(self)->value;
}

// Builds the class of R once (on first use, registered or not) and keeps it for the process.
template <Record R>
PyTypeObject* record_type();

// A new instance of R's class holding `value`.
template <Record R>
PyObject* record_to_py(R value) {
    PyTypeObject* t = record_type<R>();
    if (t == nullptr) return nullptr;
    PyObject* o = alloc_instance(t);
    if (o == nullptr) return nullptr;
    new (&reinterpret_cast<RecordObject<R>*>(o)->value) R(std::move(value));
    return o;
}

// Argument of kind `<RecordClass> instance`: a copy of the instance's fields.
template <Record R>
std::optional<R> extract_record(PyObject* o) {
    PyTypeObject* t = record_type<R>();
    if (t == nullptr) return std::nullopt;
    if (!check_instance(o, reinterpret_cast<PyObject*>(t), RecordTraits<R>::spec().doc.name)) return std::nullopt;
    return record_value<R>(o);
}

// ---- conversion kinds -----------------------------------------------------------------------
// Conv<T>::to(const T&) gives a new Python object; Conv<T>::from(PyObject*) converts a
// constructor argument (nullopt with a Python error set). A kind without `from` serves only
// classes without a constructor.

template <class T>
struct Conv;

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Conv<T> {
    static std::string py_type() { return "int"; }
    static PyObject* to(T v) { return to_py(v); }
    static std::optional<T> from(PyObject* o) { return extract_int<T>(o); }
};

template <>
struct Conv<bool> {
    static std::string py_type() { return "bool"; }
    static PyObject* to(bool v) { return to_py(v); }
};

template <>
struct Conv<std::string> {
    static std::string py_type() { return "str"; }
    static PyObject* to(const std::string& v) { return to_py(v); }
    static std::optional<std::string> from(PyObject* o) { return extract_str(o); }
};

template <>
struct Conv<float> {
    static std::string py_type() { return "float"; }
    static PyObject* to(float v) { return to_py_float(static_cast<double>(v)); }
};

template <wv::TableEnum E>
struct Conv<E> {
    static std::string py_type() { return wv::enum_desc<E>().name; }
    static PyObject* to(E v) { return enum_to_py(v); }
    static std::optional<E> from(PyObject* o) { return extract_enum<E>(o); }
};

template <Record R>
struct Conv<R> {
    static std::string py_type() { return RecordTraits<R>::spec().doc.name; }
    static PyObject* to(const R& v) { return record_to_py<R>(v); }
    static std::optional<R> from(PyObject* o) { return extract_record<R>(o); }
};

// A list field: a new list on read; any sequence but str on construction.
template <class T>
struct Conv<std::vector<T>> {
    static std::string py_type() { return "list[" + Conv<T>::py_type() + "]"; }
    static std::string py_arg_type() { return "Sequence[" + py::py_arg_type<Conv<T>>() + "]"; }
    static PyObject* to(const std::vector<T>& v) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < v.size(); ++i) {
            PyObject* item = Conv<T>::to(v[i]);
            if (item == nullptr) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
        }
        return list.release();
    }
    static std::optional<std::vector<T>> from(PyObject* o)
        requires requires(PyObject* x) { Conv<T>::from(x); }
    {
        return extract_list<T>(o, [](PyObject* x) { return Conv<T>::from(x); });
    }
};

// Byte values read back as a `bytes` object; constructed like a list of 0..255.
struct BytesConv {
    static std::string py_type() { return "bytes"; }
    static std::string py_arg_type() { return "Sequence[int]"; }
    static PyObject* to(const std::vector<uint8_t>& v) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
    }
    static std::optional<std::vector<uint8_t>> from(PyObject* o) { return Conv<std::vector<uint8_t>>::from(o); }
};

// ---- table entries ----------------------------------------------------------------------------

template <class>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using record = R;
};
template <auto M>
using record_of = typename member_of<decltype(M)>::record;

template <auto M, class C>
PyObject* get_member(const record_of<M>& r) {
    return C::to(r.*M);
}
template <auto M, class C>
bool set_member(record_of<M>& r, PyObject* o) {
    auto v = C::from(o);
    if (!v) return false;
    r.*M = std::move(*v);
    return true;
}

// A field over data member M, converted by kind C (by default the kind of the member's type).
template <auto M, class C = Conv<std::remove_cvref_t<decltype(std::declval<record_of<M>&>().*M)>>>
constexpr FieldDef<record_of<M>> field(const char* name, const char* doc = nullptr) {
    FieldDef<record_of<M>> f{name, &get_member<M, C>, nullptr, doc, &C::py_type, &py_arg_type<C>};
    if constexpr (requires(PyObject* o) { C::from(o); }) f.set = &set_member<M, C>;
    return f;
}

// A method without arguments: F is a const member function or a data member of the record;
// its result is converted by the kind of its type.
template <auto F>
PyObject* call_method(PyObject* self, PyObject*) {
    using R = record_of<F>;
    using Out = std::remove_cvref_t<std::invoke_result_t<decltype(F), const R&>>;
    return Conv<Out>::to(std::invoke(F, record_value<R>(self)));
}
template <auto F>
std::string method_result_type() {
    using R = record_of<F>;
    return Conv<std::remove_cvref_t<std::invoke_result_t<decltype(F), const R&>>>::py_type();
}
template <auto F>
constexpr MethodDef method(const char* name) {
    return MethodDef{name, as_cfunc<&call_method<F>>(), &method_result_type<F>};
}

// ---- class building (the non-template parts live in record_class.cpp) -------------------------

namespace detail {

// Matches the constructor arguments to the fields (all required); false with a Python error set.
bool parse_record_args(const ClassDoc& doc, std::span<const char* const> params, PyObject* args, PyObject* kwargs,
                       PyObject** out);

// The type description (`TypeSpec`) of the class over the tables, which must outlive it (their
// terminators are added).
TypeSpec record_type_spec(const ClassDoc& doc, const char* module, int basicsize, GuardedSlot tp_new,
                          GuardedSlot tp_dealloc, std::vector<PyGetSetDef>& getset, std::vector<PyMethodDef>& methods);

template <class R>
PyObject* record_get(PyObject* self, void* closure) {
    return static_cast<const FieldDef<R>*>(closure)->get(record_value<R>(self));
}

template <class R>
void record_dealloc(PyObject* self) {
    reinterpret_cast<RecordObject<R>*>(self)->value.~R();
    heap_dealloc(self);
}

template <class R>
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const RecordSpec<R>& spec = RecordTraits<R>::spec();
    static const std::vector<const char*> params = [&] {
        std::vector<const char*> p;
        for (const auto& f : spec.fields) p.push_back(f.name);
        return p;
    }();
    std::vector<PyObject*> given(params.size(), nullptr);
    if (!parse_record_args(spec.doc, params, args, kwargs, given.data())) return nullptr;
    R rec{};
    for (size_t i = 0; i < spec.fields.size(); ++i) {
        const FieldDef<R>& f = spec.fields[i];
        if (f.set == nullptr) {
            PyErr_Format(PyExc_SystemError, "field '%s' cannot be constructed", f.name);
            return nullptr;
        }
        if (!f.set(rec, given[i])) {
            prefix_argument_error(f.name);
            return nullptr;
        }
    }
    PyObject* o = alloc_instance(type);
    if (o == nullptr) return nullptr;
    new (&reinterpret_cast<RecordObject<R>*>(o)->value) R(std::move(rec));
    return o;
}

template <Record R>
TypeSpec record_spec() {
    const RecordSpec<R>& spec = RecordTraits<R>::spec();
    static std::vector<PyGetSetDef> getset;
    static std::vector<PyMethodDef> methods;
    getset.clear();
    methods.clear();
    for (const auto& f : spec.fields)
        getset.push_back(PyGetSetDef{f.name, guarded<&record_get<R>>, nullptr, f.doc, const_cast<FieldDef<R>*>(&f)});
    for (const auto& m : spec.methods) methods.push_back(PyMethodDef{m.name, m.fn, METH_NOARGS, nullptr});
    GuardedSlot tp_new =
        spec.doc.text_signature != nullptr ? as_slot<&record_new<R>>() : as_slot<&no_constructor_new>();
    return record_type_spec(spec.doc, spec.module, static_cast<int>(sizeof(RecordObject<R>)), tp_new,
                            as_slot<&record_dealloc<R>>(), getset, methods);
}

}  // namespace detail

template <Record R>
PyTypeObject* record_type() {
    // One class per record for the process.
    return lazy_type<&detail::record_spec<R>>();
}

// A new list of new record instances, in order (result kind `list of <RecordClass>`).
template <Record R>
PyObject* record_list_to_py(const std::vector<R>& v) {
    return Conv<std::vector<R>>::to(v);
}

}  // namespace wv::py
