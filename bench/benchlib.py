"""Shared by the benchmarks: builds the native tools a benchmark times, always as an optimised
(Release) build in build/bench, and says which build that is; the module itself is timed as
installed in the running interpreter (the wheel is a Release build). Also the machine's load and
the median and spread of per-round figures."""
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"


def build(*targets):
    """Configures build/bench as Release (once) and builds the targets; returns their paths."""
    if not (BUILD / "CMakeCache.txt").exists():
        gen = ["-G", "Ninja"] if subprocess.run(["ninja", "--version"], capture_output=True).returncode == 0 else []
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), *gen, "-DCMAKE_BUILD_TYPE=Release",
                        "-DWV_BUILD_PYTHON=OFF", "-DWV_BUILD_TESTS=ON", "-DWV_BUILD_BENCH=ON",
                        "-DWV_WERROR=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    # The machine is shared: as many jobs as CMAKE_BUILD_PARALLEL_LEVEL says, else two.
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    subprocess.run(["cmake", "--build", str(BUILD), "-j", jobs, "--target", *targets],
                   check=True, stdout=subprocess.DEVNULL)
    found = []
    for t in targets:
        hits = [p for p in BUILD.rglob(t) if p.is_file() and os.access(p, os.X_OK)]
        if not hits:
            sys.exit(f"{t} was not built in {BUILD}")
        found.append(hits[0])
    return found


def build_type():
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1]
    return "unknown"


def describe_tools(paths):
    return f"native tools: {build_type()} build in {BUILD.relative_to(ROOT)} ({', '.join(p.name for p in paths)})"


def describe_module():
    import wv_zelto_sdk

    cache = ROOT / "build" / "wheel" / "CMakeCache.txt"
    kind = "wheel"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                kind = f"{line.split('=', 1)[1]} wheel"
    return f"module: {kind} installed at {Path(wv_zelto_sdk.__file__).parent}"


def load():
    """The machine's load averages over 1, 5 and 15 minutes, and its processor count."""
    a, b, c = os.getloadavg()
    return f"machine load: {a:.2f} {b:.2f} {c:.2f} (1/5/15 min) on {os.cpu_count()} processors"


def spread(values, digits=1):
    """Median and spread (lowest to highest) of per-round figures, as text with `digits` decimals."""
    v = sorted(values)
    m = statistics.median(v)
    return m, f"{m:,.{digits}f} ({v[0]:,.{digits}f}-{v[-1]:,.{digits}f})"


def rss_mib():
    """This process's resident memory in MiB."""
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
