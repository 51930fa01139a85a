#!/usr/bin/env bash
# Sets up a fresh machine if needed, then runs every test: the release wheels built with Zig
# (scripts/wheels.sh, which prepares what it needs itself) and checked, the aarch64 wheel driving
# the simulated hand under qemu, the C++ core tests under AddressSanitizer and UBSan (and each C++
# test file compiled on its own), the Python tests against the simulators with the x86_64 release
# wheel installed, then the sanitizer and fuzz runs of scripts/test_sanitizers.sh.
# Prints each stage's time as it ends, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

names=(); times=(); current=""; began=$SECONDS
end_stage() {
  [ -n "$current" ] || return 0
  names+=("$current"); times+=($((SECONDS - began)))
  echo "-- $current: $((SECONDS - began)) s"
  current=""
}
stage() { end_stage; current=$1; began=$SECONDS; echo "== $1"; }
summary() {
  local status=$?
  end_stage
  echo "== time per stage"
  for i in "${!names[@]}"; do printf '%6d s  %s\n' "${times[$i]}" "${names[$i]}"; done
  printf '%6d s  in all%s\n' "$SECONDS" "$([ "$status" -eq 0 ] || echo ", failed")"
}
trap summary EXIT

# First, on a fresh clone: the release wheels' build prepares what it needs itself.
stage "release wheels (Zig): x86_64 and aarch64"
bash scripts/wheels.sh

stage "set-up"
WV_SETUP_TEST_TOOLS=1 bash scripts/setup.sh --no-build
export PATH="$PWD/.venv/bin:$PATH"
wheels=(build/wheelhouse/wv_zelto_sdk-*.whl)
.venv/bin/abi3audit --strict --report "${wheels[@]}"
# The Python tests below run against the x86_64 release wheel.
.venv/bin/python -m pip install -q --force-reinstall --no-deps build/wheelhouse/wv_zelto_sdk-*_x86_64.whl

stage "aarch64 wheel on an arm64 Python (qemu)"
bash scripts/arm64_smoke.sh

stage "lint and layers"
.venv/bin/python -m pyflakes tests/isolated tests/sim examples bench
python3 scripts/check_layers.py
python3 scripts/check_boundary.py
python3 scripts/check_alloc.py

stage "C++ build (AddressSanitizer + UBSan)"
# The Python module is built here too, on the same instrumented core, for scripts/test_sanitizers.sh.
cmake -S . -B build/cpp-san -G Ninja -DWV_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DWV_BUILD_TESTS=ON -DWV_SANITIZE=ON -DWV_WERROR=ON -DWV_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build build/cpp-san -j "$(nproc)"

stage "C++ test files on their own"
# The build above batches the test files several to a file; each must also compile alone, with
# its batch's flags, so that one leaning on a batch-mate (its names, using-directives, includes)
# fails here rather than hiding until the batches change.
python3 scripts/compile_alone.py build/cpp-san -j "$(nproc)"

stage "C++ tests (AddressSanitizer + UBSan)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/cpp-san --output-on-failure -j "$(nproc)"

stage "test-only binding modules"
# Beside the probes, on the core they build anyway: the module with the failing-allocation seam
# (build/probe/seam), which the allocation sweeps run against. Unoptimised: none of them is timed,
# and it compiles in two thirds of the time.
cmake -S . -B build/probe -G Ninja -DWV_BUILD_PYTHON=ON -DWV_BUILD_TEST_MODULE=ON -DWV_ALLOC_SEAM=ON -DWV_WERROR=ON -DWV_UNITY_BUILD=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 >/dev/null
cmake --build build/probe --target wv_binding_probe wv_record_probe wv_zelto_sdk -j "$(nproc)"
export WV_BINDING_PROBE_DIR="$PWD/build/probe"
export WV_ALLOC_SEAM_DIR="$PWD/build/probe/seam"

stage "Python tests (x86_64 release wheel)"
.venv/bin/python -c 'import wv_zelto_sdk, sys; sys.exit(0 if "/site-packages/" in wv_zelto_sdk.__file__ else "not the installed wheel: " + wv_zelto_sdk.__file__)'
# Most tests wait on simulators and timeouts: two workers a core keep the cores busy. The tests
# marked serial then run alone. Either part failing fails the stage, once both have run; a part
# that the arguments leave without tests is no failure (pytest's exit 5), unless both are.
parallel=0; serial=0
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider -n "$((2 * $(nproc)))" --dist loadgroup \
  -m "not serial" "$@" || parallel=$?
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider -m serial "$@" || serial=$?
case "$parallel $serial" in "0 0" | "0 5" | "5 0") ;; *) echo "Python tests failed (exit $parallel, then $serial)"; exit 1 ;; esac

stage "sanitizer and fuzz runs"
bash scripts/test_sanitizers.sh
