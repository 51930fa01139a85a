"""scripts/check_layers.py, which the test command runs on the tree: it fails on an include of a
folder that the including folder's CMake target does not name, on a folder without a target, on
a cycle of declared dependencies, on a call that takes the interpreter lock outside the exit
gate, on an Asio detail header in the Python face, on algo depending on anything but utils, and on
a piece of a loop's scheduler (a hand-over, a runner, a deadline's timer) in the Python face."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

CMAKE = """
wv_layer(utils)
wv_layer(runtime DEPENDS utils)
wv_layer(zelto/api DEPENDS runtime zelto)
wv_layer(zelto DEPENDS utils)
"""
FILES = {
    "utils/log.hpp": "#pragma once\n",
    "runtime/runtime.cpp": '#include "runtime/runtime.hpp"\n#include "utils/log.hpp"\n',
    "runtime/runtime.hpp": "#pragma once\n#include <vector>\n",
    "zelto/config.cpp": '#include "zelto/config.hpp"\n#include "utils/log.hpp"\n',
    "zelto/config.hpp": "#pragma once\n",
    "zelto/api/ops.cpp": '#include "zelto/config.hpp"\n#include "runtime/runtime.hpp"\n',
}


# The Python face, with a folder of its own below it.
PYTHON = """
wv_layer(python/py DEPENDS runtime utils)
wv_layer(python DEPENDS python/py runtime)
"""


def tree(tmp_path, cmake=CMAKE, extra=None):
    (tmp_path / "CMakeLists.txt").write_text(cmake)
    for rel, text in {**FILES, **(extra or {})}.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, CHECK, str(tmp_path)], capture_output=True, text=True, timeout=60)


def test_declared_includes_pass(tmp_path):
    r = tree(tmp_path)
    assert r.returncode == 0, r.stdout
    assert r.stdout.strip() == "4 layers, every include declared"


@pytest.mark.parametrize(
    "cmake, extra, problem",
    [
        # zelto (the folder above zelto/api) uses runtime without naming it.
        (CMAKE, {"zelto/records.cpp": '#include "runtime/runtime.hpp"\n'},
         "src/zelto includes src/runtime without depending on it: zelto/records.cpp"),
        # A lower layer reaching up.
        (CMAKE, {"utils/log.cpp": '  #  include "zelto/api/ops.hpp"\n'},
         "src/utils includes src/zelto/api without depending on it: utils/log.cpp"),
        # The same, written with angle brackets (src/ is on the include path, so it compiles).
        (CMAKE, {"runtime/pool.cpp": "#include <vector>\n#include <zelto/config.hpp>\n"},
         "src/runtime includes src/zelto without depending on it: runtime/pool.cpp"),
        (CMAKE, {"algo/contact.cpp": "int x;\n"}, "src/algo has no wv_layer() in CMakeLists.txt"),
        (CMAKE.replace("wv_layer(utils)", "wv_layer(utils DEPENDS zelto)"), {},
         "the layers depend on each other in a cycle: utils -> zelto -> utils"),
        (CMAKE.replace("DEPENDS utils)", "DEPENDS utils serial)"), {},
         "wv_layer(runtime) depends on serial, which is no layer"),
        # Asio's detail namespace outside its one home: its headers in the Python face (in its own
        # folder and in one below it), in another file of the runtime, and its names used in code.
        (CMAKE + PYTHON, {"python/queue.hpp": "#include <asio/io_context.hpp>\n#include <asio/detail/call_stack.hpp>\n"},
         "src/python/queue.hpp reaches into Asio's detail namespace (asio/detail/call_stack.hpp): only src/runtime/loop_exec.cpp does"),
        (CMAKE + PYTHON, {"python/py/types.cpp": '#include "asio/detail/thread_context.hpp"\n'},
         "src/python/py/types.cpp reaches into Asio's detail namespace (asio/detail/thread_context.hpp): only src/runtime/loop_exec.cpp does"),
        (CMAKE, {"runtime/recycling.hpp": "#include <asio/detail/call_stack.hpp>\n"},
         "src/runtime/recycling.hpp reaches into Asio's detail namespace (asio/detail/call_stack.hpp): only src/runtime/loop_exec.cpp does"),
        (CMAKE, {"runtime/runtime.cpp": "#include <asio/co_spawn.hpp>\nusing E = asio::detail::awaitable_thread_entry_point;\n"},
         "src/runtime/runtime.cpp reaches into Asio's detail namespace (asio::detail::): only src/runtime/loop_exec.cpp does"),
        # algo reaching up, even when CMakeLists.txt declares it.
        (CMAKE + "wv_layer(algo DEPENDS utils zelto)\n", {"algo/contact.hpp": '#include "zelto/config.hpp"\n'},
         "wv_layer(algo) depends on zelto: algo may depend on utils only"),
    ],
)
def test_undeclared_include_fails(tmp_path, cmake, extra, problem):
    r = tree(tmp_path, cmake, extra)
    assert r.returncode == 1
    assert problem in r.stdout.splitlines(), r.stdout


GATE_CMAKE = CMAKE + "wv_layer(python/py DEPENDS utils)\nwv_layer(python DEPENDS python/py utils)\n"


@pytest.mark.parametrize(
    "extra, problem",
    [
        ({"python/parser.cpp": "void f(PyThreadState* t) {\n    PyEval_RestoreThread(t);\n}\n"},
         "src/python/parser.cpp takes the interpreter lock outside the exit gate: PyEval_RestoreThread"),
        ({"python/py/hook.hpp": "inline void g() { auto s = PyGILState_Ensure(); (void)s; }\n"},
         "src/python/py/hook.hpp takes the interpreter lock outside the exit gate: PyGILState_Ensure"),
        ({"python/wait.cpp": "void h() {\n    Py_BEGIN_ALLOW_THREADS\n    work();\n    Py_END_ALLOW_THREADS\n}\n"},
         "src/python/wait.cpp takes the interpreter lock outside the exit gate: Py_END_ALLOW_THREADS"),
        ({"python/wait.cpp": "void h() {\n    Py_UNBLOCK_THREADS\n    Py_BLOCK_THREADS\n}\n"},
         "src/python/wait.cpp takes the interpreter lock outside the exit gate: Py_BLOCK_THREADS"),
    ],
)
def test_interpreter_lock_taken_outside_the_exit_gate_fails(tmp_path, extra, problem):
    r = tree(tmp_path, GATE_CMAKE, extra)
    assert r.returncode == 1
    assert problem in r.stdout.splitlines(), r.stdout


def test_the_exit_gate_and_comments_may_name_the_lock_calls(tmp_path):
    r = tree(tmp_path, GATE_CMAKE, {
        "python/py/exit_gate.cpp": "void e() { PyGILState_Ensure(); Py_END_ALLOW_THREADS }\n",
        "python/parser.cpp": "// not PyEval_RestoreThread directly, but through the gate\n/* PyGILState_Ensure */\n",
    })
    assert r.returncode == 0, r.stdout


def test_asio_and_algo_rules_pass_where_kept(tmp_path):
    # Asio's public headers in the Python face, its detail namespace in its home (and named in a
    # comment elsewhere), and algo on utils.
    extra = {
        "python/queue.hpp": "#include <asio/io_context.hpp>\n#include \"runtime/runtime.hpp\"\n",
        "runtime/loop_exec.cpp": "#include <asio/detail/call_stack.hpp>\nusing C = asio::detail::thread_context;\n",
        "runtime/runtime.cpp": "// not asio::detail::awaitable_handler: see loop_exec.cpp\n",
        "algo/contact.hpp": '#include "utils/log.hpp"\n',
    }
    r = tree(tmp_path, CMAKE + PYTHON + "wv_layer(algo DEPENDS utils)\n", extra)
    assert r.returncode == 0, r.stdout
    assert r.stdout.strip() == "7 layers, every include declared"


@pytest.mark.parametrize(
    "extra, problem",
    [
        # The hand-over of a loop's steps, as the Python face once did it.
        ({"python/asyncio_selector.cpp": "void AsyncioSelector::hand_over() noexcept {\n    handed_over_ = true;\n}\n"},
         "src/python/asyncio_selector.cpp schedules a loop's tasks itself (hand_over): the scheduler is src/runtime's"),
        ({"python/asyncio_selector.hpp": "#pragma once\nbool handed_over_ = false;\n"},
         "src/python/asyncio_selector.hpp schedules a loop's tasks itself (handed_over_): the scheduler is src/runtime's"),
        ({"python/asyncio_selector.cpp": "constexpr auto kHandOverAfter = std::chrono::milliseconds(20);\n"},
         "src/python/asyncio_selector.cpp schedules a loop's tasks itself (kHandOverAfter): the scheduler is src/runtime's"),
        # Driving the runtime's runner, in the face and in a folder below it.
        ({"python/bridge.cpp": "void d() {\n    if (Runner* r = current_runner()) r->work.clear();\n}\n"},
         "src/python/bridge.cpp schedules a loop's tasks itself (Runner): the scheduler is src/runtime's"),
        ({"python/py/turn.cpp": "void t() { wv::runtime::Runner runner(nullptr, 0, nullptr); }\n"},
         "src/python/py/turn.cpp schedules a loop's tasks itself (Runner): the scheduler is src/runtime's"),
        # A deadline kept by a timer of its own.
        ({"python/asyncio_selector.cpp": "std::unique_ptr<asio::steady_timer> stale_timer_;\n"},
         "src/python/asyncio_selector.cpp schedules a loop's tasks itself (steady_timer): the scheduler is src/runtime's"),
        ({"python/asyncio_selector.cpp": "void w(T& t, P at) { t.expires_at(at); }\n"},
         "src/python/asyncio_selector.cpp schedules a loop's tasks itself (expires_at): the scheduler is src/runtime's"),
    ],
)
def test_scheduler_in_the_python_face_fails(tmp_path, extra, problem):
    r = tree(tmp_path, CMAKE + PYTHON, extra)
    assert r.returncode == 1
    assert problem in r.stdout.splitlines(), r.stdout


def test_the_scheduler_in_the_runtime_and_its_selector_in_the_face_pass(tmp_path):
    # The runtime holds the hand-over, the runners and the timers; the face implements the
    # selector, names them in comments, and keeps a deadline of its own that is no timer (the exit
    # gate's wait).
    extra = {
        "runtime/loop_scheduler.cpp": "void LoopScheduler::hand_over() noexcept { Runner r; asio::steady_timer t; }\n",
        "python/asyncio_selector.cpp": ("// the scheduler hands over after kHandOverAfter; no Runner here\n"
                                  "bool AsyncioSelector::watch(int fd) { return call_reader(true, fd); }\n"),
        "python/py/exit_gate.cpp": "void g() { auto deadline = now() + 2s; wv::runtime::shutdown(deadline); }\n",
    }
    r = tree(tmp_path, CMAKE + PYTHON, extra)
    assert r.returncode == 0, r.stdout
