#!/usr/bin/env bash
# Installs what is missing, builds the tracker twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both builds. Each ctest run
# starts and stops its own private MariaDB instance under its build directory. Then the
# tests of the concurrent parts (peer service, content map, matching, threads) run under
# ThreadSanitizer, and every fuzz target runs for FUZZ_SECONDS (default 30), all at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -gt 8 ] && jobs=8

scripts/build.sh release
scripts/build.sh asan

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
status=0
# What failed, repeated at the very end so that the last lines of a long log name it.
failures=()
flaky=()
# A test that fails is run once more on its own. One that then passes is listed as flaky at
# the end (its first output stays in the log above) and does not fail the run; one that fails
# again does.
run_ctest() {  # label, build dir, timeout, more ctest arguments
  local extra=("${@:4}")
  ctest --test-dir "$2" -j "$jobs" --output-on-failure --timeout "$3" "${extra[@]}" && return 0
  local failed="$2/Testing/Temporary/LastTestsFailed.log" first=()
  if [ ! -s "$failed" ]; then
    status=1; failures+=("$1: ctest failed"); return
  fi
  while IFS= read -r line; do first+=("${line#*:}"); done < "$failed"
  echo "== $1: running the ${#first[@]} failed test(s) once more =="
  # The database fixture comes with them: ctest adds the setup and cleanup tests it needs.
  local again=()
  # ctest rewrites the list only when something failed again.
  if ! ctest --test-dir "$2" --rerun-failed --output-on-failure --timeout "$3"; then
    while IFS= read -r line; do again+=("${line#*:}"); done < "$failed"
  fi
  for t in "${first[@]}"; do
    if printf '%s\n' "${again[@]}" | grep -qxF -- "$t"; then
      status=1; failures+=("$1: $t")
    else
      flaky+=("$1: $t")
    fi
  done
}
# The plain run includes the label "galera": the database tests once more against a private
# three-node Galera cluster, and the failover tests (each with a cluster of its own). The
# sanitizer run leaves them out: the code they run is the same.
echo "== tests: plain build =="
run_ctest plain build 300
echo "== tests: sanitizer build =="
run_ctest sanitizer build-asan 600 -LE galera

echo "== tests of the concurrent parts: ThreadSanitizer build =="
tsan_tests=(test_peerservice test_content test_matching test_base test_dashboard)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_TSAN=ON >/dev/null
# The base tests start the tracker binary once (a failing tracker-list download).
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}" tracker
for t in "${tsan_tests[@]}"; do
  # The dashboard's end-to-end tests need ctest's database and a browser; its own threads
  # are covered by the rest of its tests.
  filter="*"
  [ "$t" = test_dashboard ] && filter="-DashboardEndToEnd.*:DashboardOutage.*"
  # The peer service's counting tests at scale run on one thread (ASan covers their memory).
  [ "$t" = test_peerservice ] && filter="-*OwnFiles.*:*StateAtScale.*"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "build-tsan/tests/$t" --gtest_brief=1 \
    --gtest_filter="$filter" \
    || { echo "$t: FAILED under ThreadSanitizer"; status=1; failures+=("tsan: $t"); }
done

echo "== fuzz targets: ${FUZZ_SECONDS:-30} s each =="
scripts/build.sh fuzz >/dev/null
pids=()
targets=($(scripts/fuzz.sh list))
for t in "${targets[@]}"; do
  scripts/fuzz.sh "$t" "${FUZZ_SECONDS:-30}" > "build-fuzz/$t.log" 2>&1 &
  pids+=($!)
done
fuzz_failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "build-fuzz/${targets[$i]}.log")"
  else
    echo "fuzz ${targets[$i]}: FAILED"; tail -n 60 "build-fuzz/${targets[$i]}.log"; fuzz_failed=$((fuzz_failed + 1))
    failures+=("fuzz: ${targets[$i]}")
  fi
done
[ "$fuzz_failed" -eq 0 ] || status=1
echo "fuzz targets: $((${#targets[@]} - fuzz_failed)) clean, $fuzz_failed crashed"
if [ "${#flaky[@]}" -gt 0 ]; then
  echo "== flaky: failed, then passed when run again =="
  printf '  %s\n' "${flaky[@]}"
fi
if [ "${#failures[@]}" -gt 0 ]; then
  echo "== failed =="
  printf '  %s\n' "${failures[@]}"
else
  echo "== all tests passed =="
fi
exit $status
