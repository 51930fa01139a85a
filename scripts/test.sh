#!/usr/bin/env bash
# Sets up a fresh machine if needed, then runs every test: the wheel's stable-ABI audit, the C++
# core tests under AddressSanitizer and UBSan, and the Python tests against the simulators.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== abi3audit"
.venv/bin/abi3audit --strict --report build/dist/wv_zelto_sdk-*.whl

echo "== C++ tests (AddressSanitizer + UBSan)"
export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp-san -G Ninja -DWV_BUILD_PYTHON=OFF -DWV_BUILD_TESTS=ON -DWV_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/cpp-san -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/cpp-san --output-on-failure -j "$(nproc)"

echo "== Python tests"
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider "$@"
