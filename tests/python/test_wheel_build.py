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


BASE64_SHIM = r"""
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/base64.hpp"

using namespace wv::utils;

extern "C" int b64_has_vector() { return detail::put_base64_vector() != nullptr; }

// path 0: the portable writer, 1: the vector one, 2: the one the writer picks.
extern "C" size_t b64_encode(int path, const uint8_t* in, size_t n, char* out) {
    const std::span<const uint8_t> data(in, n);
    char* end = path == 0 ? detail::put_base64_scalar(out, data)
              : path == 1 ? detail::put_base64_vector()(out, data)
                          : put_base64(out, data);
    return static_cast<size_t>(end - out);
}
"""


def base64_toolchains():
    """The compilers the base64 writer is built with: g++ (development) and the release wheel's
    Zig toolchain for this processor (once scripts/wheels.sh has prepared it)."""
    out = [pytest.param([f"-DCMAKE_CXX_COMPILER={GXX}"], id="g++",
                        marks=pytest.mark.skipif(GXX is None, reason="g++ is installed by the set-up"))]
    toolchain = os.path.join(ROOT, "build", "zig", "x86_64", "toolchain.cmake")
    out.append(pytest.param([f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"], id="zig",
                            marks=pytest.mark.skipif(not os.path.exists(toolchain),
                                                     reason="scripts/wheels.sh has not run")))
    return out


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        return next(line.split(":", 1)[1].split() for line in f if line.startswith("flags"))


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="the vector writer is x86_64's")
@pytest.mark.skipif(not (CMAKE and NINJA), reason="cmake and ninja are installed by the set-up")
@pytest.mark.parametrize("compiler", base64_toolchains())
def test_base64_takes_its_ssse3_path_where_the_processor_has_it(tmp_path, compiler):
    """Built for the baseline instruction set, as the wheel is, the writer asks the processor at
    run time: it has its vector path exactly where /proc/cpuinfo lists SSSE3, and its three ways
    (portable, vector, picked) write the same text as Python's base64 for every length."""
    import base64
    import ctypes
    import random

    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "shim.cpp").write_text(BASE64_SHIM)
    (tmp_path / "src" / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.22)\nproject(b64 LANGUAGES CXX)\n"
        "set(CMAKE_CXX_STANDARD 23)\n"
        f"add_library(b64 MODULE {ROOT}/src/utils/base64.cpp shim.cpp)\n"
        f"target_include_directories(b64 PRIVATE {ROOT}/src)\n"
        "target_compile_options(b64 PRIVATE -Wall -Wextra -Werror)\n"
    )
    for step in (
        [CMAKE, "-S", str(tmp_path / "src"), "-B", str(tmp_path / "b"), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
         "-DCMAKE_BUILD_TYPE=Release", *compiler],
        [CMAKE, "--build", str(tmp_path / "b")],
    ):
        r = subprocess.run(step, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
    lib = ctypes.CDLL(str(tmp_path / "b" / "libb64.so"))
    lib.b64_encode.restype = ctypes.c_size_t
    lib.b64_encode.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
    has_vector = bool(lib.b64_has_vector())
    assert has_vector == ("ssse3" in cpu_flags())
    rng = random.Random(20261214)
    for n in range(101):
        for _ in range(3):
            data = bytes(rng.getrandbits(8) for _ in range(n))
            want = base64.b64encode(data)
            for path in (0, 1, 2) if has_vector else (0, 2):
                out = ctypes.create_string_buffer(len(want) + 1)
                written = lib.b64_encode(path, data, n, out)
                assert out.raw[:written] == want, (path, n, data.hex())
