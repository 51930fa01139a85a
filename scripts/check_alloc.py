#!/usr/bin/env python3
"""Lists every place under src/ that handles a failed allocation itself, outside the unit that
owns the rule (src/runtime/out_of_memory.hpp, .cpp) and the entry boundary (`py::guarded`,
src/python/py/types.hpp, .cpp). A place is
  - a `std::bad_alloc` catch (one that throws the failure on as well: it acts on this failure only);
  - a catch-all (`...`, `std::exception`) that a std::bad_alloc reaches (no earlier clause of its
    try takes it) and that does not throw it on (`throw;`, `std::current_exception()`): it turns
    the failure into MemoryError, into an out-of-memory value, or into whatever it does instead;
  - outside such catches, code that makes an out-of-memory value: `no_memory()`,
    `std::errc::not_enough_memory`, `Error::Code::OutOfMemory`, a file's own `out_of_memory()`,
    a MemoryError raised or made (`PyErr_NoMemory()`, `PyErr_SetNone(PyExc_MemoryError)`,
    `PyObject_CallNoArgs(PyExc_MemoryError)`). Not a place: a comparison with one, a `case` label,
    the definition of `no_memory()` or `out_of_memory()`, and what is written inside the home's
    `unless_allocation_fails(...)`, whose `instead` is the home's own way.
Each file with such places is named in ALLOWED with their number and why they must be there, so
that a new one is a decision written down. Fails on a place in a file not named, or on a file with
more places than its entry allows (or fewer: the entry then says too much).

Prints the places, then two figures: how many there are, and how many files speak of a failed
allocation at all (SPEAKS, comments included).

    python3 scripts/check_alloc.py [ROOT] [--all]

With --all, every place is listed as if ALLOWED were empty, and nothing fails.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_boundary import code_of, group_at  # noqa: E402
from check_layers import sources  # noqa: E402

HOME = {"runtime/out_of_memory.hpp", "runtime/out_of_memory.cpp"}
BOUNDARY = {"python/py/types.hpp", "python/py/types.cpp"}

CATCH = re.compile(r"\bcatch\s*\(([^)]*)\)\s*\{")
BAD_ALLOC = re.compile(r"^\s*(?:const\s+)?std::bad_alloc\b")
CATCH_ALL = re.compile(r"^\s*(?:\.\.\.|(?:const\s+)?std::exception\b)")
THROWN_ON = re.compile(r"\bthrow\s*;|\bthrow\s+std::bad_alloc\b|\b(?:current_exception|rethrow_exception)\b")
MEMORY_ERROR = re.compile(r"\b(?:PyErr_NoMemory|PyExc_MemoryError|catch_memory_error)\b")
VALUE = re.compile(r"\b(?:no_memory|out_of_memory)\s*\(\s*\)|\berrc::not_enough_memory\b|\bCode::OutOfMemory\b|"
                   r"\bPyErr_NoMemory\s*\(|\b(?:PyErr_SetNone|PyObject_CallNoArgs)\s*\(\s*PyExc_MemoryError\b")
MAKER = re.compile(r"\b(?:no_memory|out_of_memory)\s*\(\s*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{;()]*)?\{")
HELPER = re.compile(r"\bunless_allocation_fails\s*\(")
SPEAKS = re.compile(r"bad_alloc|not_enough_memory|OutOfMemory|NoMemory|no_memory|MemoryError|"
                    r"allocation fail|failed allocation|out of memory|unless_allocation_fails|"
                    r"until_memory_returns", re.I)

# file (relative to src/) -> (number of places, why they are there and not in the home).
ALLOWED = {
    "modbus/canfd_link.cpp": (7, "a CAN FD exchange runs its callables on the blocking pool and ends at a timer's "
                                 "deadline, where nothing throws to the awaiting task: a failure there (the callables' "
                                 "run, the stuck reply and its warning line, the start inside Asio's initiation, a way "
                                 "back that had to wait for memory) ends the exchange with Error::Code::OutOfMemory in "
                                 "its result; a deadline whose cancel cannot be queued fires and finds the exchange done"),
    "modbus/serial_link.cpp": (1, "a reply's wait that could not be set up (its WaitEnd says no_memory()) ends the "
                                  "exchange with Error::Code::OutOfMemory in its result, beside its other failures; "
                                  "the port serves on"),
    "proto/message_stream.cpp": (1, "the message-stream task nobody awaits: a failed wait or copy loses that "
                                    "item, as a lag would"),
    "python/bridge.cpp": (4, "the awaited call's bridge: a future whose outcome cannot be built is resolved with a "
                             "MemoryError the interpreter keeps ready; a warning line (the loop closed, an outcome "
                             "that could not be queued) goes unsaid without memory, and a cancellation that cannot "
                             "be queued lets the call run to its end, its outcome dropped all the same"),
    "python/bridge.hpp": (1, "the awaited call's task: the top of every hand call's coroutine, where its "
                             "failure is kept for the future (MemoryError at the boundary)"),
    "python/callback.cpp": (1, "a host callable that raised MemoryError (or whose call could not be made for want of "
                               "memory) ends its operation as a failed allocation does: its text would need memory "
                               "too"),
    "python/hooks.cpp": (2, "the CAN FD callables run on the blocking pool, where nothing else would carry a failed "
                            "allocation: a runtime thread that cannot enter Python for want of a thread state ends "
                            "that exchange with MemoryError"),
    "python/py/exit_request.cpp": (1, "the innermost ExceptionToRaise takes a MemoryError met inside the work it "
                                      "guards: the one pending, or one made there when the failure set none (a kit "
                                      "sink's false)"),
    "runtime/async_mutex.cpp": (1, "a lock wait that cannot be made cancellable could outlast its caller's "
                                   "deadline: it ends at once with no_memory() in its WaitEnd"),
    "runtime/loop_exec.cpp": (2, "the top of a step on a loop's thread: a step that fails (for want of memory too) "
                                 "is logged, unsaid without memory for the line, and the loop runs on"),
    "runtime/loop_scheduler.cpp": (3, "a watch for a loop that stands still that cannot be armed leaves the steps "
                                      "to the loop's turn (the next push arms it again); a readable wait whose "
                                      "cancellation cannot be connected, or with no room in the list, ends at once "
                                      "with no_memory() in its WaitEnd (never left registered without a way to "
                                      "cancel it)"),
    "runtime/outage.hpp": (1, "a stream's two lines about an outage (dropping, delivering again) are written when "
                              "memory allows: a line that cannot be formatted now is kept for the next chance, "
                              "never thrown out of the reader"),
    "runtime/runtime.cpp": (3, "a worker thread's top: a handler that fails (for want of memory too) is logged, "
                               "unsaid without memory for the line, and the thread serves on; and a task's end, "
                               "where a failure that left a task goes to a Debug line (a task whose failure "
                               "matters catches it in its own top frame)"),
    "runtime/runtime.hpp": (2, "run_blocking's start, inside Asio's initiation where nothing may throw: a job that "
                               "cannot be made or queued on the blocking pool resumes the caller at once with the "
                               "empty outcome, which the caller throws as std::bad_alloc"),
    "serial/port_io.cpp": (2, "a read's wait started inside Asio's initiation, where nothing may throw (on a loop's "
                              "scheduler, or on a worker where Asio holds a pointer to the step): a wait that "
                              "cannot be set up completes the read at once with no_memory()"),
    "serial/stream.cpp": (2, "the serial stream's reader task nobody awaits: a failed allocation costs a pause "
                             "and an error line (unsaid without memory for it), and the reader reads on"),
    "zelto/api/touch_stream.cpp": (4, "the touch-sensor stream's task nobody awaits: a failed allocation costs "
                                      "one poll (counted, with a warning when it starts dropping and one when it "
                                      "delivers again), not the stream, and a callback that fails costs its result "
                                      "(a line unsaid without memory for it); and the start, which is awaited: one "
                                      "that cannot spawn the task frees its slot and throws the failure on"),
    "zelto/device_ota_cmd.cpp": (1, "the command-protocol update's task nobody awaits: it ends Aborted, "
                                    "saying why, and closes its port"),
    "zelto/device_ota_msg.cpp": (1, "the message-protocol update's task nobody awaits: it ends Aborted, "
                                    "saying why, and closes its port"),
    "zelto/device_ota_reports.cpp": (1, "the update's report consumer nobody awaits: what it took goes back "
                                        "(a batch is dropped after a second failure in a row, with an error line; "
                                        "the report of the end never), and a new consumer goes on, started once "
                                        "memory returns"),
}


def compared(code, start, end):
    """Whether the value at code[start:end] is only read: compared, a `case` label, or its text
    taken for a line."""
    while start > 0 and (code[start - 1].isalnum() or code[start - 1] in "_:"):
        start -= 1
    before = code[:start].rstrip()
    after = code[end:].lstrip()
    return (before.endswith(("==", "!=")) or re.search(r"\bcase$", before) is not None
            or after.startswith(("==", "!=", ".message")))


def places(code):
    """[(line, what)] of every place in `code` (comments and strings removed) that handles a
    failed allocation."""
    def line(at):
        return code.count("\n", 0, at) + 1

    found = []
    quiet = []  # spans whose values are no places of their own
    took = {}  # a clause's handler end -> whether it or an earlier clause of its try takes a bad_alloc
    for m in CATCH.finditer(code):
        handler, end = group_at(code, m.end() - 1)
        before = code[:m.start()].rstrip()
        reached = not (before.endswith("}") and took.get(len(before) - 1, False))
        what = None
        if BAD_ALLOC.match(m.group(1)):
            what = "std::bad_alloc catch, thrown on" if THROWN_ON.search(handler) else "std::bad_alloc catch"
        elif CATCH_ALL.match(m.group(1)) and reached and not THROWN_ON.search(handler):
            if MEMORY_ERROR.search(handler):
                what = "catch-all into MemoryError"
            elif VALUE.search(handler):
                what = "catch-all into an out-of-memory value"
            else:
                what = "catch-all"
        if what:
            found.append((line(m.start()), what))
            quiet.append((m.end() - 1, end))
        took[end] = not reached or bool(BAD_ALLOC.match(m.group(1)) or CATCH_ALL.match(m.group(1)))
    for m in MAKER.finditer(code):
        quiet.append((m.end() - 1, group_at(code, m.end() - 1)[1]))
    for m in HELPER.finditer(code):
        quiet.append((m.end() - 1, group_at(code, m.end() - 1, "()")[1]))
    for m in VALUE.finditer(code):
        if any(a <= m.start() < b for a, b in quiet) or MAKER.match(code, m.start()):
            continue
        if compared(code, m.start(), m.end()):
            continue
        found.append((line(m.start()), "out-of-memory value"))
    return sorted(set(found))


def scan(src):
    """({file: [(line, what)]} outside the home and the boundary, number of files that speak of
    a failed allocation)."""
    sites = {}
    speaking = 0
    for rel, text in sources(src):
        if SPEAKS.search(text):
            speaking += 1
        if rel in HOME or rel in BOUNDARY:
            continue
        found = places(code_of(text))
        if found:
            sites[rel] = found
    return sites, speaking


def check(root, allowed=None):
    """(lines to print, problems)."""
    allowed = ALLOWED if allowed is None else allowed
    sites, speaking = scan(os.path.join(root, "src"))
    lines, problems = [], []
    for rel in sorted(sites):
        count, why = allowed.get(rel, (0, None))
        for line, what in sites[rel]:
            lines.append(f"src/{rel}:{line}: {what}" + (f" -- {why}" if why else ""))
        if why is None:
            problems.append(f"src/{rel} handles a failed allocation outside src/runtime/out_of_memory.hpp "
                            f"({len(sites[rel])} places): use the home's helpers, or name the file in "
                            f"scripts/check_alloc.py's ALLOWED with why it must")
        elif len(sites[rel]) != count:
            problems.append(f"src/{rel} has {len(sites[rel])} places that handle a failed allocation, "
                            f"ALLOWED names {count}")
    for rel in sorted(set(allowed) - set(sites)):
        problems.append(f"src/{rel} is named in ALLOWED but handles no failed allocation")
    total = sum(len(v) for v in sites.values())
    lines.append(f"{total} places in {len(sites)} files handle a failed allocation outside the home; "
                 f"{speaking} files speak of one")
    return lines, problems


def main(argv):
    args = [a for a in argv[1:] if a != "--all"]
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    lines, problems = check(root, {} if "--all" in argv else None)
    for line in lines:
        print(line)
    if "--all" in argv:
        return 0
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
