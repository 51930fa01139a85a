#!/usr/bin/env bash
# Builds the release wheels into build/wheelhouse/: one cp310-abi3 wheel tagged manylinux2014
# (manylinux_2_17) for x86_64 and one for aarch64, with the Zig toolchain from PyPI (its clang,
# its own libc++ linked in, and the glibc 2.17 symbols of the target). fmt and Asio are
# header-only, from Debian's packages. Each wheel is then checked: auditwheel must agree with its
# tag, and no symbol it needs from glibc may be newer than 2.17.
#
#   bash scripts/wheels.sh                              both wheels
#   WV_WHEEL_ARCHES=x86_64 bash scripts/wheels.sh       one of them
#
# Prepares what it needs first, as scripts/demo.sh and scripts/test.sh do (bash scripts/setup.sh
# --wheels: .venv with scikit-build-core, cmake, ninja, ziglang and auditwheel; libasio-dev,
# libfmt-dev; mmdebstrap for the arm64 Python headers), so it runs from a fresh clone.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "wheels: preparing this machine for the build"
bash scripts/setup.sh --wheels
top=$PWD
arches=${WV_WHEEL_ARCHES:-x86_64 aarch64}
glibc=2.17
py=$top/.venv/bin/python
export PATH="$top/.venv/bin:$PATH"
zig=$("$py" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
out=build/wheelhouse
work=$top/build/zig
mkdir -p "$out" "$work"
# Zig's cache (its libc++ and glibc stubs, built once per target) stays in the build folder.
export ZIG_GLOBAL_CACHE_DIR="$work/cache"

# fmt's and Asio's headers on their own: /usr/include also holds this machine's glibc headers,
# which must not stand in for the target's.
inc=$work/include
mkdir -p "$inc"
for h in /usr/include/asio /usr/include/asio.hpp /usr/include/fmt; do
  [ -e "$h" ] || { echo "missing $h: install libasio-dev and libfmt-dev (bash scripts/setup.sh does)"; exit 1; }
  ln -sfn "$h" "$inc/$(basename "$h")"
done

# Per target: compiler wrappers, the folder of Python's headers, the unwinder's shared library,
# and a CMake toolchain file naming them.
prepare() {
  local arch=$1 dir=$work/$1 gcc_s src pyinc
  mkdir -p "$dir/bin"
  if [ "$arch" = "$(uname -m)" ]; then
    src=$("$py" -c 'import sysconfig; print(sysconfig.get_path("include"))')
    gcc_s=/lib/$arch-linux-gnu/libgcc_s.so.1
  else
    # The target's Python headers and libgcc_s from a Debian root of that processor.
    bash scripts/arm64_root.sh
    src=$top/build/arm64-root/usr/include/python3.11
    gcc_s=$top/build/arm64-root/lib/$arch-linux-gnu/libgcc_s.so.1
  fi
  [ -f "$src/Python.h" ] || { echo "no Python headers in $src (Debian: apt-get install python3-dev)"; exit 1; }
  # Debian's pyconfig.h only picks the processor's own from a folder beside the headers, by a
  # path below /usr/include: the build gets that one in its place.
  pyinc=$dir/python-include
  rm -rf "$pyinc" && mkdir -p "$pyinc"
  cp -r "$src/." "$pyinc/"
  local own
  own=$(dirname "$src")/$arch-linux-gnu/$(basename "$src")/pyconfig.h
  [ ! -f "$own" ] || cp "$own" "$pyinc/pyconfig.h"
  # The wrappers name Zig's cache themselves: whoever calls them shares the libc++ built there.
  for tool in cc c++; do
    printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR="%s" exec "%s" %s -target %s-linux-gnu.%s "$@"\n' \
      "$ZIG_GLOBAL_CACHE_DIR" "$zig" "$tool" "$arch" "$glibc" >"$dir/bin/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR="%s" exec "%s" %s "$@"\n' "$ZIG_GLOBAL_CACHE_DIR" "$zig" "$tool" >"$dir/bin/$tool"
  done
  chmod +x "$dir/bin/"*
  # Zig links LLVM's unwinder in with its libc++. glibc ends a thread (pthread_exit, which
  # CPython calls on a thread that wants the interpreter lock while it finalises) through
  # libgcc_s's unwinder, which then runs our frames' cleanups with the other unwinder's
  # functions and crashes. So libc++ and libc++abi are linked by hand, on libgcc_s.
  echo 'int main() { return 0; }' >"$dir/probe.cpp"
  local libs
  libs=$(cd "$dir" && bin/c++ -O2 -v probe.cpp -o probe 2>&1 | grep -oE '[^ ]+/libc\+\+(abi)?\.a' | sort -u |
    xargs realpath | tr '\n' ' ')
  [ -n "$libs" ] || { echo "could not find the libc++ that Zig builds for $arch"; exit 1; }
  cat >"$dir/toolchain.cmake.new" <<TC
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $dir/bin/cc)
set(CMAKE_CXX_COMPILER $dir/bin/c++)
set(CMAKE_AR $dir/bin/ar CACHE FILEPATH "")
set(CMAKE_RANLIB $dir/bin/ranlib CACHE FILEPATH "")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "$libs $gcc_s")
foreach(kind EXE SHARED MODULE)
  # libgcc_s itself may need a newer glibc than the target's: it is the system's own at run time.
  set(CMAKE_\${kind}_LINKER_FLAGS_INIT "-nostdlib++ -Wl,--allow-shlib-undefined")
endforeach()
TC
  # CMake keeps what it found with the old one in its cache: a changed toolchain starts afresh.
  if ! cmp -s "$dir/toolchain.cmake.new" "$dir/toolchain.cmake"; then
    mv "$dir/toolchain.cmake.new" "$dir/toolchain.cmake"
    rm -rf "$dir/wheel"
  fi
  rm -f "$dir/toolchain.cmake.new"
}

# ---- type stubs for the builds that cannot run what they build --------------------------------
# The x86_64 build runs its own module here and makes the stubs itself; a build for another
# processor takes them from it (or from scripts/stubs.sh when x86_64 is not built this time).
stubs_for_cross() {
  [ -f scripts/gen_stubs.py ] || return 0
  if [ -f "$work/x86_64/wheel/stubs/__init__.pyi" ]; then
    echo "-Ccmake.define.WV_STUBS_DIR=$work/x86_64/wheel/stubs"
  else
    bash scripts/stubs.sh "$work/stubs" >&2
    echo "-Ccmake.define.WV_STUBS_DIR=$work/stubs"
  fi
}
# ---- end of type stubs ------------------------------------------------------------------------

# A target's preparation runs mostly on one core (Zig building its libc++ for the target, the
# arm64 Debian root): every target's at once, beside the builds, each build waiting for its own.
declare -A preparing
for arch in $arches; do
  prepare "$arch" >"$work/prepare-$arch.log" 2>&1 &
  preparing[$arch]=$!
done
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for arch in $arches; do
  rm -f "$out"/wv_zelto_sdk-*"_$arch.whl"
  echo "== wheel for $arch (Zig $("$zig" version), glibc $glibc)"
  started=$SECONDS
  wait "${preparing[$arch]}" || { cat "$work/prepare-$arch.log"; echo "preparing the $arch build failed"; exit 1; }
  cat "$work/prepare-$arch.log"
  dir=$work/$arch
  extra=()
  if [ "$arch" != "$(uname -m)" ]; then
    # The build backend names a wheel after the machine that builds it.
    extra+=("-Cwheel.tags=cp310-abi3-linux_$arch")
    stubs=$(stubs_for_cross)
    [ -z "$stubs" ] || extra+=("$stubs")
  fi
  rm -rf "$dir/raw" && mkdir -p "$dir/raw"
  "$py" -m pip wheel -q --no-build-isolation --no-deps -w "$dir/raw" \
    -Cbuild-dir="$dir/wheel" \
    -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
    -Ccmake.define.Python_INCLUDE_DIR="$dir/python-include" \
    -Ccmake.define.WV_FMT_INCLUDE_DIR="$inc" -Ccmake.define.ASIO_INCLUDE_DIR="$inc" \
    -Ccmake.define.WV_WERROR=ON -Ccmake.define.WV_UNITY_BUILD=ON "${extra[@]}" .
  raw=$(ls "$dir"/raw/wv_zelto_sdk-*.whl)
  # The manylinux tag, given only when auditwheel finds the wheel fits it. (auditwheel names only
  # this machine's processor after --plat; for another, it picks the oldest tag that fits, which
  # the check below requires to be manylinux2014.)
  plat=auto
  [ "$arch" != "$(uname -m)" ] || plat=manylinux2014_$arch
  auditwheel repair --plat "$plat" --only-plat -w "$out" "$raw" >"$dir/repair.log" 2>&1 ||
    { cat "$dir/repair.log"; exit 1; }
  whl=$(ls "$out"/wv_zelto_sdk-*"$arch".whl)
  echo "built $whl in $((SECONDS - started)) s"
  "$py" scripts/check_wheel.py --glibc "$glibc" "$whl"
done
