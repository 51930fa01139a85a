#!/usr/bin/env bash
# Prepares a fresh Debian machine: system packages, a virtual environment in .venv, and the
# module built and installed into it from a wheel. Safe to run again; it only adds what is missing.
#
#   bash scripts/setup.sh             the developers' set-up: their tools (scripts/requirements-dev.txt)
#                                     and the module built with g++ as a wheel, tagged by auditwheel
#   bash scripts/setup.sh --demo      only what building and running the module needs
#   bash scripts/setup.sh --no-build  the developers' set-up without the build (scripts/test.sh
#                                     builds the release wheels itself, with scripts/wheels.sh)
#   bash scripts/setup.sh --wheels    what scripts/wheels.sh needs (it runs this itself): the
#                                     developers' tools, and mmdebstrap for the arm64 Python headers
#
# WV_SETUP_TEST_TOOLS=1 adds what scripts/test.sh needs besides: clang 16 with libFuzzer and
# libc++ for the fuzz harnesses, mmdebstrap and qemu-user-static for the aarch64 wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-dev}
case "$mode" in dev | --demo | --no-build | --wheels) ;;
  *) echo "usage: bash scripts/setup.sh [--demo | --no-build | --wheels]" >&2; exit 2 ;;
esac
say() { echo "setup: $*"; }

need=()
pkgs=(g++ libasio-dev libfmt-dev)
case "$mode" in
  --demo) ;;
  --wheels) pkgs+=(mmdebstrap) ;;
  *) pkgs+=(libgtest-dev) ;;
esac
if [ "${WV_SETUP_TEST_TOOLS:-}" = 1 ]; then
  pkgs+=(clang-16 libfuzzer-16-dev libc++-16-dev libc++abi-16-dev mmdebstrap qemu-user-static)
fi
for pkg in "${pkgs[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
PY=${PYTHON:-python3}
"$PY" -c 'import venv, ensurepip' >/dev/null 2>&1 || need+=(python3-venv)
# The module is built against the interpreter's headers (Debian keeps them in python3-dev).
"$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' ||
  need+=(python3-dev)
if [ ${#need[@]} -gt 0 ]; then
  say "installing Debian packages: ${need[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
else
  say "Debian packages: all there"
fi

if [ ! -x .venv/bin/python ]; then
  say "making the virtual environment .venv ($("$PY" --version))"
  "$PY" -m venv .venv
fi
if [ "$mode" = --demo ]; then
  say "installing the build tools into .venv (scripts/requirements-build.txt)"
  .venv/bin/python -m pip install -q -r scripts/requirements-build.txt
else
  say "installing the developers' tools into .venv (scripts/requirements-dev.txt)"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r scripts/requirements-dev.txt
fi
case "$mode" in --no-build | --wheels) exit 0 ;; esac

# Build the wheel once (into build/raw, incremental in its build tree build/wheel; warnings are
# errors in our own builds) and install exactly that file. The developers' wheel gets the
# manylinux tag of the oldest glibc it runs on, in build/dist (a package index refuses a plain
# linux tag); the demo's stays on this machine.
say "building the module with g++ into a wheel in build/raw (build tree build/wheel; a few minutes the first time)"
rm -rf build/raw build/dist
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -Ccmake.define.WV_WERROR=ON -w build/raw .
wheel=(build/raw/wv_zelto_sdk-*.whl)
if [ "$mode" = dev ]; then
  say "tagging the wheel with auditwheel (build/dist)"
  if ! PATH="$PWD/.venv/bin:$PATH" .venv/bin/auditwheel repair --wheel-dir build/dist "${wheel[@]}" \
      >build/auditwheel-repair.log 2>&1; then
    cat build/auditwheel-repair.log
    exit 1
  fi
  wheel=(build/dist/wv_zelto_sdk-*.whl)
fi
say "installing $(basename "${wheel[0]}") into .venv"
.venv/bin/python -m pip install -q --force-reinstall --no-deps "${wheel[@]}"
