#!/usr/bin/env bash
# Makes build/arm64-root once: the files of an arm64 Debian 12 with Python 3.11 and its headers,
# unpacked only (nothing in it is run to install it). The aarch64 wheel is built against its
# pyconfig.h and libgcc_s, and its Python runs the aarch64 smoke test under qemu-aarch64-static.
set -euo pipefail
cd "$(dirname "$0")/.."
root=build/arm64-root
if [ -x "$root/usr/bin/python3.11" ] && [ -f "$root/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h" ]; then
  exit 0
fi
command -v mmdebstrap >/dev/null || { echo "mmdebstrap is missing: apt-get install mmdebstrap (bash scripts/setup.sh does)"; exit 1; }
echo "making an arm64 Debian root in $root (mmdebstrap)"
rm -rf "$root" "$root.part"
mmdebstrap --quiet --arch=arm64 --variant=extract \
  --include=python3.11-minimal,libpython3.11-stdlib,libpython3.11-dev bookworm "$root.part"
mv "$root.part" "$root"
