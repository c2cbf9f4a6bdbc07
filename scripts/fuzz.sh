#!/usr/bin/env bash
# Runs one libFuzzer target for a while. Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   TARGET: a file tests/fuzz/fuzz_TARGET.cpp (parse_msg, parse_peer_side_msg, state_file,
#   settings, tracker_list, ...); scripts/fuzz.sh list names them all.
# Builds the fuzz tree (build-fuzz/, clang) when needed, seeds build-fuzz/corpus/TARGET from
# fuzz_seeds, keeps what the run finds there, and writes crashes to build-fuzz/crashes/TARGET/.
# Exits non-zero when the target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "list" ]; then
  for f in tests/fuzz/fuzz_*.cpp; do n="$(basename "$f" .cpp)"; echo "${n#fuzz_}"; done
  exit 0
fi
[ $# -ge 2 ] || { echo "usage: $0 TARGET SECONDS [libFuzzer options...] | $0 list" >&2; exit 2; }
target="$1"; seconds="$2"; shift 2
[ -f "tests/fuzz/fuzz_$target.cpp" ] || { echo "no fuzz target $target (see $0 list)" >&2; exit 2; }

# Several runs may start at once (scripts/test.sh runs every target in parallel): one builds.
exec 9>build-fuzz.lock
flock 9
scripts/build.sh fuzz >/dev/null
flock -u 9

corpus="build-fuzz/corpus/$target"
crashes="build-fuzz/crashes/$target"
mkdir -p "$corpus" "$crashes"
if [ -z "$(ls -A "$corpus")" ]; then
  seeds="$(mktemp -d)"
  build-fuzz/tests/fuzz/fuzz_seeds "$seeds" >/dev/null
  cp "$seeds/$target"/* "$corpus"/ 2>/dev/null || true
  rm -rf "$seeds"
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# close_fd_mask=1: the console echoes of the code under test would drown the fuzzer's report.
exec "build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
  -artifact_prefix="$crashes/" "$@" "$corpus"
