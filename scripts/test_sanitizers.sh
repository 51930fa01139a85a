#!/usr/bin/env bash
# The checks that need instrumented builds, each bounded in time: the Python tests of threads,
# cancellation, exit, streams and the firmware update against the module built with
# AddressSanitizer and UBSan (build/cpp-san, built by scripts/test.sh); the runtime and its
# primitives under ThreadSanitizer; the fuzz harnesses under libFuzzer with ASan and UBSan.
# Run by scripts/test.sh after setup; WV_FUZZ_SECONDS sets each harness's time (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
jobs="$(nproc)"

echo "== Python tests against the module under AddressSanitizer + UBSan"
module=$(ls build/cpp-san/wv_zelto_sdk*.so)
(
  export PYTHONPATH="$PWD/build/cpp-san"
  # The interpreter is not instrumented: the sanitizer runtimes are loaded first. Python keeps
  # its objects at exit, so leak reports would be noise.
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  got=$(.venv/bin/python -c 'import wv_zelto_sdk; print(wv_zelto_sdk.__file__)')
  [ "$got" = "$PWD/$module" ] || { echo "imported $got instead of $module"; exit 1; }
  export WV_STORM_SECONDS=4  # the storm test's length: the instrumented module is slower
  tests=(
    tests/python/test_exit_stress.py tests/python/test_exit_gate.py tests/python/test_hand_exit.py
    tests/python/test_hand_client.py tests/python/test_touch_stream.py tests/python/test_serial_stream.py
    tests/python/test_kit_device.py tests/python/test_dfu_ota.py tests/python/test_dfu_cmd.py
    tests/python/test_hand_canfd.py tests/python/test_loops_share_link.py tests/python/test_bridge_delivery.py
    tests/python/test_kit_feed_bound.py tests/python/test_storm.py
  )
  # As in scripts/test.sh: parallel workers, then the tests marked serial alone (none there is
  # pytest's exit 5); both parts run.
  parallel=0; serial=0
  timeout 900 .venv/bin/python -m pytest -q -p no:cacheprovider -n "$((2 * jobs))" --dist loadgroup \
    -m "not serial" "${tests[@]}" || parallel=$?
  timeout 600 .venv/bin/python -m pytest -q -p no:cacheprovider -m serial "${tests[@]}" || serial=$?
  [ "$parallel" -eq 0 ] && { [ "$serial" -eq 0 ] || [ "$serial" -eq 5 ]; }
)

echo "== ThreadSanitizer: the runtime and its primitives"
cmake -S . -B build/tsan -G Ninja -DWV_BUILD_PYTHON=OFF -DWV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan --target wv_runtime_tsan wv_alloc_tsan -j "$jobs"
# setarch -R: ThreadSanitizer of g++ 12 fails to map its shadow on kernels that randomise more
# address bits. Three rounds: the racing tests try other interleavings.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 600 setarch "$(uname -m)" -R \
  build/tsan/wv_runtime_tsan --gtest_repeat=3 --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 300 setarch "$(uname -m)" -R \
  build/tsan/wv_alloc_tsan --gtest_repeat=3 --gtest_brief=1
echo "ThreadSanitizer: no race and every test passed, three rounds"

echo "== libFuzzer harnesses (AddressSanitizer + UBSan)"
# clang-16 with libc++ 16: bookworm's clang cannot build the core against libstdc++ 12's
# std::expected.
CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DWV_BUILD_PYTHON=OFF -DWV_FUZZ=ON -DWV_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g -stdlib=libc++ -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ >/dev/null
harnesses=(frame_parser pb_decode modbus_reply dfu_cutter)
cmake --build build/fuzz -j "$jobs" --target "${harnesses[@]/#/fuzz_}"
seconds=${WV_FUZZ_SECONDS:-20}
# Each harness runs on one core for its time: as many run at once as there are cores, and their
# results are reported in order.
fuzz_one() {
  local h=$1 work="build/fuzz/work/$1" regress=()
  rm -rf "$work" && mkdir -p "$work" build/fuzz/crashes
  # Seeds and kept crash inputs first, then new inputs for a bounded time; the repository's
  # corpus is read, never written.
  [ -d "tests/fuzz/regressions/$h" ] && regress=("tests/fuzz/regressions/$h")
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/tests/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$h-" "$work" "tests/fuzz/corpus/$h" "${regress[@]}" >"$work.log" 2>&1
}
failed=()
for ((i = 0; i < ${#harnesses[@]}; i += jobs)); do
  pids=()
  for h in "${harnesses[@]:i:jobs}"; do
    fuzz_one "$h" &
    pids+=($!)
  done
  for j in "${!pids[@]}"; do
    failed[i + j]=0
    wait "${pids[$j]}" || failed[i + j]=1
  done
done
for i in "${!harnesses[@]}"; do
  h=${harnesses[$i]}
  log="build/fuzz/work/$h.log"
  if [ "${failed[$i]}" = 1 ]; then
    tail -n 60 "$log"
    echo "fuzz_$h failed (input kept in build/fuzz/crashes/)"
    exit 1
  fi
  echo "fuzz_$h: $(grep -oE '[0-9]+$' <(grep -E '^stat::number_of_executed_units' "$log")) inputs," \
    "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | grep -oE 'cov: [0-9]+ ft: [0-9]+'), no crash"
done
