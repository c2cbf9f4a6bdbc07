#!/usr/bin/env bash
# Installs what is missing, builds the tracker, starts a private MariaDB instance with the
# schema and demo data, creates a monitor admin account (its random password is printed
# once), and runs the tracker in its own working directory (default: run/). The monitor
# (1515) and the metrics listener (9469: /metrics, /healthz, /dashboard/) listen on 127.0.0.1
# only; to open them, edit MONITOR_ADDRESS and METRICS_ADDRESS in the settings.ini it writes.
# Environment: TRACKER_RUN_DIR (working directory), TRACKER_ADMIN (admin user name, "admin"),
# TRACKER_PORT (peer UDP port, 12345), TRACKER_MONITOR_PORT (monitor TCP port, 1515),
# TRACKER_METRICS_ADDRESS (metrics and dashboard, 127.0.0.1:9469): a second instance on one
# machine takes other ports and another TRACKER_RUN_DIR. A port given replaces the one in an
# existing settings.ini.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
scripts/build.sh release

run="${TRACKER_RUN_DIR:-$root/run}"
mkdir -p "$run"
run="$(cd "$run" && pwd)"
scripts/db.sh start "$run/db" --demo >/dev/null
dsn="$(cat "$run/db/dsn")"

admin="${TRACKER_ADMIN:-admin}"
if [ ! -f "$run/.admin-created" ]; then
  echo "Creating monitor account '$admin' (privilege level 3)."
  # An account of that name from an earlier run keeps its password.
  "$root/build/trackeradmin" "$dsn" add "$admin" 3 --random || echo "Keeping the existing account '$admin'."
  touch "$run/.admin-created"
fi

if [ ! -f "$run/settings.ini" ]; then
  umask 077
  cat > "$run/settings.ini" <<INI
# Tracker settings; every key has a default. See README.md for the list.
[DAEMON]
DAEMON_PORT=${TRACKER_PORT:-12345}
MONITOR_PORT=${TRACKER_MONITOR_PORT:-1515}
MONITOR_ADDRESS=127.0.0.1
DATABASE_DSN=$dsn
DEBUG_LEVEL=2
METRICS_ADDRESS=${TRACKER_METRICS_ADDRESS:-127.0.0.1:9469}
[ADVANCED]
PEER_MATCH_ALGO=GEOLOCATION
INI
else
  # A port given in the environment replaces the one in the existing file.
  set_key() {
    [ -n "$2" ] || return 0
    if grep -q "^$1=" "$run/settings.ini"; then
      sed -i "s|^$1=.*|$1=$2|" "$run/settings.ini"
    else
      sed -i "s|^\[DAEMON\]\$|[DAEMON]\n$1=$2|" "$run/settings.ini"
    fi
  }
  set_key DAEMON_PORT "${TRACKER_PORT:-}"
  set_key MONITOR_PORT "${TRACKER_MONITOR_PORT:-}"
  set_key METRICS_ADDRESS "${TRACKER_METRICS_ADDRESS:-}"
fi

echo "Tracker working directory: $run (stop it with Ctrl-C; the database keeps running:"
echo "  scripts/db.sh stop $run/db   stops it)"
cd "$run"
exec "$root/build/tracker"
