#!/usr/bin/env bash
# Drives the simulated hand from the aarch64 wheel's module on an arm64 Python, emulated by
# qemu-aarch64-static (no binfmt_misc needed): the wheel is unpacked onto PYTHONPATH of the
# arm64 Debian root's Python 3.11 (scripts/arm64_root.sh), and scripts/arm64_smoke.py talks to
# tests/sim/sim_hand.py, which runs natively on the other end of a pseudo-terminal.
# The emulated processor is a Cortex-A53, an ARMv8.0 core of the boards robots carry (qemu's
# default model has every later extension): an instruction the wheel needs beyond ARMv8.0 stops
# the smoke with SIGILL.
# Needs build/wheelhouse/*aarch64.whl (scripts/wheels.sh) and the set-up's .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
wheel=$(ls build/wheelhouse/wv_zelto_sdk-*_aarch64.whl 2>/dev/null | head -n 1)
[ -n "$wheel" ] || { echo "no aarch64 wheel in build/wheelhouse: run bash scripts/wheels.sh first"; exit 1; }
command -v qemu-aarch64-static >/dev/null ||
  { echo "qemu-aarch64-static is missing: apt-get install qemu-user-static (bash scripts/setup.sh does)"; exit 1; }
bash scripts/arm64_root.sh
root=build/arm64-root
site=build/arm64-smoke/site
export QEMU_CPU=cortex-a53
rm -rf "$site" && mkdir -p "$site"
.venv/bin/python -m zipfile -e "$wheel" "$site"
echo "== aarch64 smoke: $(basename "$wheel") on arm64 $(qemu-aarch64-static -L "$root" "$root/usr/bin/python3.11" --version) under qemu-aarch64-static, processor model $QEMU_CPU"

coproc SIM { exec .venv/bin/python tests/sim/sim_hand.py --firmware V2Basic </dev/null; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
read -r -t 30 port <&"${SIM[0]}" || { echo "the simulated hand did not start"; exit 1; }
status=0
PYTHONPATH="$PWD/$site" PYTHONDONTWRITEBYTECODE=1 timeout 300 \
  qemu-aarch64-static -L "$root" "$root/usr/bin/python3.11" scripts/arm64_smoke.py "$port" || status=$?
kill "$sim_pid" 2>/dev/null || true  # the simulated hand serves until SIGTERM
wait "$sim_pid" 2>/dev/null || true
trap - EXIT
echo "aarch64 smoke: $((SECONDS - started)) s"
exit "$status"
