#!/usr/bin/env python3
"""Mutation pass over the core units: which planted faults does the test suite miss?

Not part of CI (it is long). For each unit it plants faults one at a time in the unit's own
sources: rule-based mutants made by `universalmutator` (sampled to a bounded number per unit with
a fixed seed), plus hand-planted semantic faults a rule cannot reach (a missed notify, a
reordered line, a bound checked before the new size, ...). The units, their tests and their
planted faults are the table in scripts/mutate_units.toml. Each mutant is compiled into a
scratch object, linked into small test executables made of the unit's own C++ tests (the
ordinary ones, and those that need the failing operator new in an executable of their own), and
run with a timeout (a hang counts as killed). Survivors then run the Python tests that name the
unit, against the module relinked with the mutant. A mutant that does not compile is stillborn
and not counted.

Nothing in the source tree is touched: the mutated file lives in a scratch folder per job, and
only the objects that depend on it are recompiled (from the base build's own compile commands
and dependency lists) and put in front of the unmodified libraries at the link.

    .venv/bin/python -m pip install universalmutator    # once (not for --planted-only)
    taskset -c 2-7 .venv/bin/python scripts/mutate.py --jobs 3               # every unit
    taskset -c 2-7 .venv/bin/python scripts/mutate.py --unit feed_queue --rules 40
    .venv/bin/python scripts/mutate.py --list

The report (unit, mutants, killed by C++, killed by Python, survived, equivalent, timeouts,
stillborn) is printed and written to <build>/mutate-report.md with the diff of every survivor.
Survivors reviewed as equivalent are listed in EQUIVALENT below, by mutant id, with why.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import dataclasses
import difflib
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The test executables a unit's C++ tests may come from: the ordinary one, and the one whose
# operator new fails on demand (its cases need that executable's own operator new).
TEST_TARGETS = ("wv_core_tests", "wv_alloc_tests")


@dataclasses.dataclass
class Plant:
    """A hand-planted fault: `old` (found exactly once in `file`) becomes `new`."""
    name: str
    file: str
    old: str
    new: str


@dataclasses.dataclass
class Unit:
    files: list[str]            # the unit's sources, mutated by the rules
    tests: list[str]            # its C++ test files, linked into the unit's executable
    gtest_filter: str = "*"
    python: list[str] = dataclasses.field(default_factory=list)  # Python tests that name it
    plants: list[Plant] = dataclasses.field(default_factory=list)


def load_units(path: Path) -> dict[str, Unit]:
    """The units and their planted faults, from the table in `path` (described at its head)."""
    units = {}
    for name, u in tomllib.loads(path.read_text()).items():
        plants = [Plant(p["name"], p.get("file", u["files"][0]), p["old"], p["new"]) for p in u.get("plants", [])]
        units[name] = Unit(files=u["files"], tests=u["tests"], gtest_filter=u.get("gtest_filter", "*"),
                           python=u.get("python", []), plants=plants)
    return units


UNITS = load_units(ROOT / "scripts" / "mutate_units.toml")

# Survivors reviewed as equivalent (no test can tell them apart from the original), by mutant id.
EQUIVALENT: dict[str, str] = {
    "521ddd8e96": "loop scheduler: state < Refused for state != Refused where the state is Asked, Watched or "
                  "Refused (Stale entries were skipped just above)",
    "2a647496a9": "serial link: 5 + 1e7/baud instead of 5 * 1e7/baud microseconds stays below the 20 ms floor "
                  "for every rate the hand takes (both are under it above 2500 baud)",
    "3ee3c2263e": "reply check: the exception code set in the Reply is overwritten with the frame's on the next line",
    "32beebdc24": "feed queue: n <= 0 for n == 0 on an unsigned size",
    "6e02d4eff0": "broadcast: the last sender's drop takes the waiters again in wake_at_end() right after, and wakes them",
    "8f2d8bf26e": "broadcast: with no counted receiver every slot is empty already (an item lives only while its count "
                  "of readers is above zero)",
    "7945425d51": "broadcast: senders <= 0 for senders == 0 on an unsigned count",
    "88a77e5791": "broadcast: Closed's comparison is used nowhere (a use of == would not compile with it)",
    "c6c2116f3f": "feed queue: append()'s default position -2 instead of -1: any negative position appends at the back",
    "a7f00a0b17": "feed queue: an append only takes room, so it makes no waiting feed's condition true; "
                  "a feed that appends from the line leaves it, and leaving wakes the line",
    "bd6d884579": "frame cutter: a top-up that reads the held frame's header again finds the length next() measured "
                  "from that same header; only the read is saved",
    "6bf31c208a": "frame cutter: where the last frame starts is read only after a frame was handed out, which sets it",
    "2926621297": "async mutex: a cancellation never finds its wait gone: the handler lives in the waiting "
                  "coroutine's slot, which the wait owns through its completion handler, and the completion "
                  "clears the slot before it runs the handler",
    "7aea793ac0": "frame cutter: topping up a held frame right after a Frame gives the same results (next() checks the "
                  "frame either way) and changes only whether the rest is cut in place; the parser always calls "
                  "next() before it lends again, so it never lends right after a Frame",
    "343b9ef481": "CAN FD dialect: exceptions_answer left out of the designated initializer takes the member's "
                  "default, false, the value it names",
    "8514e2f164": "msg parser: the out-of-space branch is never taken: lend() takes nothing only from a cutter "
                  "holding its whole capacity, and a parse always leaves less (a frame still arriving, which "
                  "fits the buffer, a header's worth, or the bytes after a frame, which took room)",
    "18cee2cba5": "msg parser: taken < 0 on an unsigned count is never true, like the taken == 0 it replaces "
                  "(the out-of-space branch is never taken, see 8514e2f164)",
    "5a8efea451": "V1 update: an OTA response (UMtrToApp) is decoded only from the motor board (2) or a board "
                  "10..253, so sources 0 and 1 that source <= 2 lets in never carry one",
    "bf1c757144": "V1 update: the image's default size is never read; load_ota_file sets it before the image is used",
    "7bdb2a0a23": "V2 serial update: the run's end closes the port and gives up its hold before the task returns; "
                  "the link itself goes with the task's frame right after (nothing else holds the update)",
    "7a6236a2c2": "V2 serial update: the out-of-memory code of the task's abort goes nowhere: nobody awaits the "
                  "task and it drops abort()'s result; the user sees the Error line and Aborted, which stay",
    "d058d7e5e3": "V1 update: the same as 7a6236a2c2 for the message protocol's task",
}


# ---------------------------------------------------------------------------------------------
# The base build: compile commands, dependency lists and link commands.

def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


class Base:
    def __init__(self, build: Path):
        self.build = build
        self.compdb = {}  # object (absolute) -> (directory, argv)
        for e in json.loads(run(["ninja", "-C", str(build), "-t", "compdb"])):
            if not e.get("command") or not e["output"].endswith(".o"):
                continue
            self.compdb[os.path.normpath(os.path.join(e["directory"], e["output"]))] = (e["directory"], e["command"])
        self.deps = {}  # object -> set of absolute paths it was built from
        cur = None
        for line in run(["ninja", "-C", str(build), "-t", "deps"]).splitlines():
            if line and not line[0].isspace():
                cur = os.path.normpath(os.path.join(build, line.split(":")[0]))
                self.deps[cur] = set()
            elif line.strip() and cur:
                self.deps[cur].add(os.path.normpath(os.path.join(build, line.strip())))
        self.test_links = {t: self._link(t) for t in TEST_TARGETS}
        self.module_link = self._link("wv_zelto_sdk")

    def _link(self, target):
        last = run(["ninja", "-C", str(self.build), "-t", "commands", target]).strip().splitlines()[-1]
        # ": && c++ ... -o target ... && :": the linker's own part
        return next(p for p in last.split(" && ") if " -o " in p)

    def source(self, obj: str) -> str:
        return shlex.split(self.compdb[obj][1])[-1]

    def dependents(self, path: Path) -> set[str]:
        p = str(path)
        return {o for o, d in self.deps.items() if p in d and o in self.compdb}


# ---------------------------------------------------------------------------------------------
# Mutants.

@dataclasses.dataclass
class Mutant:
    unit: str
    file: str        # relative to ROOT
    text: str        # the whole mutated file
    kind: str        # "rule" or "planted"
    desc: str
    id: str = ""

    def diff(self) -> str:
        orig = (ROOT / self.file).read_text().splitlines(keepends=True)
        return "".join(difflib.unified_diff(orig, self.text.splitlines(keepends=True), self.file, self.file, n=1))


def strip_comments(code: str) -> str:
    code = re.sub(r"/\*.*?\*/", "", code, flags=re.S)
    return "\n".join(re.sub(r"//.*", "", l).strip() for l in code.splitlines() if re.sub(r"//.*", "", l).strip())


ANGLE = re.compile(r"\w<|<\w|\w>|>[\w(:&*]")
IDENT = re.compile(r"\b[A-Za-z_]\w*\b")
JUNK = re.compile(r"[|+\-/%^]\)|\([|/%^]|[+\-]/[^/]|/[+\-]|\(\)\s*[|&]|[<>]=?\s*nullptr|\+[*%-]\w|-[*%+]\w|%[+-]|\w\|\s")
TRIVIAL_LINE = re.compile(r"^\s*(#|namespace\b|}\s*(//.*)?$|//|$|#pragma)")


def balance(line: str) -> tuple[int, int]:
    code = re.sub(r"/\*.*?\*/|//.*", "", line)
    return code.count("(") - code.count(")"), code.count("{") - code.count("}")


def rule_mutants(unit_name: str, unit: Unit, limit: int, seed: int) -> list[Mutant]:
    if limit <= 0:
        return []  # planted faults only: the rule-based tool is not needed
    exe = shutil.which("mutate", path=str(Path(sys.executable).parent)) or shutil.which("mutate")
    if exe is None:
        sys.exit("universalmutator is not installed: run  .venv/bin/python -m pip install universalmutator")
    found = []
    for f in unit.files:
        src = (ROOT / f).read_text()
        base = strip_comments(src)
        lines = src.splitlines()
        names = set(IDENT.findall(src)) | {"true", "false", "nullptr", "break", "continue", "return"}
        with tempfile.TemporaryDirectory() as tmp:
            # universalmutator names a language by the file's suffix; headers are C++ too.
            target = Path(tmp) / (Path(f).stem + ".cpp")
            target.write_text(src)
            out = Path(tmp) / "out"
            out.mkdir()
            subprocess.run([exe, str(target), "cpp", "--noCheck", "--mutantDir", str(out)], cwd=tmp,
                           capture_output=True, text=True, check=True)
            seen = set()
            for m in sorted(out.iterdir()):
                text = m.read_text()
                key = strip_comments(text)
                if key == base or key in seen:
                    continue  # the change was inside a comment, or made twice
                seen.add(key)
                changed = [i for i, (a, b) in enumerate(zip(lines, text.splitlines())) if a != b]
                if changed and TRIVIAL_LINE.match(lines[changed[0]]):
                    continue  # a preprocessor line, a namespace or a lone brace
                added = [b for a, b in zip(lines, text.splitlines()) if a != b]
                if any(JUNK.search(b) for b in added):
                    continue  # an operator where none can stand: it would not compile
                if any(set(IDENT.findall(b)) - names for b in added):
                    continue  # a name made up inside another one: it would not compile
                if any(ANGLE.findall(a) != ANGLE.findall(b) for a, b in zip(lines, text.splitlines()) if a != b):
                    continue  # a template's bracket made an operator (relations here are spaced)
                if any(balance(a) != balance(b) for a, b in zip(lines, text.splitlines()) if a != b):
                    continue  # a bracket lost, or one commented out with its line
                if len(text.splitlines()) != len(lines):
                    continue  # an inserted break or continue: mostly outside a loop
                found.append(Mutant(unit_name, f, text, "rule", ""))
    rng = random.Random(f"{seed}:{unit_name}")
    rng.shuffle(found)
    found = found[:limit]
    for m in found:
        d = [l for l in m.diff().splitlines()[2:] if l[:1] in "+-"]
        m.desc = " | ".join(l.strip() for l in d)[:160]
    return found


def planted_mutants(unit_name: str, unit: Unit) -> list[Mutant]:
    out = []
    for p in unit.plants:
        src = (ROOT / p.file).read_text()
        n = src.count(p.old)
        if n != 1:
            print(f"  planted fault '{p.name}' matches {n} places in {p.file}: skipped (update the table)")
            continue
        out.append(Mutant(unit_name, p.file, src.replace(p.old, p.new), "planted", p.name))
    return out


def mutant_id(m: Mutant) -> str:
    return hashlib.sha1(f"{m.file}\n{m.text}".encode()).hexdigest()[:10]


# ---------------------------------------------------------------------------------------------
# Building and running one mutant.

@dataclasses.dataclass
class Outcome:
    mutant: Mutant
    verdict: str     # killed-cpp, killed-python, survived, equivalent, stillborn
    timeout: bool = False
    detail: str = ""


class Job:
    def __init__(self, base: Base, unit: Unit, root: Path):
        self.base, self.unit, self.root = base, unit, root
        shutil.rmtree(root, ignore_errors=True)
        (root / "overlay").mkdir(parents=True)
        (root / "obj").mkdir()
        (root / "mod").mkdir()

    def compile(self, obj: str, mutant: Mutant, overlay_file: Path) -> str:
        directory, command = self.base.compdb[obj]
        argv = shlex.split(command)
        if argv[0] == "ccache":
            argv = argv[1:]
        out, drop, args = None, False, []
        for i, a in enumerate(argv):
            if drop:
                drop = False
                continue
            if a in ("-MT", "-MF"):
                drop = True
                continue
            if a in ("-MD", "-g") or re.fullmatch(r"-O[0-3s]", a):
                continue
            if a == "-o":
                drop = True
                continue
            args.append(a)
        src = str(ROOT / mutant.file)
        if args[-1] == src:  # the mutated source itself
            args[-1] = str(overlay_file)
        out = str(self.root / "obj" / (hashlib.sha1(obj.encode()).hexdigest()[:12] + ".o"))
        # The overlay's folder first: a mutated header is found there before the original.
        args = [args[0], "-O1", "-g0", "-I" + str(self.root / "overlay" / "src")] + args[1:] + ["-o", out]
        r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr[-3000:])
        return out

    def link(self, command: str, keep_objects, replaced: dict, output: Path) -> None:
        argv = shlex.split(command)
        directory = self.base.build
        new, inserted = [], False
        wrap_ok = keep_objects is None or any("test_msg_parser_cutter" in o for o in keep_objects)
        for i, a in enumerate(argv):
            if a == "-o" or (i > 0 and argv[i - 1] == "-o"):
                continue
            if a.startswith("-Wl,--wrap=") and not wrap_ok:
                continue
            if a.endswith(".o"):
                absolute = os.path.normpath(os.path.join(directory, a))
                if keep_objects is not None and absolute not in keep_objects:
                    continue
                new.append(replaced.pop(absolute, absolute))
                continue
            if a.endswith(".a") and not inserted:
                # Recompiled library members go first: the archive's own is then never pulled in.
                new.extend(replaced.values())
                inserted = True
            new.append(a)
        new[1:1] = ["-o", str(output)]
        r = subprocess.run(new, cwd=directory, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr[-3000:])

    def test_objects(self) -> dict[str, set[str]]:
        """The unit's test objects by the test executable they belong to, with that executable's
        helpers (its objects that hold no tests, such as the failing operator new)."""
        objs: dict[str, set[str]] = {}
        for t in self.unit.tests:
            for target in TEST_TARGETS:
                o = os.path.normpath(os.path.join(self.base.build, f"CMakeFiles/{target}.dir/{t}.o"))
                if o in self.base.compdb:
                    objs.setdefault(target, set()).add(o)
                    break
            else:
                raise SystemExit(f"{t}: no object in the base build")
        for target, kept in objs.items():
            kept |= {o for o in self.base.compdb
                     if f"/{target}.dir/" in o and not Path(o).name.startswith("test_")}
        return objs

    def build_exe(self, mutant: Mutant | None) -> list[Path]:
        tests = self.test_objects()
        replaced = {}
        if mutant is not None:
            overlay = self.root / "overlay" / mutant.file
            shutil.rmtree(self.root / "overlay" / "src", ignore_errors=True)
            overlay.parent.mkdir(parents=True, exist_ok=True)
            overlay.write_text(mutant.text)
            own = {str(ROOT / f) for f in self.unit.files if f.endswith(".cpp")}
            every_test = set().union(*tests.values())
            for obj in self.base.dependents(ROOT / mutant.file):
                # The unit's tests and its own sources: what the unit's executables run of it.
                if obj in every_test or self.base.source(obj) in own:
                    replaced[obj] = self.compile(obj, mutant, overlay)
        exes = []
        for target, objs in tests.items():
            exe = self.root / target
            # The recompiled objects of this executable: its own tests and the unit's sources.
            mine = {o: r for o, r in replaced.items() if o in objs or "/tests/" not in o}
            self.link(self.base.test_links[target], objs, mine, exe)
            exes.append(exe)
        return exes

    def build_module(self, mutant: Mutant) -> Path:
        overlay = self.root / "overlay" / mutant.file
        replaced = {}
        for obj in self.base.dependents(ROOT / mutant.file):
            if "/wv_core_tests.dir/" in obj or "/wv_stub_types.dir/" in obj or "/tests/" in obj:
                continue
            if "/wv_zelto_sdk.dir/" in obj or "/wv_" in obj:
                replaced[obj] = self.compile(obj, mutant, overlay)
        name = Path(shlex.split(self.base.module_link)[shlex.split(self.base.module_link).index("-o") + 1]).name
        self.link(self.base.module_link, None, replaced, self.root / "mod" / name)
        return self.root / "mod"

    def run_cpp(self, exes: list[Path], timeout: float) -> tuple[bool, bool, str]:
        for exe in exes:
            try:
                r = subprocess.run([str(exe), f"--gtest_filter={self.unit.gtest_filter}", "--gtest_brief=1"],
                                   capture_output=True, text=True, timeout=timeout)
            except subprocess.TimeoutExpired:
                return False, True, f"{exe.name} timed out"
            if r.returncode != 0:
                fails = [l[len("[  FAILED  ]"):].split(" (")[0].strip() for l in r.stdout.splitlines()
                         if l.startswith("[  FAILED  ]") and "listed below" not in l]
                fails = list(dict.fromkeys(fails))  # each test once (brief output and the summary)
                return False, False, "; ".join(fails[:3]) or f"{exe.name} exit {r.returncode}"
        return True, False, ""

    def run_python(self, moddir: Path, timeout: float) -> tuple[bool, bool, str]:
        env = dict(os.environ, PYTHONPATH=str(moddir))
        try:
            r = subprocess.run([str(ROOT / ".venv/bin/python"), "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                                *[str(ROOT / p) for p in self.unit.python]],
                               capture_output=True, text=True, timeout=timeout, env=env, cwd=ROOT)
        except subprocess.TimeoutExpired:
            return False, True, "timed out"
        tail = [l for l in r.stdout.splitlines() if l.startswith("FAILED") or "passed" in l or "failed" in l]
        return r.returncode == 0, False, "; ".join(tail[-2:])


def run_unit(name: str, unit: Unit, base: Base, args) -> list[Outcome]:
    mutants = planted_mutants(name, unit) + rule_mutants(name, unit, args.rules, args.seed)
    for m in mutants:
        m.id = mutant_id(m)
    if args.only:
        mutants = [m for m in mutants if m.id in args.only.split(",")]
    print(f"== {name}: {len(mutants)} mutants ({sum(m.kind == 'planted' for m in mutants)} planted)", flush=True)
    # The unmutated unit must pass, and its time sets the timeout.
    probe = Job(base, unit, base.build / "mutate-jobs" / f"{os.getpid()}-{name}-base")
    exe = probe.build_exe(None)
    # A loaded machine can fail a timing test now and then: the unmutated unit gets three tries.
    for _ in range(3):
        began = time.monotonic()
        ok, _, detail = probe.run_cpp(exe, 600)
        cpp_time = time.monotonic() - began
        if ok:
            break
    if not ok:
        print(f"  the unmutated unit fails its own tests ({detail}): skipped")
        shutil.rmtree(probe.root, ignore_errors=True)
        return []
    timeout = max(30.0, 8 * cpp_time)
    python_checked = {}
    lock = threading.Lock()
    free = list(range(args.jobs))

    def one(m: Mutant) -> Outcome:
        with lock:
            slot = free.pop()
        try:
            job = Job(base, unit, base.build / "mutate-jobs" / f"{os.getpid()}-{name}-{slot}")
            try:
                exe = job.build_exe(m)
            except RuntimeError as e:
                return Outcome(m, "stillborn", detail=str(e).strip().splitlines()[-1][:200] if str(e).strip() else "")
            ok, hung, detail = job.run_cpp(exe, timeout)
            if not ok and not hung:
                # Killed when two of three runs fail: one failure alone may be the machine's load.
                ok = job.run_cpp(exe, timeout)[0] and job.run_cpp(exe, timeout)[0]
            if not ok:
                return Outcome(m, "killed-cpp", hung, detail)
            if unit.python and not args.no_python:
                with lock:
                    if "base" not in python_checked:
                        python_checked["base"] = None
                        first = True
                    else:
                        first = False
                if first:
                    bok, _, bdetail = job.run_python(base.build, 900)
                    python_checked["base"] = (bok, bdetail)
                while python_checked["base"] is None:
                    time.sleep(1)
                if not python_checked["base"][0]:
                    return Outcome(m, "survived", detail="Python tests fail unmutated: " + python_checked["base"][1])
                try:
                    moddir = job.build_module(m)
                except RuntimeError as e:
                    return Outcome(m, "survived", detail="module link failed: " + str(e)[-200:])
                ok, hung, detail = job.run_python(moddir, 900)
                if not ok:
                    return Outcome(m, "killed-python", hung, detail)
            if m.id in EQUIVALENT:
                return Outcome(m, "equivalent", detail=EQUIVALENT[m.id])
            return Outcome(m, "survived")
        finally:
            with lock:
                free.append(slot)

    outcomes = []
    with cf.ThreadPoolExecutor(args.jobs) as pool:
        for o in pool.map(one, mutants):
            mark = {"killed-cpp": "killed (C++)", "killed-python": "killed (Python)"}.get(o.verdict, o.verdict)
            print(f"  {o.mutant.id} {o.mutant.kind:7} {mark:15}{' [timeout]' if o.timeout else ''} "
                  f"{o.mutant.desc[:90]}", flush=True)
            if o.verdict.startswith("killed") and o.detail:
                print(f"  {'':10} by {o.detail[:200]}", flush=True)  # which tests saw it
            outcomes.append(o)
    for slot in ["base", *range(args.jobs)]:
        shutil.rmtree(base.build / "mutate-jobs" / f"{os.getpid()}-{name}-{slot}", ignore_errors=True)
    return outcomes


def report(results: dict[str, list[Outcome]], args) -> str:
    rows = ["| unit | mutants | killed (C++) | killed (Python) | survived | equivalent | timeouts | stillborn |",
            "|---|---|---|---|---|---|---|---|"]
    for name, outs in results.items():
        c = lambda v: sum(o.verdict == v for o in outs)
        counted = [o for o in outs if o.verdict != "stillborn"]
        rows.append(f"| {name} | {len(counted)} | {c('killed-cpp')} | {c('killed-python')} | {c('survived')} | "
                    f"{c('equivalent')} | {sum(o.timeout for o in outs)} | {c('stillborn')} |")
    text = [f"Mutation pass: {args.rules} rule-based mutants at most per unit (seed {args.seed}), "
            f"plus the planted faults.", "", *rows, ""]
    for name, outs in results.items():
        for o in outs:
            if o.verdict in ("survived", "equivalent"):
                text += [f"### {name} {o.mutant.id} ({o.verdict}, {o.mutant.kind}): {o.mutant.desc}",
                         *( [f"equivalent: {o.detail}"] if o.verdict == "equivalent" else
                            [o.detail] if o.detail else []),
                         "```diff", o.mutant.diff().rstrip(), "```", ""]
    return "\n".join(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--unit", action="append", help="a unit to mutate (repeatable; default: all)")
    ap.add_argument("--list", action="store_true", help="list the units and their files")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--rules", type=int, default=40, help="rule-based mutants per unit at most")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", help="run only the mutants with these ids (comma-separated)")
    ap.add_argument("--planted-only", action="store_true")
    ap.add_argument("--no-python", action="store_true", help="C++ tests only")
    ap.add_argument("--build", default="build/mutate", help="the base build (configured here if missing)")
    ap.add_argument("--report", help="where the report goes (default: <build>/mutate-report.md)")
    args = ap.parse_args()
    if args.list:
        for n, u in UNITS.items():
            print(f"{n:16} {' '.join(u.files)}\n{'':16} tests: {' '.join(u.tests)} {' '.join(u.python)}")
        return
    if args.planted_only:
        args.rules = 0
    build = (ROOT / args.build).resolve()
    if not (build / "build.ninja").exists():
        env = dict(os.environ)
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DWV_BUILD_PYTHON=ON",
                        "-DWV_BUILD_TESTS=ON", f"-DPython_EXECUTABLE={ROOT / '.venv/bin/python'}",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, env=env)
    subprocess.run(["cmake", "--build", str(build), "-j", str(max(2, args.jobs)), "--target", *TEST_TARGETS,
                    "wv_zelto_sdk"], check=True)
    base = Base(build)
    names = args.unit or list(UNITS)
    results = {}
    for n in names:
        if n not in UNITS:
            sys.exit(f"no unit {n}: see --list")
        results[n] = run_unit(n, UNITS[n], base, args)
    text = report(results, args)
    print(text)
    Path(args.report or build / "mutate-report.md").write_text(text + "\n")


if __name__ == "__main__":
    main()
