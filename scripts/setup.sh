#!/usr/bin/env bash
# Prepares a fresh Debian machine: system packages, a virtual environment in .venv, and the
# module built and installed into it from a wheel. Safe to run again; it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in g++ libasio-dev libfmt-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
python3 -c 'import venv, ensurepip' >/dev/null 2>&1 || need+=(python3-venv)
# For scripts/test.sh only: clang 16 with libFuzzer and libc++ for the fuzz harnesses.
if [ "${WV_SETUP_TEST_TOOLS:-}" = 1 ]; then
  for pkg in clang-16 libfuzzer-16-dev libc++-16-dev libc++abi-16-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing system packages: ${need[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r scripts/requirements-dev.txt

# Build the wheel once (incremental in build/wheel; warnings are errors in our own builds), give
# it the manylinux tag of the oldest glibc it runs on (a package index refuses a plain linux tag),
# and install exactly that file.
rm -rf build/raw build/dist
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -Ccmake.define.WV_WERROR=ON -w build/raw .
if ! PATH="$PWD/.venv/bin:$PATH" .venv/bin/auditwheel repair --wheel-dir build/dist build/raw/wv_zelto_sdk-*.whl \
    >build/auditwheel-repair.log 2>&1; then
  cat build/auditwheel-repair.log
  exit 1
fi
.venv/bin/python -m pip install -q --force-reinstall --no-deps build/dist/wv_zelto_sdk-*.whl
