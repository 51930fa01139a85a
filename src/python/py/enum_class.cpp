/*
 * Builds a Python class for each enumeration table (EnumDesc) once, with one instance per member
 * set as a class attribute, and keeps two maps between types and tables so the slots can find an
 * instance's table. Instances store only their value; repr, str, int conversion, comparison and
 * the optional int_value getter read it, while the table supplies names and bit width. enum_class
 * must have run for a table before find_enum_class or enum_arg_value can map it, and a
 * successfully registered type stays in both maps for the life of the process.
 */
#include "python/py/enum_class.hpp"

#include <map>
#include <string>

#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/errors.hpp"
#include "python/py/ref.hpp"

namespace wv::py {
namespace {

struct EnumObject {
    // The value is 8 or 16 bits wide, per the table's width_bits.
    PyObject_HEAD
    uint16_t value;
};

// Per class: its table, kept beside the type so the slots can find it.
std::map<PyTypeObject*, const wv::EnumDesc*>& desc_by_type() {
    // Function-local statics built on first use and never freed.
    static std::map<PyTypeObject*, const wv::EnumDesc*> m;
    return m;
}
std::map<const wv::EnumDesc*, PyTypeObject*>& type_by_desc() {
    static std::map<const wv::EnumDesc*, PyTypeObject*> m;
    return m;
}

const wv::EnumDesc* desc_of(PyObject* self) {
    // Subclass instances look up through the type's bases.
    for (PyTypeObject* t = Py_TYPE(self); t != nullptr;
         t = reinterpret_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base))) {
        auto it = desc_by_type().find(t);
        if (it != desc_by_type().end()) return it->second;
        if (t == &PyBaseObject_Type) break;
    }
    return nullptr;
}

uint16_t value_of(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->value; }

PyObject* enum_repr(PyObject* self) {
    const wv::EnumDesc* d = desc_of(self);
    const wv::EnumMember* m = d ? d->find(value_of(self)) : nullptr;
    // An unknown table or a value with no member renders "?", e.g. "Name.?".
    std::string text = std::string(d ? d->name : "?") + "." + (m ? m->name : "?");
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* enum_int(PyObject* self) { return PyLong_FromUnsignedLong(value_of(self)); }
PyObject* enum_int_value(PyObject* self, void*) { return PyLong_FromUnsignedLong(value_of(self)); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    PyTypeObject* own = Py_TYPE(self);
    const wv::EnumDesc* d = desc_of(self);
    // Ordering operators return NotImplemented, so only == and != compare by value.
    auto compare = [op](uint32_t a, uint32_t b) -> PyObject* {
        if (op == Py_EQ) return PyBool_FromLong(a == b);
        if (op == Py_NE) return PyBool_FromLong(a != b);
        Py_RETURN_NOTIMPLEMENTED;
    };
    // Another instance of this type or a subclass compares by stored value.
    if (PyObject_TypeCheck(other, own)) return compare(value_of(self), value_of(other));
    // An int within the enumeration's width compares by value; anything else does not compare.
    Ref idx = Ref::steal(PyNumber_Index(other));
    if (idx) {
        long long v = PyLong_AsLongLong(idx.get());
        // 16-bit tables accept 0..65535, others 0..255; 300 against an 8-bit enum does not
        // compare, so == falls back to identity and gives False.
        long long max = (d && d->width_bits == 16) ? 0xFFFF : 0xFF;
        if (!(v == -1 && PyErr_Occurred()) && v >= 0 && v <= max) return compare(value_of(self), static_cast<uint32_t>(v));
    }
    // Clears the error of a failed PyNumber_Index or long conversion; with no error pending it
    // does nothing.
    PyErr_Clear();
    Py_RETURN_NOTIMPLEMENTED;
}

constexpr const char* kValueParam[] = {"value"};

PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const wv::EnumDesc* d = nullptr;
    // The same base walk as desc_of, but from the class being constructed.
    for (PyTypeObject* t = type; t != nullptr; t = reinterpret_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base))) {
        auto it = desc_by_type().find(t);
        if (it != desc_by_type().end()) {
            d = it->second;
            break;
        }
        if (t == &PyBaseObject_Type) break;
    }
    if (d == nullptr) return raise_type_error("not an enumeration class");
    // The enum's own name serves as the class in error texts, e.g. "Name.__new__() missing 1
    // required positional argument: 'value'".
    Signature sig{d->name, "__new__", kValueParam, 1};
    PyObject* value = nullptr;
    if (!parse_tuple(sig, args, kwargs, &value)) return nullptr;
    auto v = extract_int<int32_t>(value);
    if (!v) {
        prefix_argument_error("value");
        return nullptr;
    }
    // The value is masked to the table's width before the lookup: for an 8-bit table 257 becomes 1
    // and -1 becomes 0xFFFFFFFF & 0xFF = 255.
    uint32_t masked = static_cast<uint32_t>(*v) & (d->width_bits == 16 ? 0xFFFFu : 0xFFu);
    // A masked value with no member makes no instance.
    if (d->find(masked) == nullptr) return raise_fatal(std::string("Invalid value for enum ") + d->name);
    return enum_instance(type, static_cast<uint16_t>(masked));
}

PyGetSetDef kGetSet[] = {
    {"int_value", guarded<enum_int_value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* enum_instance(PyTypeObject* type, uint16_t value) {
    // Each call allocates a new object, so two equal values are usually distinct objects and
    // equality goes through enum_richcompare.
    PyObject* o = alloc_instance(type);
    if (o == nullptr) return nullptr;
    reinterpret_cast<EnumObject*>(o)->value = value;
    return o;
}

PyTypeObject* find_enum_class(const wv::EnumDesc* desc) {
    auto it = type_by_desc().find(desc);
    return it == type_by_desc().end() ? nullptr : it->second;
}

PyTypeObject* enum_class(const EnumClassSpec& spec) {
    // A table already built returns its existing class, so repeated calls share one type.
    if (PyTypeObject* t = find_enum_class(spec.desc)) return t;
    TypeSpec ts{
        ClassDoc{spec.desc->name, spec.has_constructor ? "(value)" : nullptr, ""},
        spec.module,
        static_cast<int>(sizeof(EnumObject)),
        Py_TPFLAGS_DEFAULT,
        {
            {Py_tp_new, spec.has_constructor ? as_slot<enum_new>() : as_slot<no_constructor_new>()},
            {Py_tp_dealloc, as_slot<heap_dealloc>()},
            {Py_tp_repr, as_slot<enum_repr>()},
            {Py_tp_str, as_slot<enum_repr>()},
            {Py_tp_richcompare, as_slot<enum_richcompare>()},
            {Py_tp_hash, as_slot<PyObject_HashNotImplemented>()},
            {Py_nb_int, as_slot<enum_int>()},
        },
    };
    if (spec.has_int_value) ts.slots.push_back({Py_tp_getset, kGetSet});
    PyTypeObject* type = build_type(ts);
    if (type == nullptr) return nullptr;
    // Both maps are filled before members are attached, so a failed member attribute must erase
    // both entries and drop the class's reference.
    desc_by_type()[type] = spec.desc;
    type_by_desc()[spec.desc] = type;
    for (const auto& m : spec.desc->members) {
        Ref inst = Ref::steal(enum_instance(type, m.value));
        if (!inst || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), m.name, inst.get()) < 0) {
            type_by_desc().erase(spec.desc);
            desc_by_type().erase(type);
            Py_DECREF(reinterpret_cast<PyObject*>(type));
            return nullptr;
        }
    }
    return type;  // owned by the registry for the life of the process
}

std::optional<uint16_t> enum_arg_value(PyObject* o, PyTypeObject* type) {
    const wv::EnumDesc* d = nullptr;
    auto it = desc_by_type().find(type);
    if (it != desc_by_type().end()) d = it->second;
    // The table is looked up on the exact type only for the name in the error text, with "enum" as
    // fallback; check_instance accepts subclass instances.
    if (!check_instance(o, reinterpret_cast<PyObject*>(type), d ? d->name : "enum")) return std::nullopt;
    return value_of(o);
}

}  // namespace wv::py
