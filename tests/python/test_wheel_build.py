"""The release wheels' build: the check that holds a wheel to its glibc tag, and the Zig
toolchain of scripts/wheels.sh unwinding a thread that glibc ends (as CPython ends a thread that
wants the interpreter lock while it finalises) through C++ frames."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.dirname(sys.executable)
CMAKE = shutil.which("cmake", path=BIN) or shutil.which("cmake")
NINJA = shutil.which("ninja", path=BIN) or shutil.which("ninja")
GXX = shutil.which("g++")


def load_check_wheel():
    spec = importlib.util.spec_from_file_location("check_wheel", os.path.join(ROOT, "scripts", "check_wheel.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(GXX is None, reason="g++ is installed by the set-up")
@pytest.mark.parametrize(
    "source, arch, problem",
    [
        # Needs GLIBC_2.25: too new for a wheel that claims 2.17.
        ("#include <sys/random.h>\nlong f(void* p) { return getrandom(p, 4, 0); }", "x86_64",
         "getrandom needs GLIBC_2.25 from libc.so.6"),
        # What the old glibc lacks is linked without a version; loading the module would fail.
        ('extern "C" int wv_absent(int);\nint f(int x) { return wv_absent(x); }', "x86_64",
         "wv_absent is needed without a version"),
        ('#include <cstring>\nextern "C" void* PyLong_FromLong(long);\n'
         "void* f(char* d, const char* s) { std::memcpy(d, s, 8); return PyLong_FromLong(1); }", "x86_64", None),
        ("int f(int x) { return x + 1; }", "aarch64", "built for EM_X86_64, the tag says aarch64"),
    ],
)
def test_shared_object_check(tmp_path, source, arch, problem):
    src = tmp_path / "m.cpp"
    src.write_text(source + "\n")
    so = tmp_path / "m.so"
    subprocess.run([GXX, "-shared", "-fPIC", "-O1", str(src), "-o", str(so)], check=True, timeout=120)
    problems = load_check_wheel().check_object("m.so", so.read_bytes(), arch, (2, 17))
    if problem is None:
        assert problems == []
    else:
        assert [p for p in problems if problem in p], problems


UNWIND_PROGRAM = r"""
#include <pthread.h>
#include <cstdio>
#include <stdexcept>
#include <string>

struct Cleanup {
    ~Cleanup() { std::fputs("cleanup ran\n", stdout); std::fflush(stdout); }
};

void* ended(void*) {
    Cleanup c;
    std::string held(100, 'x');
    pthread_exit(nullptr);
}

int main() {
    try {
        throw std::runtime_error("thrown and caught");
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
    }
    pthread_t t;
    pthread_create(&t, nullptr, ended, nullptr);
    pthread_join(t, nullptr);
    std::puts("joined");
    return 0;
}
"""


def zig_targets():
    return [a for a in ("x86_64", "aarch64") if os.path.exists(os.path.join(ROOT, "build", "zig", a, "toolchain.cmake"))]


@pytest.mark.skipif(not (CMAKE and NINJA), reason="cmake and ninja are installed by the set-up")
@pytest.mark.parametrize("arch", zig_targets() or [pytest.param("x86_64", marks=pytest.mark.skip(reason="scripts/wheels.sh has not run"))])
def test_thread_ended_by_glibc_runs_its_cleanups(tmp_path, arch):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.22)\nproject(unwind LANGUAGES CXX)\n"
        "set(CMAKE_CXX_STANDARD 23)\nadd_executable(unwind unwind.cpp)\n"
    )
    (tmp_path / "src" / "unwind.cpp").write_text(UNWIND_PROGRAM)
    toolchain = os.path.join(ROOT, "build", "zig", arch, "toolchain.cmake")
    for step in (
        [CMAKE, "-S", str(tmp_path / "src"), "-B", str(tmp_path / "b"), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
         f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=Release"],
        [CMAKE, "--build", str(tmp_path / "b")],
    ):
        r = subprocess.run(step, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
    exe = [str(tmp_path / "b" / "unwind")]
    if arch != os.uname().machine:
        root = os.path.join(ROOT, "build", "arm64-root")
        if not (shutil.which("qemu-aarch64-static") and os.path.isdir(root)):
            pytest.skip("qemu-aarch64-static and build/arm64-root are made by scripts/test.sh")
        exe = ["qemu-aarch64-static", "-L", root] + exe
    r = subprocess.run(exe, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "thrown and caught\ncleanup ran\njoined\n"), r.stderr
