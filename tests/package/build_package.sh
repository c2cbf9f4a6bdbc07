#!/usr/bin/env bash
# The ctest fixture package_build: packages the build as it stands (ctest runs after the
# build, so cpack's make step only finds everything up to date) into OUT_DIR, which holds
# only that .deb afterwards.
# Usage: tests/package/build_package.sh BUILD_DIR OUT_DIR [CPACK]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR [CPACK]" >&2; exit 2; }
build="$1"
out="$2"
cpack="${3:-cpack}"
rm -rf "$out"
mkdir -p "$out"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
