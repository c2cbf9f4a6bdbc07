#!/usr/bin/env bash
# Runs a private MariaDB instance for the tracker inside one directory: data in DIR/data,
# unix socket DIR/mysqld.sock, no TCP at all. Creates database `rivu` and user `tracker`
# (random password in DIR/password), loads sql/schema.sql (and sql/demo.sql with --demo)
# and prints the ODBC connection string, also kept in DIR/dsn.
#
# Usage: scripts/db.sh start DIR [--demo]
#        scripts/db.sh stop DIR
#        scripts/db.sh dsn DIR
# TRACKER_DB_BUFFER_POOL sets the server's InnoDB buffer pool (default 256M); a full-size
# location table (millions of ranges) wants about 1G to stay in memory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  echo "usage: $0 start DIR [--demo] | stop DIR | dsn DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
demo=0
if [ "${3:-}" = "--demo" ]; then demo=1; elif [ -n "${3:-}" ]; then usage; fi

sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
osuser="$(id -un)"
# A unix socket path is limited to 107 bytes.
if [ "${#sock}" -gt 100 ]; then
  echo "db.sh: directory path too long for a unix socket: $dir" >&2
  exit 1
fi

admin() { mariadb --no-defaults --socket="$sock" -u "$osuser" "$@"; }

server_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  [ -n "$pid" ] && alive "$pid" || return 1
  grep -qE '^(mariadbd|mysqld)$' "/proc/$pid/comm" 2>/dev/null || return 1
  echo "$pid"
}

# True while the process exists and is not a zombie waiting to be reaped.
alive() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)"
  [ -n "$state" ] && [ "$state" != "Z" ]
}

is_running() {
  server_pid >/dev/null && mariadb-admin --no-defaults --socket="$sock" -u "$osuser" \
    --connect-timeout=2 ping >/dev/null 2>&1
}

start_server() {
  # A temporary directory of its own: instances set up at the same time in a shared /tmp
  # have been seen to trip over each other's temporary tables during mariadb-install-db.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    # mariadbd refuses to run as root unless told so; the instance runs as whoever starts it,
    # and that same OS account is its administrator through unix-socket authentication.
    if ! mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$osuser" \
        --auth-root-authentication-method=socket --auth-root-socket-user="$osuser" \
        --skip-test-db >"$dir/install.log" 2>&1 9>&-; then
      echo "db.sh: mariadb-install-db failed, see $dir/install.log" >&2
      exit 1
    fi
  fi
  setsid mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$sock" --pid-file="$pidfile" \
    --skip-networking --user="$osuser" --log-error="$dir/mysqld.err" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size="${TRACKER_DB_BUFFER_POOL:-256M}" --innodb-flush-log-at-trx-commit=2 \
    --innodb-doublewrite=0 --skip-log-bin --max-connections=500 \
    </dev/null >/dev/null 2>&1 9>&- &
  local child=$!
  for _ in $(seq 1 600); do
    if is_running; then return 0; fi
    if ! kill -0 "$child" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "db.sh: the server did not come up; last lines of $dir/mysqld.err:" >&2
  tail -n 20 "$dir/mysqld.err" >&2 || true
  exit 1
}

do_start() {
  if is_running && [ -s "$dir/dsn" ] && [ "$demo" -eq 0 ]; then
    cat "$dir/dsn"; echo
    return 0
  fi
  is_running || start_server

  umask 077
  if [ ! -s "$dir/password" ]; then
    head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/password"
  fi
  chmod 600 "$dir/password"
  local pw
  pw="$(cat "$dir/password")"
  # The password travels on stdin, never on a command line.
  admin <<SQL
CREATE DATABASE IF NOT EXISTS \`rivu\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'tracker'@'localhost' IDENTIFIED BY '$pw';
ALTER USER 'tracker'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON \`rivu%\`.* TO 'tracker'@'localhost';
SQL
  printf '[client]\nuser=tracker\npassword=%s\nsocket=%s\n' "$pw" "$sock" >"$dir/client.cnf"
  chmod 600 "$dir/client.cnf"

  mariadb --defaults-file="$dir/client.cnf" rivu <"$root/sql/schema.sql"
  if [ "$demo" -eq 1 ]; then
    mariadb --defaults-file="$dir/client.cnf" rivu <"$root/sql/demo.sql"
  fi

  printf 'Driver={MariaDB Unicode};Socket=%s;Database=rivu;User=tracker;Password=%s;' \
    "$sock" "$pw" >"$dir/dsn"
  chmod 600 "$dir/dsn"
  cat "$dir/dsn"; echo
}

do_stop() {
  local pid
  pid="$(server_pid)" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 600); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "db.sh: server $pid did not stop within 60 s" >&2
  exit 1
}

# One start or stop at a time per directory. The server must not inherit this descriptor,
# or it would hold the lock for as long as it runs.
exec 9>"$dir/db.lock"
flock 9

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  dsn)
    [ -s "$dir/dsn" ] || { echo "db.sh: no instance set up in $dir" >&2; exit 1; }
    cat "$dir/dsn"; echo ;;
  *) usage ;;
esac
