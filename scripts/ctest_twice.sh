#!/usr/bin/env bash
# Runs a build tree's C++ tests twice at once, for several rounds, and prints the machine's load
# before and after each round beside each copy's outcome: how a test is shown to hold on a loaded
# machine (each copy loads it for the other).
#
#   bash scripts/ctest_twice.sh [BUILD_DIR] [ROUNDS] [-- CTEST_ARGS...]
#
# BUILD_DIR defaults to build/cpp-san, ROUNDS to 3; CTEST_ARGS to "-j $(nproc)". Each copy's full
# output is kept in BUILD_DIR/ctest_twice/round<R>-copy<C>.log. Exits non-zero if any copy failed.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/cpp-san}
rounds=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = -- ] && shift
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-j "$(nproc)")
[ -f "$dir/CTestTestfile.cmake" ] || { echo "ctest_twice: no tests built in $dir" >&2; exit 2; }
logs="$dir/ctest_twice"
mkdir -p "$logs"
load() { cut -d' ' -f1-3 /proc/loadavg; }
failed=0
echo "ctest_twice: $dir, $rounds rounds of two copies at once (ctest ${args[*]}), $(nproc) processors"
for round in $(seq 1 "$rounds"); do
  before=$(load)
  pids=()
  for copy in 1 2; do
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
      ctest --test-dir "$dir" --output-on-failure "${args[@]}" >"$logs/round$round-copy$copy.log" 2>&1 &
    pids+=($!)
  done
  codes=()
  for pid in "${pids[@]}"; do
    wait "$pid"
    codes+=($?)
  done
  echo "round $round: load before $before, after $(load)"
  for copy in 1 2; do
    log="$logs/round$round-copy$copy.log"
    summary=$(grep -E "tests passed|tests failed" "$log" | tail -n 1)
    echo "  copy $copy: exit ${codes[$((copy - 1))]}; ${summary:-no summary (see $log)}"
    grep -E "^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)" "$log" | sed 's/^/    /'
    [ "${codes[$((copy - 1))]}" -eq 0 ] || failed=1
  done
done
exit $failed
