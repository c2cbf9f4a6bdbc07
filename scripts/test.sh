#!/usr/bin/env bash
# Installs what is missing, builds the tracker twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both builds. Each ctest run
# starts and stops its own private MariaDB instance under its build directory.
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
echo "== tests: plain build =="
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 || status=1
echo "== tests: sanitizer build =="
ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 || status=1
exit $status
