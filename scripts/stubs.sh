#!/usr/bin/env bash
# Makes the type stubs (__init__.pyi, zelto.pyi, qab.pyi) on this machine into folder DIR, for a
# build that cannot run what it builds (a cross build): pass that build -DWV_STUBS_DIR=DIR.
#   bash scripts/stubs.sh DIR
# Builds the module and the stubs' helper for this machine in build/stubs-host (Release), with the
# Python of $PYTHON (default: .venv/bin/python when there is one, else python3).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash scripts/stubs.sh DIR" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$(dirname "$0")/.."
py=${PYTHON:-}
if [ -z "$py" ]; then
  if [ -x .venv/bin/python ]; then py="$PWD/.venv/bin/python"; else py=$(command -v python3); fi
fi
cmake -S . -B build/stubs-host -DWV_BUILD_PYTHON=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$py" \
  -DWV_STUBS_DIR= >/dev/null
cmake --build build/stubs-host --target wv_stubs -j "$(nproc)"
cp build/stubs-host/stubs/__init__.pyi build/stubs-host/stubs/zelto.pyi build/stubs-host/stubs/qab.pyi "$out/"
echo "type stubs in $out"
