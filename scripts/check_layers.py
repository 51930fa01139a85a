#!/usr/bin/env python3
"""Fails when a folder of src/ includes a header of another folder that its CMake target does not
name as a dependency, when the declared dependencies form a cycle, or when code outside the exit
gate (src/python/py/exit_gate.cpp) takes the interpreter lock itself: a thread that waits for it
while the interpreter finalises is ended by CPython, and unwinding the module's frames aborts.
Three rules hold whatever CMakeLists.txt declares: one file, src/runtime/loop_exec.cpp, reaches
into Asio's detail namespace (its headers or its names); src/algo depends on no layer but
src/utils; and the scheduler of a loop's tasks is the runtime's alone: no code under src/python/
hands steps over, drives a `Runner` or keeps a deadline (a timer) of its own.

The declarations are the `wv_layer(NAME DEPENDS ...)` calls of CMakeLists.txt.

    python3 scripts/check_layers.py [ROOT]
"""
import os
import re
import sys

LAYER = re.compile(r"^\s*wv_layer\(\s*([\w/]+)((?:\s+[\w/]+)*)\s*\)", re.M)
# Quoted or in angle brackets: src/ is on the include path, so <zelto/config.hpp> reaches it too.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([\w./]+)"|<([\w./]+)>)', re.M)
# Asio's detail namespace changes from release to release: one file reaches into it, where the
# range of releases it was checked against is asserted.
ASIO_DETAIL = "asio/detail/"
ASIO_DETAIL_NAME = re.compile(r"\basio::detail::")
ASIO_DETAIL_HOME = "runtime/loop_exec.cpp"
# Pure arithmetic at the bottom of the layers: the layers it may depend on.
BOTTOM = {"algo": {"utils"}}


def declared(cmake_text):
    layers = {}
    for name, rest in LAYER.findall(cmake_text):
        words = rest.split()
        deps = words[words.index("DEPENDS") + 1:] if "DEPENDS" in words else []
        layers[name] = set(deps)
    return layers


def owner(layers, path):
    """The deepest layer folder holding `path` (relative to src/), or None."""
    best = None
    for folder in layers:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def sources(src):
    """(path relative to src/, text) of every C++ source and header under src/."""
    for dirpath, _, files in os.walk(src):
        for f in sorted(files):
            if f.endswith((".hpp", ".cpp", ".h")):
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8") as fh:
                    yield os.path.relpath(path, src), fh.read()

def includes(src, layers):
    """{(layer, included layer): [file, ...]} for every include of another layer's header, and
    {file: [header or name, ...]} for every reach into Asio's detail namespace outside its home."""
    found = {}
    detail = {}
    for rel, text in sources(src):
        layer = owner(layers, rel)
        for quoted, angled in INCLUDE.findall(text):
            header = quoted or angled
            other = owner(layers, header)
            if layer and other and other != layer:
                found.setdefault((layer, other), []).append(rel)
            if rel != ASIO_DETAIL_HOME and header.startswith(ASIO_DETAIL):
                detail.setdefault(rel, []).append(header)
        if rel != ASIO_DETAIL_HOME and ASIO_DETAIL_NAME.search(COMMENT.sub("", text)):
            detail.setdefault(rel, []).append("asio::detail::")
    return found, detail


# Calls that wait for the interpreter lock; only the exit gate makes them.
TAKES_LOCK = re.compile(r"\b(PyEval_RestoreThread|PyEval_AcquireThread|PyGILState_Ensure|Py_BLOCK_THREADS|"
                        r"Py_END_ALLOW_THREADS)\b")
EXIT_GATE = "python/py/exit_gate.cpp"
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def lock_takers(src):
    """[(file, name)] for every call that takes the interpreter lock outside the exit gate."""
    found = []
    for rel, text in sources(src):
        if rel == EXIT_GATE:
            continue
        code = COMMENT.sub("", text)
        found.extend((rel, name) for name in sorted(set(TAKES_LOCK.findall(code))))
    return sorted(found)


# The scheduler of a loop's tasks (its hand-over, its runners, its deadlines) lives in the runtime;
# the Python face only implements the selector it is given.
SCHEDULER_FACE = "python/"
SCHEDULER_NAMES = re.compile(r"\b(hand_over|handed_over\w*|kHandOverAfter|Runner|current_runner|run_steps|"
                             r"steady_timer|system_timer|high_resolution_timer|deadline_timer|expires_at|"
                             r"expires_after)\b")


def scheduler_in_face(src):
    """[(file, name)] for every piece of the loop's scheduler written under src/python/."""
    found = []
    for rel, text in sources(src):
        if not rel.startswith(SCHEDULER_FACE):
            continue
        code = COMMENT.sub("", text)
        found.extend((rel, name) for name in sorted(set(SCHEDULER_NAMES.findall(code))))
    return sorted(found)


def cycle(layers):
    """One dependency cycle as a list of names, or None."""
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dep in sorted(layers.get(name, ())):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep] if dep in path else [name, dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in sorted(layers):
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


def check(root):
    src = os.path.join(root, "src")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as fh:
        layers = declared(fh.read())
    problems = []
    for folder in sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))):
        if folder not in layers:
            problems.append(f"src/{folder} has no wv_layer() in CMakeLists.txt")
    found, detail = includes(src, layers)
    for (layer, target), files in sorted(found.items()):
        if target not in layers[layer]:
            problems.append(f"src/{layer} includes src/{target} without depending on it: {', '.join(files)}")
    for rel, headers in sorted(detail.items()):
        problems.append(f"src/{rel} reaches into Asio's detail namespace ({', '.join(headers)}): "
                        f"only src/{ASIO_DETAIL_HOME} does")
    for name, allowed in sorted(BOTTOM.items()):
        for dep in sorted(layers.get(name, set()) - allowed):
            problems.append(f"wv_layer({name}) depends on {dep}: {name} may depend on {', '.join(sorted(allowed))} only")
    for name, deps in sorted(layers.items()):
        for dep in sorted(deps - set(layers)):
            problems.append(f"wv_layer({name}) depends on {dep}, which is no layer")
    loop = cycle(layers)
    if loop:
        problems.append("the layers depend on each other in a cycle: " + " -> ".join(loop))
    for rel, name in lock_takers(src):
        problems.append(f"src/{rel} takes the interpreter lock outside the exit gate: {name}")
    for rel, name in scheduler_in_face(src):
        problems.append(f"src/{rel} schedules a loop's tasks itself ({name}): the scheduler is src/runtime's")
    return layers, problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    layers, problems = check(root)
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(layers)} layers, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
