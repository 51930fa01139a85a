"""scripts/check_boundary.py, which the test command runs on the tree: it fails on a function that
reaches CPython without the exception boundary (a method table entry, a type slot, a getter or
setter, a module definition's own functions, a module init), and passes the tree as it is."""
import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_boundary.py")
_spec = importlib.util.spec_from_file_location("check_boundary", CHECK)
check_boundary = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_boundary)

# A small module written as the binding layer writes one: every entry through the boundary, a
# slot handed on as a GuardedSlot, a method row filled from a GuardedCFunc field, strings and
# comments that look like rows.
GOOD = {
    "python/mod.cpp": r'''
// {Py_tp_call, raw_call} is how it is not done.
struct MethodDef { const char* name; GuardedCFunc fn; };
PyObject* f(PyObject*, PyObject*);
PyMethodDef kMethods[] = {
    {"f", py::as_cfunc<f>(), METH_NOARGS, "f()\n--\n\n{not, a, row}"},
    {"g", wv::py::as_cfunc<&g<1, 2>>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#define ROW(NAME) \
    PyMethodDef NAME##_def = {#NAME, py::as_cfunc<NAME>(), METH_O, nullptr};
PyGetSetDef kGetSet[] = {
    {"value", guarded<get_value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
TypeSpec spec(bool c) {
    return TypeSpec{{"C", nullptr, ""}, "m", 8, Py_TPFLAGS_DEFAULT,
                    {{Py_tp_new, c ? as_slot<make>() : as_slot<&py::no_constructor_new>()},
                     {Py_tp_dealloc, as_slot<heap_dealloc>()},
                     {Py_tp_methods, kMethods},
                     {Py_tp_getset, kGetSet}}};
}
TypeSpec forwarded(GuardedSlot call, const MethodDef& m) {
    std::vector<PyMethodDef> rows{PyMethodDef{m.name, m.fn, METH_NOARGS, nullptr}};
    return TypeSpec{{"D", nullptr, ""}, "m", 8, Py_TPFLAGS_DEFAULT, {{Py_tp_call, call}}};
}
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "m", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};
PyObject* make() { return PyModule_Create(&kDef); }
extern "C" PyObject* PyInit_m() {
    return wv::py::guarded<&make>();
}
''',
}


def run(tmp_path, files):
    """The check's problems with the tree of `files`."""
    for rel, text in files.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return check_boundary.check(str(tmp_path))


def test_the_tree_passes():
    r = subprocess.run([sys.executable, CHECK, ROOT], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout
    assert r.stdout.strip() == "every entry from Python passes the exception boundary"


def test_entries_through_the_boundary_pass(tmp_path):
    assert run(tmp_path, GOOD) == []


@pytest.mark.parametrize(
    "old, new, problem",
    [
        ('{"f", py::as_cfunc<f>(), METH_NOARGS', '{"f", reinterpret_cast<PyCFunction>(f), METH_NOARGS',
         "src/python/mod.cpp:6: method table entry reinterpret_cast<PyCFunction>(f) reaches Python without py::as_cfunc"),
        ("{#NAME, py::as_cfunc<NAME>(), METH_O", "{#NAME, (PyCFunction)NAME, METH_O",
         "src/python/mod.cpp:11: method table entry (PyCFunction)NAME reaches Python without py::as_cfunc"),
        ('{"value", guarded<get_value>, nullptr', '{"value", get_value, nullptr',
         "src/python/mod.cpp:13: getter get_value reaches Python without py::guarded"),
        ('{"value", guarded<get_value>, nullptr', '{"value", guarded<get_value>, set_value',
         "src/python/mod.cpp:13: setter set_value reaches Python without py::guarded"),
        ("{Py_tp_dealloc, as_slot<heap_dealloc>()}", "{Py_tp_dealloc, reinterpret_cast<void*>(heap_dealloc)}",
         "src/python/mod.cpp:19: type slot Py_tp_dealloc = reinterpret_cast<void*>(heap_dealloc) "
         "reaches Python without py::as_slot"),
        # One side of a choice unguarded.
        (": as_slot<&py::no_constructor_new>()", ": (void*)&py::no_constructor_new",
         "src/python/mod.cpp:18: type slot Py_tp_new = c ? as_slot<make>() : (void*)&py::no_constructor_new "
         "reaches Python without py::as_slot"),
        # A slot handed on as a plain pointer, not as what only as_slot makes.
        ("TypeSpec forwarded(GuardedSlot call,", "TypeSpec forwarded(void* call,",
         "src/python/mod.cpp:25: type slot Py_tp_call = call reaches Python without py::as_slot"),
        ('kMethods, nullptr, nullptr, nullptr, nullptr};', 'kMethods, kSlots, nullptr, nullptr, nullptr};',
         "src/python/mod.cpp:27: module definition's m_slots kSlots reaches Python without py::guarded"),
        ("return wv::py::guarded<&make>();", "return make();",
         "src/python/mod.cpp:29: module init does not return py::guarded<F>()"),
        ("PyObject* make() {", "void patch(PyMethodDef& d) { d.ml_meth = raw; }\nPyObject* make() {",
         "src/python/mod.cpp:28: ml_meth assigned: a table's function is written in its row, "
         "through py::as_cfunc or py::as_slot"),
    ],
)
def test_an_entry_without_the_boundary_fails(tmp_path, old, new, problem):
    assert old in GOOD["python/mod.cpp"]
    assert run(tmp_path, {**GOOD, "python/mod.cpp": GOOD["python/mod.cpp"].replace(old, new, 1)}) == [problem]


def test_a_method_field_of_a_plain_type_fails(tmp_path):
    # The method row filled from a field is accepted only while its file declares the field a
    # GuardedCFunc.
    files = {**GOOD, "python/mod.cpp": GOOD["python/mod.cpp"].replace("GuardedCFunc fn;", "PyCFunction fn;")}
    assert [line.split(": ", 1)[1] for line in run(tmp_path, files)] == [
        "method table entry m.fn reaches Python without py::as_cfunc"]
