#!/usr/bin/env bash
# Sets up a fresh machine if needed, then runs every test: the wheel's stable-ABI audit, the C++
# core tests under AddressSanitizer and UBSan, the Python tests against the simulators, then the
# sanitizer and fuzz runs of scripts/test_sanitizers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
WV_SETUP_TEST_TOOLS=1 bash scripts/setup.sh

echo "== wheel: $(basename build/dist/wv_zelto_sdk-*.whl)"
.venv/bin/auditwheel show build/dist/wv_zelto_sdk-*.whl

echo "== lint: test bodies, simulators, examples"
.venv/bin/python -m pyflakes tests/isolated tests/sim examples

echo "== layers: every include of another folder of src/ is a declared dependency"
python3 scripts/check_layers.py

echo "== abi3audit"
.venv/bin/abi3audit --strict --report build/dist/wv_zelto_sdk-*.whl

echo "== C++ tests (AddressSanitizer + UBSan)"
export PATH="$PWD/.venv/bin:$PATH"
# The Python module is built here too, on the same instrumented core, for scripts/test_sanitizers.sh.
cmake -S . -B build/cpp-san -G Ninja -DWV_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DWV_BUILD_TESTS=ON -DWV_SANITIZE=ON -DWV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/cpp-san -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/cpp-san --output-on-failure -j "$(nproc)"

echo "== test-only binding module"
cmake -S . -B build/probe -G Ninja -DWV_BUILD_PYTHON=ON -DWV_BUILD_TEST_MODULE=ON -DWV_WERROR=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/probe --target wv_binding_probe wv_record_probe -j "$(nproc)"
export WV_BINDING_PROBE_DIR="$PWD/build/probe"

echo "== Python tests"
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider "$@"

bash scripts/test_sanitizers.sh
