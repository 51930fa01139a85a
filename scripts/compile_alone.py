#!/usr/bin/env python3
"""Compiles each source that a unity build batches, on its own, with the flags of its batch
(syntax and templates only, no object written): a source that compiles only beside its
batch-mates (a missing include, a name or using-directive of another file) fails here, where the
unity build hides it. The unity build is then a speed switch and nothing more.

Reads BUILD/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON): each
batch's entry names its unity file, whose #include lines name the sources it batches.

    python3 scripts/compile_alone.py BUILD [--under DIR ...] [-j N]

--under keeps the sources below these folders of the project (default: tests); -j runs that
many compilers at once (default: the number of cores). Exits 1 when any source fails, with the
compiler's messages for each.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

BATCHED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
UNITY_FILE = re.compile(r"[/\\]Unity[/\\]unity_\d+_cxx\.cxx$")
# Flags that write files (the object and its dependencies) and take the next argument.
WRITES_NEXT = {"-o", "-MF", "-MT", "-MQ"}
WRITES = {"-MD", "-MMD"}


def arguments(entry):
    return list(entry["arguments"]) if "arguments" in entry else shlex.split(entry["command"])


def alone(args, unity, source):
    """The batch's command for `source` on its own, checking syntax and templates only."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in WRITES_NEXT:
            skip = True
        elif a in WRITES or a == "-c":
            pass
        elif a == unity or os.path.abspath(a) == unity:
            pass
        else:
            out.append(a)
    return out + ["-fsyntax-only", source]


def jobs(build, roots):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    for entry in entries:
        unity = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not UNITY_FILE.search(unity):
            continue
        with open(unity) as f:
            sources = BATCHED.findall(f.read())
        for source in sources:
            source = os.path.normpath(source)
            if source in seen or not any(source.startswith(r + os.sep) for r in roots):
                continue
            seen.add(source)
            yield source, entry["directory"], alone(arguments(entry), unity, source)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--under", action="append", default=None)
    p.add_argument("-j", type=int, default=os.cpu_count() or 1)
    a = p.parse_args()
    project = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    roots = [os.path.join(project, u) for u in (a.under or ["tests"])]
    todo = sorted(jobs(a.build, roots))
    if not todo:
        sys.exit(f"no batched source under {', '.join(roots)} in {a.build}/compile_commands.json: "
                 "is the build configured with -DWV_UNITY_BUILD=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON?")

    def run(job):
        source, directory, cmd = job
        r = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        return source, r.returncode, r.stderr

    began = time.monotonic()
    failed = []
    with ThreadPoolExecutor(max_workers=max(1, a.j)) as pool:
        for source, code, err in pool.map(run, todo):
            if code != 0:
                failed.append(source)
                print(f"-- {os.path.relpath(source, project)} does not compile on its own:\n{err}", flush=True)
    took = time.monotonic() - began
    print(f"{len(todo) - len(failed)} of {len(todo)} batched sources compile on their own "
          f"({took:.0f} s, {a.j} at once)")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
