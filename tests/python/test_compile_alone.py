"""scripts/compile_alone.py, which the test command runs on the sanitizer build: each source a
unity batch includes must compile on its own with its batch's flags. A file that compiles only
after a batch-mate (its using-directive, its include) fails, and is named; the batch itself,
which hides it, still compiles."""
import json
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "compile_alone.py")
CXX = shutil.which("g++") or shutil.which("c++")

pytestmark = pytest.mark.skipif(CXX is None, reason="no C++ compiler")

ALONE_A = '#include <string>\nstd::string a_name() { return "a"; }\n'
CASES = [
    # (what, sources in batch order, the ones that must fail alone)
    ("each file stands alone", {"a.cpp": ALONE_A, "b.cpp": "int b_value() { return 2; }\n"}, set()),
    ("a using-directive reaches the next file",
     {"a.cpp": "#include <string>\nusing namespace std;\nstring a_name() { return \"a\"; }\n",
      "b.cpp": '#include <string>\nstring b_name() { return "b"; }\n'}, {"b.cpp"}),
    ("an include comes from the file before",
     {"a.cpp": "#include <vector>\nint a_value() { return 1; }\n",
      "b.cpp": "int b_size() { return static_cast<int>(std::vector<int>(3).size()); }\n"}, {"b.cpp"}),
    ("a name of the file before",
     {"a.cpp": "int shared_helper() { return 1; }\n",
      "b.cpp": "int b_value() { return shared_helper(); }\n",
      "c.cpp": ALONE_A.replace("a_name", "c_name")}, {"b.cpp"}),
]


def build_tree(tmp_path, sources, outside=None):
    """A build folder with one unity batch of `sources` (in order) under tmp_path/tests, and
    `outside` batched too but under tmp_path/src."""
    build = tmp_path / "build"
    unity = build / "CMakeFiles" / "t.dir" / "Unity" / "unity_0_cxx.cxx"
    unity.parent.mkdir(parents=True)
    included = []
    for folder, files in (("tests", sources), ("src", outside or {})):
        (tmp_path / folder).mkdir(exist_ok=True)
        for name, text in files.items():
            path = tmp_path / folder / name
            path.write_text(text)
            included.append(f'/* generated */\n#include "{path}"\n')
    unity.write_text("".join(included))
    command = f"{CXX} -std=c++20 -Wall -Werror -MD -MT x.o -MF x.o.d -o x.o -c {unity}"
    (build / "compile_commands.json").write_text(
        json.dumps([{"directory": str(build), "command": command, "file": str(unity)}]))
    return build, unity


def run(build, *under):
    args = [a for u in under for a in ("--under", str(u))]
    return subprocess.run([sys.executable, SCRIPT, str(build), "-j", "2", *args], capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("what,sources,failing", CASES, ids=[c[0] for c in CASES])
def test_a_file_that_needs_its_batch_mates_fails_and_is_named(tmp_path, what, sources, failing):
    build, unity = build_tree(tmp_path, sources)
    # The batch as the unity build compiles it hides every such fault.
    batch = subprocess.run([CXX, "-std=c++20", "-Wall", "-Werror", "-fsyntax-only", str(unity)], capture_output=True,
                           text=True)
    assert batch.returncode == 0, batch.stderr
    r = run(build, tmp_path / "tests")
    named = {name for name in sources if f"{name} does not compile on its own" in r.stdout}
    assert named == failing, r.stdout
    assert r.returncode == (1 if failing else 0), r.stdout + r.stderr
    assert f"{len(sources) - len(failing)} of {len(sources)} batched sources compile on their own" in r.stdout
    assert not list(build.glob("**/*.o")), "an object was written"


def test_only_the_folders_asked_for_are_compiled(tmp_path):
    broken = {"broken.cpp": "int broken() { return undeclared_name; }\n"}
    build, _ = build_tree(tmp_path, {"a.cpp": ALONE_A}, outside=broken)
    r = run(build, tmp_path / "tests")
    assert r.returncode == 0 and "1 of 1 batched" in r.stdout, r.stdout
    r = run(build, tmp_path / "tests", tmp_path / "src")
    assert r.returncode == 1 and "broken.cpp does not compile on its own" in r.stdout, r.stdout


def test_a_build_without_batches_is_an_error_not_a_pass(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    (build / "compile_commands.json").write_text(json.dumps([{
        "directory": str(build), "command": f"{CXX} -c {tmp_path / 'a.cpp'}", "file": str(tmp_path / "a.cpp")}]))
    r = run(build, tmp_path)
    assert r.returncode != 0 and "no batched source" in r.stderr, r.stdout + r.stderr
