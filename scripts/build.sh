#!/usr/bin/env bash
# Configures and builds the tracker. Usage: scripts/build.sh [release|asan|tsan|fuzz]
#   release (default) -> build/       asan -> build-asan/ (AddressSanitizer + UBSan)
#   tsan -> build-tsan/ (ThreadSanitizer)
#   fuzz -> build-fuzz/: only the libFuzzer targets of tests/fuzz, built with clang
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
jobs="$(nproc 2>/dev/null || echo 2)"
# The machine is shared: never more than 8 compile jobs.
[ "$jobs" -gt 8 ] && jobs=8
case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DTRACKER_SANITIZE=ON) ;;
  tsan)    dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_TSAN=ON) ;;
  fuzz)    dir=build-fuzz; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_FUZZ=ON -DTRACKER_TESTS=OFF
                                  -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [release|asan|tsan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
