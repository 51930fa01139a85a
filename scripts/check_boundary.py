#!/usr/bin/env python3
"""Fails when a function of the module reaches CPython without the exception boundary
(`py::guarded`, src/python/py/types.hpp): a C++ exception escaping into CPython's C frames ends
the process, so every function that CPython calls directly is entered through the boundary.

Under src/ it reads, as text:
- every method table row (a brace group with a METH_ flag): its function is `as_cfunc<F>()`;
- every type slot (`{Py_tp_..., value}`, likewise Py_nb_/Py_sq_/Py_mp_/Py_am_/Py_bf_) that holds
  a function: its value is `as_slot<F>()`;
- every getter and setter row (`PyGetSetDef`): each function is `guarded<F>`;
- every module definition (`PyModuleDef`): no slots, traverse, clear or free function of its own;
- every module init (`PyInit_...`): it returns `guarded<F>()`;
- no table field is assigned a function afterwards (`ml_meth =`, `pfunc =`).
A value may also be a name that its file declares `GuardedCFunc` or `GuardedSlot`, which only
as_cfunc and as_slot make (the compiler keeps that side).

    python3 scripts/check_boundary.py [ROOT]
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layers import COMMENT, sources  # noqa: E402

STRING = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'')
INNERMOST = re.compile(r"\{([^{}]*)\}")

CFUNC = re.compile(r"^(?:(?:wv::)?py::)?as_cfunc<.*>\(\)$", re.S)
SLOT = re.compile(r"^(?:(?:wv::)?py::)?as_slot<.*>\(\)$", re.S)
GUARDED = re.compile(r"^&?(?:(?:wv::)?py::)?guarded<.*>$", re.S)
NONE = re.compile(r"^(?:nullptr|NULL|0)$")
SLOT_ROW = re.compile(r"^\s*(Py_(?:tp|nb|sq|mp|am|bf)_\w+)\s*,(.*)$", re.S)
# Slots that hold data, not a function.
DATA_SLOTS = {"Py_tp_doc", "Py_tp_methods", "Py_tp_getset", "Py_tp_members", "Py_tp_base", "Py_tp_bases"}
GETSET_ARRAY = re.compile(r"\bPyGetSetDef\s+\w+\s*\[\s*\w*\s*\]\s*=\s*\{")
GETSET_ROW = re.compile(r"\bPyGetSetDef\s*\{")
MODULE_DEF = re.compile(r"\bPyModuleDef\s+\w+\s*=\s*\{")
MODULE_INIT = re.compile(r"\bPyInit_\w+\s*\(\s*(?:void)?\s*\)\s*\{")
INIT_RETURN = re.compile(r"^\s*return\s+(?:(?:wv::)?py::)?guarded<[^;]*>\s*\(\s*\)\s*;\s*$", re.S)
ASSIGNED = re.compile(r"\b(ml_meth|pfunc)\s*=[^=]")
DECLARED = re.compile(r"\b(?:py::)?Guarded(CFunc|Slot)\s+(\w+)\s*[;=,)]")


def code_of(text):
    """The text without comments, string contents and line continuations; lines kept."""
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    text = STRING.sub('""', text)
    return text.replace("\\\n", " \n")


def fields(group):
    """The top-level fields of a brace group's inside (commas inside (), <> and [] do not split)."""
    out, depth, angle, cur = [], 0, 0, []
    for i, ch in enumerate(group):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "<" and i > 0 and (group[i - 1].isalnum() or group[i - 1] in "_>"):
            angle += 1
        elif ch == ">" and angle > 0 and group[i - 1] != "-":
            angle -= 1
        if ch == "," and depth == 0 and angle == 0:
            out.append("".join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    last = "".join(cur).strip()
    if last:
        out.append(last)
    return out


def group_at(code, open_at, pair="{}"):
    """The inside of the group whose opening bracket (`{`, or pair[0]) is at `open_at`, and its end."""
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] == pair[0]:
            depth += 1
        elif code[i] == pair[1]:
            depth -= 1
            if depth == 0:
                return code[open_at + 1:i], i
    return code[open_at + 1:], len(code)


def line_of(code, at):
    return code.count("\n", 0, at) + 1


def declared_names(code):
    """The names that the file declares `GuardedCFunc` or `GuardedSlot`."""
    names = {"CFunc": set(), "Slot": set()}
    for kind, name in DECLARED.findall(code):
        names[kind].add(name)
    return names


def is_declared(value, names):
    last = re.split(r"\.|->|::", value)[-1]
    return re.fullmatch(r"[\w.>:-]+", value) is not None and last in names


def alternatives(value):
    """`a ? b : c` as [b, c] (the ':' that is not part of a '::'); any other value as [value]."""
    if "?" not in value:
        return [value]
    inner = value.split("?", 1)[1]
    cuts = [i for i, ch in enumerate(inner)
            if ch == ":" and inner[i - 1:i] != ":" and inner[i + 1:i + 2] != ":"]
    if not cuts:
        return [value]
    return [inner[:cuts[0]].strip(), inner[cuts[0] + 1:].strip()]


def made_by_boundary(value, pattern, names):
    return all(pattern.match(v) or NONE.match(v) or is_declared(v, names) for v in alternatives(value))


def check_file(rel, code, names):
    problems = []
    for m in INNERMOST.finditer(code):
        inside = m.group(1)
        row = fields(inside)
        where = f"{rel}:{line_of(code, m.start())}"
        if re.search(r"\bMETH_\w+", inside) and len(row) >= 2:
            if not made_by_boundary(row[1], CFUNC, names["CFunc"]):
                problems.append(f"{where}: method table entry {row[1]} reaches Python without py::as_cfunc")
        slot = SLOT_ROW.match(inside)
        if slot and slot.group(1) not in DATA_SLOTS:
            value = slot.group(2).strip()
            if not made_by_boundary(value, SLOT, names["Slot"]):
                problems.append(f"{where}: type slot {slot.group(1)} = {value} reaches Python without py::as_slot")
    getset_groups = []
    for m in GETSET_ARRAY.finditer(code):
        inside, _ = group_at(code, m.end() - 1)
        base = m.end()
        getset_groups.extend((base + g.start(), g.group(1)) for g in INNERMOST.finditer(inside))
    for m in GETSET_ROW.finditer(code):
        inside, _ = group_at(code, m.end() - 1)
        getset_groups.append((m.start(), inside))
    for at, inside in getset_groups:
        row = fields(inside)
        for i, what in ((1, "getter"), (2, "setter")):
            if len(row) > i and not (NONE.match(row[i]) or GUARDED.match(row[i])):
                problems.append(f"{rel}:{line_of(code, at)}: {what} {row[i]} reaches Python without py::guarded")
    for m in MODULE_DEF.finditer(code):
        inside, _ = group_at(code, m.end() - 1)
        row = fields(inside)
        for i, what in ((5, "m_slots"), (6, "m_traverse"), (7, "m_clear"), (8, "m_free")):
            if len(row) > i and not NONE.match(row[i]):
                problems.append(f"{rel}:{line_of(code, m.start())}: module definition's {what} {row[i]} "
                                f"reaches Python without py::guarded")
    for m in MODULE_INIT.finditer(code):
        body, _ = group_at(code, m.end() - 1)
        if not INIT_RETURN.match(body):
            problems.append(f"{rel}:{line_of(code, m.start())}: module init does not return py::guarded<F>()")
    for m in ASSIGNED.finditer(code):
        problems.append(f"{rel}:{line_of(code, m.start())}: {m.group(1)} assigned: a table's function is "
                        f"written in its row, through py::as_cfunc or py::as_slot")
    return problems


def check(root):
    src = os.path.join(root, "src")
    problems = []
    for rel, text in sources(src):
        code = code_of(text)
        problems.extend(check_file("src/" + rel, code, declared_names(code)))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("every entry from Python passes the exception boundary")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
