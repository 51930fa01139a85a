#!/usr/bin/env python3
"""Writes the type stubs of wv_zelto_sdk (__init__.pyi, zelto.pyi, qab.pyi) into a folder.

    python scripts/gen_stubs.py --module-dir DIR --types-dir DIR OUT

The build runs it on the built module (see "Type stubs" in CMakeLists.txt; `bash scripts/stubs.sh
DIR` for a cross build). Names, their order, text signatures, defaults, enumeration members and
the runtime docstrings come from the module itself as it registers them; the Python types of the
hand client's methods and of the records' attributes come from the operation and record tables
through the helper module wv_stub_types. The help an editor shows on hover is written once, as
data: scripts/stub_docs/{root,zelto,qab}.py each hold DOCS, the docstring of every class, function
and method of one module keyed by its name inside the module ("PyModbusClient.get_device_info");
a key that names nothing the stubs define stops the generator. The functions and classes written by hand in the Python face
take their types from HAND_WRITTEN below: a registered name missing there, or an entry whose
parameters differ from the text signature, stops the generator, so the stubs cannot drift.
"""
from __future__ import annotations

import argparse
import inspect
import json
import keyword
import os
import re
import runpy
import sys
import types

# Hand calls return an asyncio future of the running loop; a call that returns nothing resolves
# to an empty tuple, a write of the serial stream and of the kit device to None.
UNIT = "asyncio.Future[tuple[()]]"
WRITE = "asyncio.Future[None]"

# name: ({parameter: type}, result type); for a class, {member: entry}, "__init__" for its
# constructor. Parameter order and names are checked against the text signatures.
HAND_WRITTEN = {
    "get_bytes": ({}, "str"),
    "available_usb_ports": ({"vid": "int", "pid": "int"}, "bytes"),
    "set_msg_resp_callback": ({"func": "Callable[[str, str], object]"}, "None"),
    "set_eeg_data_callback": ({"func": "object"}, "None"),
    "set_imu_data_callback": ({"func": "object"}, "None"),
    "set_imp_data_callback": ({"func": "object"}, "None"),
    "set_canfd_tx_callback": ({"func": "Callable[[int, int, list[int]], object]"}, "None"),
    "set_canfd_rx_callback": ({"func": "Callable[[int], tuple[int, Sequence[int]]]"}, "None"),
    "set_touch_sensor_callback": ({"func": "Callable[[int, list[TouchSensorItem]], object]"}, "None"),
    "init_config": ({"fw_type": "ZeltoFirmwareType", "protocol_type": "ZeltoProtocolType | None",
                     "level": "LogLevel | None", "max_bytes": "int | None"}, "None"),
    "canfd_open": ({"baudrate": "BaudrateCAN", "slave_id": "int"}, "asyncio.Future[PyModbusClient]"),
    "modbus_open": ({"port_name": "str", "baudrate": "Baudrate"}, "asyncio.Future[PyModbusClient]"),
    "modbus_close": ({"client": "PyModbusClient"}, UNIT),
    "list_available_ports": ({}, "bytes"),
    **{f"qab_set_{kind}_buffer_cfg": ({param: "int"}, "None")
       for kind, param in (("flex", "buff_len"), ("afe", "buff_len"), ("imu", "imu_buffer_len"),
                           ("mag", "mag_buffer_len"))},
    **{f"qab_clear_{kind}_buffer": ({}, "None") for kind in ("flex", "afe", "imu", "mag")},
    **{f"get_{kind}_buffer": ({"take": "int", "clean": "bool"}, f"list[list[{row}]]")
       for kind, row in (("flex", "float"), ("afe", "float"), ("imu", "int"), ("mag", "int"))},
    "PyModbusClient": {
        "__init__": ({"port_name": "str", "baudrate": "int", "slave_id": "int", "is_canfd": "bool | None"}, "None"),
    },
    "MessageParser": {
        "__init__": ({"device_id": "str", "msg_type": "MsgType"}, "None"),
        "receive_data": ({"device_id": "str", "data": "bytes"}, "None"),
        "start_message_stream": ({}, UNIT),
    },
    "MessageStream": {
        "__aiter__": ({}, "MessageStream"),
        "__anext__": ({}, "asyncio.Future[bytes]"),
    },
    "PySerialStream": {
        "__init__": ({"port_name": "str", "baudrate": "int"}, "None"),
        "start_data_stream": ({"py_parser": "MessageParser"}, WRITE),
        "write_data": ({"data": "Sequence[int]"}, WRITE),
    },
    "PyQabDevice": {
        "__init__": ({"port_name": "str", "baudrate": "int"}, "None"),
        "start_data_stream": ({"py_parser": "MessageParser"}, WRITE),
        **{name: ({}, WRITE) for name in ("get_dongle_info", "get_dongle_pair_stat", "get_dongle_pair_cfg",
                                          "get_device_info", "get_port_stat", "get_sensor_cfg",
                                          "start_sensor_data_stream", "stop_sensor_data_stream")},
        "set_flex_config": ({"fs": "SamplingRate"}, WRITE),
        "set_afe_config": ({"afe_sr": "AfeSampleRate", "channel_bits": "int"}, WRITE),
        "set_imu_config": ({"imu_sr": "QabImuSampleRate"}, WRITE),
    },
}

# Special methods listed like named ones (an enumeration's follow from its kind).
DUNDERS = ("__aiter__", "__anext__")
HEADER = "# Type stubs of {name}, made by scripts/gen_stubs.py from the built module: do not edit.\n"
STUB_FILES = {"wv_zelto_sdk": "__init__.pyi", "wv_zelto_sdk.zelto": "zelto.pyi", "wv_zelto_sdk.qab": "qab.pyi"}
DOCS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_docs")
DOC_FILES = {"wv_zelto_sdk": "root.py", "wv_zelto_sdk.zelto": "zelto.py", "wv_zelto_sdk.qab": "qab.py"}


class StubError(Exception):
    pass


def text_params(obj, is_method):
    """[(name, default or inspect.Parameter.empty)] from the runtime text signature, without self."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        raise StubError(f"{obj!r} has no text signature")
    params = list(sig.parameters.values())
    if is_method:
        params = params[1:]
    return [(p.name, p.default) for p in params]


def params_text(runtime, typed, where):
    names = [n for n, _ in runtime]
    if names != list(typed):
        raise StubError(f"{where}: text signature has {names}, types are given for {list(typed)}")
    out = []
    for name, default in runtime:
        text = f"{name}: {typed[name]}"
        if default is not inspect.Parameter.empty:
            text += f" = {default!r}"
        out.append(text)
    return out


def load_docs(folder=DOCS_DIR):
    """{module: {qualified name: docstring}} from the DOCS of each file in stub_docs/, cleaned as
    inspect.cleandoc does (so an entry may be indented to sit well in its file)."""
    out = {}
    for mod_name, file in DOC_FILES.items():
        path = os.path.join(folder, file)
        docs = runpy.run_path(path).get("DOCS")
        if not isinstance(docs, dict):
            raise StubError(f"{path}: no DOCS dict")
        out[mod_name] = {key: clean_doc(text, f"{file}: {key}") for key, text in docs.items()}
    return out


def clean_doc(text, where):
    if not isinstance(text, str) or not text.strip():
        raise StubError(f"{where}: a docstring must be a non-empty str")
    text = inspect.cleandoc(text)
    # Written between triple quotes as it is: nothing in it may end the literal or escape.
    if '"""' in text or text.endswith('"') or "\\" in text:
        raise StubError(f"{where}: a docstring may hold no backslash, no triple quote and no final quote")
    return text


def def_line(name, params, result, indent=""):
    args = ", ".join(params)
    return f"{indent}def {name}({args}) -> {result}: ..."


def doc_lines(doc, indent):
    if not doc:
        return []
    if "\n" in doc:
        first, rest = doc.split("\n", 1)
        body = "\n".join(indent + line if line else "" for line in rest.split("\n"))
        return [f'{indent}"""{first}\n{body}\n{indent}"""']
    return [f'{indent}"""{doc}"""']


def with_doc(line, doc):
    """A one-line def ("def f(...) -> T: ...") as [line] or, given a docstring, as its header and
    the docstring indented one level further."""
    if not doc:
        return [line]
    indent = line[:len(line) - len(line.lstrip())]
    return [line[:-len(" ...")]] + doc_lines(doc, indent + "    ")


def class_doc(cls):
    doc = cls.__doc__ or ""
    # A class with a text signature documents it first: "Name(...)\n--\n\n" then its text.
    if "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return doc.strip("\n")


def public_members(cls):
    return [n for n in vars(cls) if not n.startswith("_") or n in DUNDERS]


def is_enum(cls):
    return any(isinstance(v, cls) for v in vars(cls).values())


class Generator:
    def __init__(self, root, tables, docs=None):
        self.root = root
        self.ops = tables["ops"]
        self.records = tables["records"]
        self.modules = {"wv_zelto_sdk": root, "wv_zelto_sdk.zelto": root.zelto, "wv_zelto_sdk.qab": root.qab}
        self.home = {}  # class name -> module whose stub defines it
        for mod_name, mod in self.modules.items():
            for name, obj in vars(mod).items():
                if isinstance(obj, type):
                    self.home[name] = mod_name
        self.unregistered = [name for name in self.records if name not in self.home]
        # A class no module holds gets a private name in the stubs: they offer no name the module
        # lacks, and neither type checkers nor editors offer a stub's private names.
        self.private = {name: "_" + name for name in self.unregistered}
        for name in self.unregistered:
            self.home[self.private[name]] = self.records[name]["module"]
        self.used_hand_written = set()
        self.docs = docs if docs is not None else {name: {} for name in STUB_FILES}
        self.used_docs = set()  # (module, key)
        self.current = None  # the module whose stub is being written

    def doc(self, key):
        """The docstring stub_docs/ gives the name `key` of the module being written, if any."""
        doc = self.docs[self.current].get(key)
        if doc is not None:
            self.used_docs.add((self.current, key))
        return doc

    def class_docstring(self, cls):
        return doc_lines(self.doc(cls.__name__) or class_doc(cls), "    ")

    # ---- one entry of HAND_WRITTEN
    def hand_written(self, key):
        if key not in HAND_WRITTEN:
            raise StubError(f"{key}: registered, but scripts/gen_stubs.py has no types for it")
        self.used_hand_written.add(key)
        return HAND_WRITTEN[key]

    # ---- classes
    def enum_class(self, cls):
        lines = [f"class {cls.__name__}:"] + self.class_docstring(cls)
        for name, value in vars(cls).items():
            if isinstance(value, cls):
                if keyword.iskeyword(name):  # no stub can name it
                    lines.append(f"    # {name}: reached as getattr({cls.__name__}, {name!r})")
                else:
                    lines.append(f"    {name}: ClassVar[{cls.__name__}]")
        if getattr(cls, "__text_signature__", None):
            runtime = text_params(cls, False)
            lines.append(def_line("__init__", ["self"] + params_text(runtime, {"value": "int"}, cls.__name__),
                                  "None", "    "))
        if "__int__" in vars(cls):
            lines.append(def_line("__int__", ["self"], "int", "    "))
        if "int_value" in vars(cls):
            lines += ["    @property", def_line("int_value", ["self"], "int", "    ")]
        lines += [def_line("__eq__", ["self", "other: object"], "bool", "    "),
                  def_line("__ne__", ["self", "other: object"], "bool", "    ")]
        if cls.__hash__ is None:
            lines.append("    __hash__: ClassVar[None]  # type: ignore[assignment]")
        return lines

    def stub_type(self, text):
        """A type as the stubs name it (the private names of unregistered classes)."""
        for name, private in self.private.items():
            text = re.sub(rf"\b{name}\b", private, text)
        return text

    def record_class(self, cls, table, decorators=()):
        stub_name = self.private.get(cls.__name__, cls.__name__)
        lines = list(decorators) + [f"class {stub_name}:"] + self.class_docstring(cls)
        fields = {name: (self.stub_type(typ), self.stub_type(arg)) for name, typ, arg in table["fields"]}
        methods = {name: self.stub_type(result) for name, result in table["methods"]}
        if getattr(cls, "__text_signature__", None):
            runtime = text_params(cls, False)
            typed = {name: arg for name, (_, arg) in fields.items()}
            lines.append(def_line("__init__", ["self"] + params_text(runtime, typed, cls.__name__), "None", "    "))
        members = public_members(cls)
        if set(members) != set(fields) | set(methods):
            raise StubError(f"{cls.__name__}: the class has {sorted(members)}, its tables "
                            f"{sorted(set(fields) | set(methods))}")
        for name, (typ, _) in fields.items():
            if name in methods:  # a method of a field's name wins on lookup
                continue
            doc = self.doc(f"{cls.__name__}.{name}") or getattr(vars(cls)[name], "__doc__", None)
            lines += ["    @property"] + with_doc(def_line(name, ["self"], typ, "    "), doc)
        for name, result in methods.items():
            lines += with_doc(def_line(name, ["self"], result, "    "), self.doc(f"{cls.__name__}.{name}"))
        return lines

    def client_class(self, cls):
        lines = [f"class {cls.__name__}:"] + self.class_docstring(cls)
        lines += self.hand_written_members(cls, self.hand_written(cls.__name__), only=("__init__",))
        ops = {op["name"]: op for op in self.ops}
        members = public_members(cls)
        if members != list(ops):
            raise StubError(f"{cls.__name__}: the class has {members}, the operation table {list(ops)}")
        for name in members:
            op = ops[name]
            runtime = text_params(getattr(cls, name), True)
            typed = {param: self.stub_type(typ) for param, typ in op["params"]}
            lines += with_doc(def_line(name, ["self"] + params_text(runtime, typed, f"{cls.__name__}.{name}"),
                                       f"asyncio.Future[{self.stub_type(op['result'])}]", "    "),
                              self.doc(f"{cls.__name__}.{name}"))
        return lines

    def hand_written_members(self, cls, entries, only=None):
        lines = []
        names = ["__init__"] if getattr(cls, "__text_signature__", None) else []
        if only is None:
            names += public_members(cls)
            expected = set(names)
            if expected != set(entries):
                raise StubError(f"{cls.__name__}: the class has {sorted(expected)}, types are given for "
                                f"{sorted(entries)}")
        for name in names:
            if only is not None and name not in only:
                continue
            typed, result = entries[name]
            if name == "__init__":
                runtime = text_params(cls, False)
            elif name.startswith("__"):
                runtime = []
            else:
                runtime = text_params(getattr(cls, name), True)
            lines += with_doc(def_line(name, ["self"] + params_text(runtime, typed, f"{cls.__name__}.{name}"),
                                       result, "    "), self.doc(f"{cls.__name__}.{name}"))
        return lines

    def other_class(self, cls):
        if issubclass(cls, BaseException):
            base = cls.__bases__[0].__name__
            return [f"class {cls.__name__}({base}):"] + (self.class_docstring(cls) or ["    ..."])
        lines = [f"class {cls.__name__}:"] + self.class_docstring(cls)
        lines += self.hand_written_members(cls, self.hand_written(cls.__name__))
        return lines if len(lines) > 1 else lines + ["    ..."]

    def class_lines(self, cls):
        if is_enum(cls):
            return self.enum_class(cls)
        if cls.__name__ in self.records:
            return self.record_class(cls, self.records[cls.__name__])
        if cls.__name__ == "PyModbusClient":
            return self.client_class(cls)
        return self.other_class(cls)

    # ---- functions
    def function_lines(self, fn):
        typed, result = self.hand_written(fn.__name__)
        line = def_line(fn.__name__, params_text(text_params(fn, False), typed, fn.__name__), result)
        return with_doc(line, self.doc(fn.__name__))

    # ---- one stub file
    def module_text(self, mod_name):
        mod = self.modules[mod_name]
        self.current = mod_name
        body, exported = [], list(mod.__all__)
        # Registered names in order, then the attributes kept out of __all__ (the failure classes).
        names = exported + [n for n in vars(mod) if not n.startswith("_") and n not in exported]
        for name in names:
            obj = getattr(mod, name)
            if isinstance(obj, types.ModuleType):
                if obj.__name__ in ("zelto", "qab"):
                    body.append(f"from . import {obj.__name__} as {obj.__name__}")
                else:
                    body.append(f"{name}: ModuleType  # empty")
            elif isinstance(obj, type):
                body.append("\n" + "\n".join(self.class_lines(obj)))
            elif callable(obj):
                body.append("\n" + "\n".join(self.function_lines(obj)))
            else:
                raise StubError(f"{mod_name}.{name}: neither class, function nor module")
        for name in self.unregistered:
            if self.home[self.private[name]] == mod_name:
                cls = self.find_class(name)
                body.append("\n# Not an attribute of any module: reached through the records that hold it.")
                body.append("\n".join(self.record_class(cls, self.records[name], ("@type_check_only",))))
        text = "\n".join(body) + "\n"
        return HEADER.format(name=mod_name) + self.imports(mod_name, text) + "\n__all__ = [\n" + "".join(
            f"    {name!r},\n" for name in exported) + "]\n" + text

    def find_class(self, name):
        # A record the module registers nowhere has no class until an instance is handed out: the
        # helper builds one from the same tables.
        import wv_stub_types

        return wv_stub_types.record_class(name)

    def imports(self, mod_name, text):
        # The names the code uses: a docstring's words import nothing.
        code = re.sub(r'"""[\s\S]*?"""', "", text)
        words = set(re.findall(r"\b[A-Za-z_][A-Za-z0-9_]*\b", code))
        lines = []
        if "asyncio" in words:
            lines.append("import asyncio")
        abc = sorted(words & {"Callable", "Sequence"})
        if abc:
            lines.append(f"from collections.abc import {', '.join(abc)}")
        if "ModuleType" in words:
            lines.append("from types import ModuleType")
        typing = sorted(words & {"ClassVar", "type_check_only"})
        if typing:
            lines.append(f"from typing import {', '.join(typing)}")
        elsewhere = {}
        for word in words:
            home = self.home.get(word)
            if home is not None and home != mod_name:
                elsewhere.setdefault(home, []).append(word)
        for home in sorted(elsewhere):
            lines.append(f"from {home} import {', '.join(sorted(elsewhere[home]))}")
        return "\n".join(lines) + "\n"

    def check_all_used(self):
        unused = set(HAND_WRITTEN) - self.used_hand_written
        if unused:
            raise StubError(f"types given for names the module does not register: {sorted(unused)}")
        stale = sorted(f"{mod}: {key}" for mod, docs in self.docs.items() for key in docs
                       if (mod, key) not in self.used_docs)
        if stale:
            raise StubError(f"scripts/stub_docs/ documents names the stubs do not define: {stale}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--module-dir", required=True, help="folder holding the built wv_zelto_sdk module")
    ap.add_argument("--types-dir", required=True, help="folder holding the built wv_stub_types helper")
    ap.add_argument("out", help="folder to write __init__.pyi, zelto.pyi and qab.pyi into")
    args = ap.parse_args(argv)
    sys.path[:0] = [os.path.abspath(args.module_dir), os.path.abspath(args.types_dir)]
    import wv_stub_types
    import wv_zelto_sdk

    try:
        gen = Generator(wv_zelto_sdk, json.loads(wv_stub_types.tables()), load_docs())
        texts = {STUB_FILES[name]: gen.module_text(name) for name in STUB_FILES}
        gen.check_all_used()
    except StubError as e:
        print(f"gen_stubs: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for file, text in texts.items():
        with open(os.path.join(args.out, file), "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
