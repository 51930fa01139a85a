"""scripts/check_alloc.py, which the test command runs on the tree: it fails on a place outside
the runtime's out-of-memory unit and the entry boundary that handles a failed allocation itself
(a std::bad_alloc catch, a catch-all that a std::bad_alloc reaches and that does not throw it on,
or an out-of-memory value made outside such a catch) unless ALLOWED names its file with that many
places, and passes the tree as it is."""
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

# Catches that are no such place, and text that only looks like one: a failure thrown on or kept
# as it is, a catch-all after a clause that took the bad_alloc, a clause no bad_alloc reaches, an
# out-of-memory value only read, a maker's own definition, and the home's helper.
QUIET = r'''
// catch (const std::bad_alloc&) in a comment
const char* s = "catch (const std::bad_alloc&) { PyErr_NoMemory(); }";
Result out_of_memory() { Result r; r.code = Error::Code::OutOfMemory; return r; }
void f() {
    try { g(); } catch (...) { cleanup(); throw; }
    try { g(); } catch (const std::exception&) { e = std::current_exception(); }
    try { g(); } catch (const std::system_error& e) { log(e.what()); }
    try { g(); } catch (const std::system_error& e) { log(e.what()); } catch (...) { throw; }
    wv::runtime::unless_allocation_fails([] { g(); }, [] { return PyErr_NoMemory(); });
    if (ec == std::errc::not_enough_memory) g();
    if (err.code != wv::Error::Code::OutOfMemory) g();
    switch (code) { case Error::Code::OutOfMemory: g(); }
    log(wv::runtime::no_memory().message());
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) g();
}
'''
HOME = "void h() { try { g(); } catch (const std::bad_alloc&) {} }\nvoid k() { done(no_memory()); }\n"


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
    lines, problems = run(tmp_path, {"runtime/out_of_memory.hpp": HOME, "runtime/out_of_memory.cpp": HOME,
                                     "python/py/types.hpp": HOME, "python/py/types.cpp": HOME,
                                     "zelto/a.cpp": QUIET}, {})
    assert problems == []
    assert lines == ["0 places in 0 files handle a failed allocation outside the home; 5 files speak of one"]


@pytest.mark.parametrize(
    "code, what",
    [
        ("void f() {\n  try { g(); } catch (const std::bad_alloc&) { h(); }\n}\n", "std::bad_alloc catch"),
        ("void f() {\n  try { g(); } catch (std::bad_alloc& e) { h(); }\n}\n", "std::bad_alloc catch"),
        ("void f() {\n  try { g(); } catch (const std::bad_alloc&) { free_slot(); throw; }\n}\n",
         "std::bad_alloc catch, thrown on"),
        ("PyObject* f() {\n  try { return g(); } catch (...) {\n    if (x) { y(); }\n    return PyErr_NoMemory();\n  }\n}\n",
         "catch-all into MemoryError"),
        ("void f() {\n  try { g(); } catch (const std::exception&) { PyErr_SetNone(PyExc_MemoryError); }\n}\n",
         "catch-all into MemoryError"),
        # A failure turned into a value that carries it, inside Asio's initiation say.
        ("void f() {\n  try { g(); } catch (...) {\n    if (step.holds()) step.fail(wv::runtime::no_memory());\n  }\n}\n",
         "catch-all into an out-of-memory value"),
        ("void f() {\n  try { g(); } catch (...) { m = out_of_memory(); }\n}\n", "catch-all into an out-of-memory value"),
        # A failed allocation mapped to another outcome, or dropped.
        ("void f() {\n  try { g(); } catch (const std::exception& e) { PyErr_SetString(PyExc_RuntimeError, e.what()); }\n}\n",
         "catch-all"),
        ("void f() {\n  try { log(); } catch (const std::exception&) {\n  }\n}\n", "catch-all"),
        ("void f() {\n  try { g(); } catch (const std::system_error&) { h(); } catch (...) { m = Io; }\n}\n", "catch-all"),
        # Out-of-memory values made outside any catch.
        ("void f() {\n  done->complete(no_room ? no_memory() : std::error_code(asio::error::operation_aborted));\n}\n",
         "out-of-memory value"),
        ("Result f() {\n  m.error = ReplyError{Kind::Io, \"out of memory\", Error::Code::OutOfMemory};\n  return m;\n}\n",
         "out-of-memory value"),
        ("void f() {\n  retry([&] { result = out_of_memory(); post(); });\n}\n", "out-of-memory value"),
        ("void f() {\n  ec = std::make_error_code(std::errc::not_enough_memory);\n}\n", "out-of-memory value"),
        ("void f() {\n  if (!PyErr_Occurred()) PyErr_NoMemory();\n}\n", "out-of-memory value"),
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


# A try's clauses read as a chain, and catches nested in a handler as catches of their own: a
# catch-all behind a clause that took the bad_alloc is no place, one nested in its handler is.
@pytest.mark.parametrize(
    "code, found",
    [
        ("""void run() {
  try { m = exchange(); } catch (const std::bad_alloc&) {
    m = out_of_memory();
  } catch (const std::exception& e) {
    try { m = io_error(e.what()); } catch (...) {
      m = out_of_memory();
    }
  } catch (...) { m = io_error("failed"); }
}
""", [(2, "std::bad_alloc catch"), (5, "catch-all into an out-of-memory value")]),
        ("""void run() {
  try { f(); } catch (const std::exception& e) {
    try { log(e.what()); } catch (const std::exception&) {
    }
  }
}
""", [(2, "catch-all"), (3, "catch-all")]),
        ("""void ended(std::exception_ptr e) {
  try { std::rethrow_exception(e); } catch (const std::system_error& se) {
    log(se.what());
  } catch (const std::exception& ex) {
    log(ex.what());
  } catch (...) {
  }
}
""", [(4, "catch-all")]),
    ],
)
def test_clauses_of_one_try_and_catches_within_a_handler(code, found):
    assert check_alloc.places(check_alloc.code_of(code)) == found
