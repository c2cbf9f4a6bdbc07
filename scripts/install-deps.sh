#!/usr/bin/env bash
# Installs the Debian packages the tracker needs to build, test and run; only what is missing.
# Safe to run again and again. Needs root (or sudo) when something is missing.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  libgtest-dev
  libsoci-dev libboost-dev
  unixodbc-dev odbc-mariadb
  mariadb-server mariadb-client
  galera-4 rsync mariadb-backup
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev
  libmicrohttpd-dev
  python3-prometheus-client
  iproute2 procps nftables
  util-linux
  dpkg-dev file systemd adduser
  clang libclang-rt-dev
  chromium fonts-dejavu-core
  scdoc gzip lintian prometheus
  liburing-dev
)
# scdoc makes the manual pages; lintian checks the package; prometheus brings promtool, with
# which the tests check the metrics output and the README's alert rules.
# liburing-dev is for the I/O benchmark (bench_udp_io) only.
# The dashboard page is bundled with node and npm, and its end-to-end test drives chromium.
# A machine may already have node with its own npm from elsewhere; Debian's npm package
# would conflict with it, so the two are only asked for when the commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
