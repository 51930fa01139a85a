#!/usr/bin/env python3
"""Lists every place under src/ that handles a failed allocation itself, outside the unit that
owns the rule (src/runtime/out_of_memory.hpp, .cpp) and the entry boundary (`py::guarded`,
src/python/py/types.hpp): a `std::bad_alloc` catch, or a catch-all whose handler turns into
MemoryError. Each file with such places is named in ALLOWED with their number and why they must
be there, so that a new one is a decision written down. Fails on a place in a file not named, or
on a file with more places than its entry allows (or fewer: the entry then says too much).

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
BOUNDARY = {"python/py/types.hpp"}

BAD_ALLOC = re.compile(r"\bcatch\s*\(\s*(?:const\s+)?std::bad_alloc\b[^)]*\)")
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*(?:\.\.\.|(?:const\s+)?std::exception\b[^)]*)\)\s*\{")
MEMORY_ERROR = re.compile(r"\b(PyErr_NoMemory|PyExc_MemoryError|catch_memory_error)\b")
SPEAKS = re.compile(r"bad_alloc|not_enough_memory|OutOfMemory|NoMemory|no_memory|MemoryError|"
                    r"allocation fail|failed allocation|out of memory|unless_allocation_fails|"
                    r"until_memory_returns", re.I)

# file (relative to src/) -> (number of places, why they are there and not in the home).
# A task nobody awaits has no caller to throw to: its own top frame is where a failed
# allocation ends it, and a coroutine's co_await cannot be wrapped by a helper whose frame would
# itself be allocated outside the catch.
ALLOWED = {
    "modbus/canfd_link.cpp": (1, "a CAN FD exchange's callables run on the blocking pool: its failure is "
                                 "turned into the exchange's result there, for the awaiting task"),
    "proto/message_stream.cpp": (1, "the message-stream task nobody awaits: a failed wait or copy loses that "
                                    "item, as a lag would"),
    "python/bridge.hpp": (1, "the awaited call's task: the top of every hand call's coroutine, where its "
                             "failure is kept for the future (MemoryError at the boundary)"),
    "serial/stream.cpp": (1, "the serial stream's reader task nobody awaits: a failed allocation costs a pause, "
                             "and the reader reads on"),
    "zelto/api/touch_stream.cpp": (2, "the touch-sensor stream's task nobody awaits: a failed allocation "
                                      "costs one poll, not the stream; and a start that cannot spawn it frees "
                                      "its slot (a catch-all there trips g++ 12's false mismatched-new-delete "
                                      "warning on the inlined coroutine)"),
    "zelto/device_ota_cmd.cpp": (1, "the command-protocol update's task nobody awaits: it ends Aborted, "
                                    "saying why, and closes its port"),
    "zelto/device_ota_msg.cpp": (1, "the message-protocol update's task nobody awaits: it ends Aborted, "
                                    "saying why, and closes its port"),
    "zelto/device_ota_reports.cpp": (1, "the update's report consumer nobody awaits: what it took goes back "
                                        "(a batch is dropped after a second failure in a row, with an error line; "
                                        "the report of the end never), and a new consumer goes on, started once "
                                        "memory returns"),
}


def places(code):
    """[(line, what)] of every place in `code` (comments and strings removed) that handles a
    failed allocation."""
    found = []
    for m in BAD_ALLOC.finditer(code):
        found.append((code.count("\n", 0, m.start()) + 1, "std::bad_alloc catch"))
    for m in CATCH_ALL.finditer(code):
        if MEMORY_ERROR.search(group_at(code, m.end() - 1)[0]):
            found.append((code.count("\n", 0, m.start()) + 1, "catch-all into MemoryError"))
    return sorted(found)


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
