"""scripts/check_alloc.py, which the test command runs on the tree: it fails on a place outside
the runtime's out-of-memory unit and the entry boundary that handles a failed allocation itself
(a std::bad_alloc catch, or a catch-all turned into MemoryError) unless ALLOWED names its file
with that many places, and passes the tree as it is."""
import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_alloc.py")
_spec = importlib.util.spec_from_file_location("check_alloc", CHECK)
check_alloc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_alloc)

# Catches that are no such place, and text that only looks like one.
QUIET = r'''
// catch (const std::bad_alloc&) in a comment
const char* s = "catch (const std::bad_alloc&) { PyErr_NoMemory(); }";
void f() {
    try { g(); } catch (...) { cleanup(); throw; }
    try { g(); } catch (const std::exception& e) { PyErr_SetString(PyExc_RuntimeError, e.what()); }
    wv::runtime::unless_allocation_fails([] { g(); }, [] {});
}
'''
HOME = "void h() { try { g(); } catch (const std::bad_alloc&) {} }\n"


def run(tmp_path, files, allowed):
    for rel, text in files.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return check_alloc.check(str(tmp_path), allowed)


def test_the_tree_passes_and_names_every_place_with_why():
    r = subprocess.run([sys.executable, CHECK, ROOT], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout
    places = r.stdout.splitlines()[:-1]
    assert len(places) == sum(n for n, _ in check_alloc.ALLOWED.values())
    assert all(" -- " in line for line in places), places


def test_the_home_the_boundary_and_code_that_only_looks_like_a_place_pass(tmp_path):
    lines, problems = run(tmp_path, {"runtime/out_of_memory.hpp": HOME, "python/py/types.hpp": HOME,
                                     "zelto/a.cpp": QUIET}, {})
    assert problems == []
    assert lines == ["0 places in 0 files handle a failed allocation outside the home; 3 files speak of one"]


@pytest.mark.parametrize(
    "code, what",
    [
        ("void f() {\n  try { g(); } catch (const std::bad_alloc&) { h(); }\n}\n", "std::bad_alloc catch"),
        ("void f() {\n  try { g(); } catch (std::bad_alloc& e) { h(); }\n}\n", "std::bad_alloc catch"),
        ("PyObject* f() {\n  try { return g(); } catch (...) {\n    if (x) { y(); }\n    return PyErr_NoMemory();\n  }\n}\n",
         "catch-all into MemoryError"),
        ("void f() {\n  try { g(); } catch (const std::exception&) { PyErr_SetNone(PyExc_MemoryError); }\n}\n",
         "catch-all into MemoryError"),
    ],
)
def test_a_new_place_fails_until_allowed_with_why(tmp_path, code, what):
    lines, problems = run(tmp_path, {"modbus/new.cpp": code}, {})
    assert lines[0] == f"src/modbus/new.cpp:2: {what}"
    assert problems == ["src/modbus/new.cpp handles a failed allocation outside src/runtime/out_of_memory.hpp "
                        "(1 places): use the home's helpers, or name the file in scripts/check_alloc.py's "
                        "ALLOWED with why it must"]
    lines, problems = run(tmp_path, {}, {"modbus/new.cpp": (1, "because")})
    assert problems == []
    assert lines[0] == f"src/modbus/new.cpp:2: {what} -- because"


def test_an_allowed_file_with_another_number_of_places_fails(tmp_path):
    code = "void f() {\n  try { g(); } catch (const std::bad_alloc&) {}\n  try { g(); } catch (const std::bad_alloc&) {}\n}\n"
    _, problems = run(tmp_path, {"modbus/a.cpp": code, "proto/b.cpp": QUIET},
                      {"modbus/a.cpp": (1, "one"), "proto/b.cpp": (1, "gone")})
    assert problems == ["src/modbus/a.cpp has 2 places that handle a failed allocation, ALLOWED names 1",
                        "src/proto/b.cpp is named in ALLOWED but handles no failed allocation"]
