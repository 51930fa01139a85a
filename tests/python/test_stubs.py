"""The type stubs the wheel installs (wv_zelto_sdk-stubs/) describe the module as it runs: the same
names, the same text signatures, the same enumeration members and record attributes, hand calls
typed as asyncio futures, a docstring for every public class, function and method from
scripts/stub_docs/; and mypy, given them, accepts the examples and catches the mistakes a user
makes."""
import ast
import importlib.metadata
import inspect
import keyword
import os
import subprocess
import sys
import textwrap

import pytest

import wv_zelto_sdk

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
try:
    import gen_stubs
finally:
    sys.path.pop(0)
STUB_FILES = {"wv_zelto_sdk": "__init__.pyi", "wv_zelto_sdk.zelto": "zelto.pyi", "wv_zelto_sdk.qab": "qab.pyi"}
MODULES = {"wv_zelto_sdk": wv_zelto_sdk, "wv_zelto_sdk.zelto": wv_zelto_sdk.zelto,
           "wv_zelto_sdk.qab": wv_zelto_sdk.qab}


def installed_stubs():
    files = importlib.metadata.files("wv_zelto_sdk") or []
    return {f.name: f for f in files if f.parts[0] == "wv_zelto_sdk-stubs"}


def stub_tree(module):
    path = installed_stubs()[STUB_FILES[module]].locate()
    with open(path) as f:
        return ast.parse(f.read(), str(path))


def stub_defs(body):
    """name -> node for the classes, functions and annotated names of a module or class body."""
    out = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
    return out


def stub_params(fn, is_method):
    """[(name, has default)] of a stub function, without self."""
    args = fn.args.posonlyargs + fn.args.args
    defaults = [False] * (len(args) - len(fn.args.defaults)) + [True] * len(fn.args.defaults)
    pairs = [(a.arg, d) for a, d in zip(args, defaults)]
    return pairs[1:] if is_method else pairs


def runtime_params(obj, is_method):
    try:
        params = list(inspect.signature(obj).parameters.values())
    except ValueError:  # a record's method takes no argument and has no text signature
        assert is_method and obj.__text_signature__ is None, obj
        return []
    if is_method:
        params = params[1:]
    return [(p.name, p.default is not inspect.Parameter.empty) for p in params]


def public(cls):
    return [n for n in vars(cls) if not n.startswith("_") or n in ("__aiter__", "__anext__")]


def test_the_wheel_installs_the_stub_package():
    assert set(installed_stubs()) == {"__init__.pyi", "zelto.pyi", "qab.pyi"}


@pytest.mark.parametrize("module", list(STUB_FILES))
def test_stubs_list_what_the_module_registers(module):
    mod = MODULES[module]
    tree = stub_tree(module)
    defs = stub_defs(tree.body)
    all_node = next(n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(all_node.value) == mod.__all__
    runtime = {n for n in vars(mod) if not n.startswith("_")}
    # The child modules: "from . import zelto as zelto".
    imported = {alias.asname for n in tree.body if isinstance(n, ast.ImportFrom) and n.level == 1 for alias in n.names}
    # A class the module registers nowhere is defined for type checking only.
    only_typing = {name for name, node in defs.items() if isinstance(node, ast.ClassDef)
                   and any(getattr(d, "id", None) == "type_check_only" for d in node.decorator_list)}
    assert (set(defs) | imported) - only_typing == runtime
    for name in only_typing:
        assert not hasattr(mod, name)


def offered(body):
    """The names a stub body offers to a type checker or an editor: every name it binds except the
    private ones (a leading underscore: stub-only helpers, which neither offers)."""
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names |= {t.id for t in node.targets if isinstance(t, ast.Name)}
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only "import x as x" re-exports a name from a stub.
            names |= {a.asname for a in node.names if a.asname is not None and a.asname == a.name.split(".")[-1]}
    return {n for n in names if not n.startswith("_") or (n.startswith("__") and n.endswith("__"))}


@pytest.mark.parametrize("module", list(STUB_FILES))
def test_stubs_offer_no_name_the_module_lacks(module):
    mod = MODULES[module]
    tree = stub_tree(module)
    runtime = {n for n in vars(mod) if not n.startswith("_")}
    assert offered(tree.body) - {"__all__"} == runtime
    # A stub-only class (the rows of an ActionSequence, a class no module holds) is private.
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name.startswith("_"):
            assert any(getattr(d, "id", None) == "type_check_only" for d in node.decorator_list), node.name
            assert not hasattr(mod, node.name) and not hasattr(mod, node.name[1:]), node.name
    # And each class offers only what its runtime class has.
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and hasattr(mod, node.name):
            cls = getattr(mod, node.name)
            extra = {n for n in offered(node.body) if not hasattr(cls, n)}
            assert not extra, f"{module}.{node.name}: {sorted(extra)}"


@pytest.mark.parametrize("module", list(STUB_FILES))
def test_stub_signatures_are_the_text_signatures(module):
    mod = MODULES[module]
    checked = 0
    for name, node in stub_defs(stub_tree(module).body).items():
        if isinstance(node, ast.FunctionDef):
            assert stub_params(node, False) == runtime_params(getattr(mod, name), False), name
            checked += 1
        elif isinstance(node, ast.ClassDef) and hasattr(mod, name):
            cls = getattr(mod, name)
            members = stub_defs(node.body)
            if getattr(cls, "__text_signature__", None):
                assert stub_params(members["__init__"], True) == runtime_params(cls, False), name
            else:
                assert "__init__" not in members, f"{name} has no constructor"
            methods = {n for n, m in members.items() if isinstance(m, ast.FunctionDef)
                       and (not n.startswith("__") or n in ("__aiter__", "__anext__"))}
            assert methods == {n for n in public(cls) if not isinstance(vars(cls)[n], cls)}, name
            for n in methods:
                member = members[n]
                if any(getattr(d, "id", None) == "property" for d in member.decorator_list):
                    assert type(vars(cls)[n]).__name__ == "getset_descriptor", f"{name}.{n}"
                elif not n.startswith("__"):
                    assert stub_params(member, True) == runtime_params(getattr(cls, n), True), f"{name}.{n}"
                checked += 1
    assert checked > 0


def test_enumeration_members_are_the_runtime_members():
    for module in STUB_FILES:
        mod = MODULES[module]
        for name, node in stub_defs(stub_tree(module).body).items():
            cls = getattr(mod, name, None)
            if not isinstance(cls, type) or not any(isinstance(v, cls) for v in vars(cls).values()):
                continue
            members = [n for n, v in vars(cls).items() if isinstance(v, cls)]
            in_stub = [n for n, m in stub_defs(node.body).items() if isinstance(m, ast.AnnAssign)
                       and ast.unparse(m.annotation) == f"ClassVar[{name}]"]
            # A member named after a keyword (None) cannot be written in a stub.
            assert in_stub == [n for n in members if not keyword.iskeyword(n)], name


def test_hand_calls_are_typed_as_asyncio_futures():
    client = stub_defs(stub_defs(stub_tree("wv_zelto_sdk.zelto").body)["PyModbusClient"].body)
    results = {n: ast.unparse(m.returns) for n, m in client.items() if n != "__init__"}
    assert len(results) == len(public(wv_zelto_sdk.zelto.PyModbusClient))
    assert all(r.startswith("asyncio.Future[") for r in results.values()), results
    # A few types as the operation and record tables have them.
    assert results["get_device_info"] == "asyncio.Future[DeviceInfo]"
    assert results["get_finger_positions"] == "asyncio.Future[list[int]]"
    assert results["get_touch_sensor_status"] == "asyncio.Future[list[TouchFingerItem]]"
    assert results["set_finger_positions"] == "asyncio.Future[tuple[()]]"
    status = stub_defs(stub_defs(stub_tree("wv_zelto_sdk.zelto").body)["MotorStatusData"].body)
    assert ast.unparse(status["positions"].returns) == "bytes"
    assert ast.unparse(status["states"].returns) == "list[MotorState]"


# ---- docstrings: written once in scripts/stub_docs/, checked against the module's names --------

DOCS = gen_stubs.load_docs()
SECTIONS = ("Args:", "Returns:", "Raises:", "Attributes:", "Note:", "Example:")


def is_type_check_only(node):
    return any(getattr(d, "id", None) == "type_check_only" for d in node.decorator_list)


def is_property(node):
    return any(getattr(d, "id", None) == "property" for d in node.decorator_list)


def documented(module):
    """{DOCS key: stub node} for what must carry a docstring: every class and function of the stub,
    and every method of its classes (not a property: the class's docstring says what its
    attributes mean; not a special method other than the asynchronous iterator's)."""
    out = {}
    for node in stub_tree(module).body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = node
        elif isinstance(node, ast.ClassDef):
            # A stub-only class is the private name of a record no module holds.
            name = node.name[1:] if is_type_check_only(node) else node.name
            out[name] = node
            for member in node.body:
                if (isinstance(member, ast.FunctionDef) and not is_property(member)
                        and (not member.name.startswith("__") or member.name in ("__aiter__", "__anext__"))):
                    out[f"{name}.{member.name}"] = member
    return out


def sections(doc):
    """{section header: [entry names]} of a Google-style docstring ("" for the text before them)."""
    out, current = {"": []}, ""
    for line in doc.split("\n"):
        if line in SECTIONS:
            current = line
            out[current] = []
        elif current and line.startswith("    ") and not line.startswith("     "):
            out[current].append(line[4:].split(":", 1)[0].split(" (", 1)[0])
    return out


@pytest.mark.parametrize("module", list(STUB_FILES))
def test_stub_docs_name_only_what_the_module_has(module):
    mod = MODULES[module]
    private = {node.name[1:] for node in stub_tree(module).body
               if isinstance(node, ast.ClassDef) and is_type_check_only(node)}
    wrong = []
    for key in DOCS[module]:
        head, _, member = key.partition(".")
        if head.startswith("_") or not (hasattr(mod, head) or head in private):
            wrong.append(key)
        elif member and hasattr(mod, head) and not hasattr(getattr(mod, head), member):
            wrong.append(key)
    assert not wrong, f"scripts/stub_docs/ names what {module} lacks: {wrong}"


@pytest.mark.parametrize("module", list(STUB_FILES))
def test_every_public_name_has_its_docstring_in_the_stubs(module):
    missing, differing = [], []
    for key, node in documented(module).items():
        doc = ast.get_docstring(node, clean=True)
        if key not in DOCS[module] or not doc:
            missing.append(key)
        elif doc != DOCS[module][key]:
            differing.append(key)
    assert not missing, f"{module}: no docstring in scripts/stub_docs/ for {missing}"
    # The installed stubs were made from other docstrings than the ones in the tree: rebuild.
    assert not differing, f"{module}: stub docstrings differ from scripts/stub_docs/ for {differing}"


@pytest.mark.parametrize("module", list(STUB_FILES))
def test_stub_docstrings_name_the_arguments_and_the_result(module):
    """A summary line, and each argument under Args: in the order of the signature (a renamed or
    added argument shows here); a function or method that returns something says what, under
    Returns:; a constructed class names its constructor's arguments under Args: or Attributes:."""
    wrong = []
    for key, node in documented(module).items():
        doc = ast.get_docstring(node, clean=True)
        if not doc:
            continue
        lines = doc.split("\n")
        if not lines[0].strip() or (len(lines) > 1 and lines[1]):
            wrong.append(f"{key}: a summary line, then a blank line")
            continue
        found = sections(doc)
        if isinstance(node, ast.FunctionDef):
            params = [a.arg for a in node.args.posonlyargs + node.args.args]
            if "." in key:
                params = params[1:]
            if found.get("Args:", []) != params:
                wrong.append(f"{key}: Args: {found.get('Args:')} for {params}")
            if ast.unparse(node.returns) != "None" and "Returns:" not in found:
                wrong.append(f"{key}: no Returns:")
        else:
            init = next((m for m in node.body if isinstance(m, ast.FunctionDef) and m.name == "__init__"), None)
            enum = any(isinstance(m, ast.AnnAssign) and ast.unparse(m.annotation).startswith("ClassVar[")
                       for m in node.body)
            if init is not None and not enum:
                params = [a.arg for a in init.args.args[1:]]
                named = found.get("Args:", []) + found.get("Attributes:", [])
                if not set(params) <= set(named):
                    wrong.append(f"{key}: constructor arguments {params}, documented {named}")
    assert not wrong, "\n".join(wrong)


def test_an_editor_shows_the_docstring_of_a_hand_call():
    """What an editor's hover shows (jedi, the completion engine of IPython and of several
    editors): the installed stubs' signature and docstring of the method under the cursor."""
    jedi = pytest.importorskip("jedi")
    code = textwrap.dedent("""\
        from wv_zelto_sdk import zelto


        async def main() -> None:
            hand = await zelto.modbus_open("/dev/ttyUSB0", zelto.Baudrate.Baud115200)
            await hand.get_device_info(1)
        """)
    line = code.splitlines()[5]
    # The interpreter running the tests, whatever VIRTUAL_ENV names.
    script = jedi.Script(code, environment=jedi.InterpreterEnvironment())
    (name,) = script.help(6, line.index("get_device_info") + 1)
    assert name.module_path == installed_stubs()["zelto.pyi"].locate()
    signature, _, doc = name.docstring().partition("\n\n")
    assert signature == "get_device_info(slave_id: int) -> asyncio.Future[DeviceInfo]"
    assert doc == DOCS["wv_zelto_sdk.zelto"]["PyModbusClient.get_device_info"]


@pytest.mark.parametrize("text,refused", [
    ('Stops. Then "quotes" inside are fine.', False),
    ('Ends on a "quote"', True),
    ('Holds """ three quotes.', True),
    ("A path C:\\dir", True),
    ("   ", True),
])
def test_a_docstring_that_cannot_sit_between_triple_quotes_is_refused(tmp_path, text, refused):
    for file in gen_stubs.DOC_FILES.values():
        (tmp_path / file).write_text("DOCS = {}\n")
    (tmp_path / "zelto.py").write_text(f"DOCS = {{'modbus_open': {text!r}}}\n")
    if refused:
        with pytest.raises(gen_stubs.StubError, match="modbus_open"):
            gen_stubs.load_docs(str(tmp_path))
    else:
        assert gen_stubs.load_docs(str(tmp_path))["wv_zelto_sdk.zelto"] == {"modbus_open": text}


def test_an_indented_docstring_is_cleaned_as_help_shows_it(tmp_path):
    for file in gen_stubs.DOC_FILES.values():
        (tmp_path / file).write_text("DOCS = {}\n")
    (tmp_path / "qab.py").write_text(
        'DOCS = {"f": """Does it.\n\n        Args:\n            x: one.\n        """}\n')
    assert gen_stubs.load_docs(str(tmp_path))["wv_zelto_sdk.qab"] == {"f": "Does it.\n\nArgs:\n    x: one."}


# ---- mypy with the installed stubs -------------------------------------------------------------

def mypy(*paths):
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "tests"))
    return subprocess.run([sys.executable, "-m", "mypy", "--enable-error-code", "unused-awaitable",
                           "--follow-imports=silent", "--cache-dir", os.devnull, "--no-error-summary", *paths],
                          capture_output=True, text=True, timeout=300, cwd=ROOT, env=env)


def test_mypy_accepts_the_examples():
    r = mypy("examples")
    assert r.returncode == 0, r.stdout + r.stderr


MISTAKES = {
    "attr-defined": "info = await hand.get_devise_info(1)",
    "arg-type": "await hand.set_finger_position(1, 3, 20)",
    "unused-awaitable": "hand.set_finger_positions(1, [20, 40, 80, 80, 80, 80])",
}


@pytest.fixture(scope="module")
def mistakes_checked(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mistakes")
    for code, line in MISTAKES.items():
        (folder / f"{code.replace('-', '_')}.py").write_text(textwrap.dedent(f"""\
            import asyncio
            from wv_zelto_sdk import zelto


            async def main() -> None:
                hand = await zelto.modbus_open("/dev/ttyUSB0", zelto.Baudrate.Baud115200)
                {line}
                await zelto.modbus_close(hand)

            asyncio.run(main())
            """))
    return folder, mypy(str(folder))


@pytest.mark.parametrize("code", list(MISTAKES))
def test_mypy_reports_the_mistake(code, mistakes_checked):
    folder, r = mistakes_checked
    path = str(folder / f"{code.replace('-', '_')}.py")
    errors = [line for line in r.stdout.splitlines() if line.startswith(path) and ": error: " in line]
    # One error, on the line of the mistake, with its code.
    assert len(errors) == 1 and errors[0].startswith(f"{path}:7:") and errors[0].endswith(f"[{code}]"), r.stdout
