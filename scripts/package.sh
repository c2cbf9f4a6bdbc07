#!/usr/bin/env bash
# Builds the Debian package of the tracker: a release build in build/, then
# build/cdn-tracker_<version>_<architecture>.deb (tools under /usr/bin, SQL under
# /usr/share/cdn-tracker, settings in /etc/cdn-tracker, the systemd unit). Prints its path.
# Install it with: apt-get install ./build/cdn-tracker_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
cd build
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
ls "$PWD"/cdn-tracker_*.deb
