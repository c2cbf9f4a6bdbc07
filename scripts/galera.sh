#!/usr/bin/env bash
# Runs a private MariaDB Galera cluster of N nodes (default 3) on 127.0.0.1 inside one
# directory: node K keeps its data, socket, log and configuration in DIR/nodeK and listens on
# its own SQL, group-communication, incremental-transfer and state-transfer ports (DIR/ports).
# Each node runs as the `mysql` system user when started by root (a state transfer by rsync
# fails for a server running as root). The first node bootstraps the cluster, the others join
# it one at a time; then database `rivu` with the schema (and sql/demo.sql with --demo) and
# user `tracker` (random password in DIR/password) are created, and the ODBC connection string
# naming every node is printed and kept in DIR/dsn. DIR/client.cnf reaches node 1 as `tracker`.
#
# Usage: scripts/galera.sh start DIR [N] [--demo]
#        scripts/galera.sh stop DIR        (stops every node it started, by its pid)
#        scripts/galera.sh status DIR
#        scripts/galera.sh dsn DIR
#        scripts/galera.sh kill DIR K      (SIGKILL to node K, for failover trials)
#        scripts/galera.sh start-node DIR K (starts node K again; it rejoins the cluster)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  echo "usage: $0 start DIR [N] [--demo] | stop DIR | status DIR | dsn DIR | kill DIR K | start-node DIR K" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd)"
shift 2

provider=""
for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so; do
  [ -f "$p" ] && { provider="$p"; break; }
done

ensure_packages() {
  local missing=()
  [ -n "$provider" ] || missing+=(galera-4)
  command -v rsync >/dev/null || missing+=(rsync)
  command -v mariabackup >/dev/null || missing+=(mariadb-backup)
  command -v mariadbd >/dev/null || missing+=(mariadb-server)
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "galera.sh: installing ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so; do
    [ -f "$p" ] && { provider="$p"; break; }
  done
}

# The account the servers run as: `mysql` when started by root, else whoever starts them.
if [ "$(id -u)" -eq 0 ] && getent passwd mysql >/dev/null; then runas=mysql; else runas="$(id -un)"; fi
osuser="$(id -un)"

node_dir() { echo "$dir/node$1"; }
sock_of() { echo "$(node_dir "$1")/mysqld.sock"; }
admin() {  # node, mariadb arguments...
  local k="$1"; shift
  mariadb --no-defaults --socket="$(sock_of "$k")" -u "$osuser" "$@"
}

alive() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)"
  [ -n "$state" ] && [ "$state" != "Z" ]
}

node_pid() {
  local f
  f="$(node_dir "$1")/mysqld.pid"
  [ -f "$f" ] || return 1
  local pid
  pid="$(cat "$f" 2>/dev/null || true)"
  [ -n "$pid" ] && alive "$pid" || return 1
  grep -qE '^(mariadbd|mysqld)$' "/proc/$pid/comm" 2>/dev/null || return 1
  echo "$pid"
}

# Node K's ports: SQL, group communication, incremental transfer, state transfer.
port_of() { sed -n "$1p" "$dir/ports" | awk -v f="$2" '{print $f}'; }
nodes() { wc -l <"$dir/ports"; }

port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

pick_ports() {
  local n="$1" tries base ok k low
  # Below the ephemeral range: an outgoing connection (a node's own to another) may take any
  # port of that range, and a node then cannot listen on it. And in 10000-19999 only: the tests
  # draw their trackers' ports from 20000 up, so that none takes a node's port while the node
  # is still to start or is restarted.
  for tries in $(seq 1 50); do
    base=$(( 10000 + (RANDOM * 32768 + RANDOM) % (10000 - 4 * n) ))
    ok=1
    for k in $(seq 0 $((4 * n - 1))); do port_free $((base + k)) || { ok=0; break; }; done
    if [ "$ok" -eq 1 ]; then
      : >"$dir/ports"
      for k in $(seq 0 $((n - 1))); do
        echo "$((base + 4 * k)) $((base + 4 * k + 1)) $((base + 4 * k + 2)) $((base + 4 * k + 3))" >>"$dir/ports"
      done
      return 0
    fi
  done
  echo "galera.sh: no free ports found" >&2
  exit 1
}

write_config() {  # node
  local k="$1" nd addr="" j
  nd="$(node_dir "$k")"
  for j in $(seq 1 "$(nodes)"); do addr="${addr:+$addr,}127.0.0.1:$(port_of "$j" 2)"; done
  cat >"$nd/my.cnf" <<CNF
[mysqld]
datadir=$nd/data
tmpdir=$nd/tmp
socket=$nd/mysqld.sock
pid-file=$nd/mysqld.pid
log-error=$nd/mysqld.err
port=$(port_of "$k" 1)
bind-address=127.0.0.1
user=$runas
server-id=$k
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max-connections=500
innodb-buffer-pool-size=${TRACKER_DB_BUFFER_POOL:-128M}
innodb-flush-log-at-trx-commit=2
innodb-doublewrite=0
binlog-format=ROW
innodb-autoinc-lock-mode=2
default-storage-engine=InnoDB
wsrep-on=ON
wsrep-provider=$provider
wsrep-cluster-name=tracker-$(echo "$dir" | md5sum | cut -c1-8)
wsrep-cluster-address=gcomm://$addr
wsrep-node-name=node$k
wsrep-node-address=127.0.0.1:$(port_of "$k" 2)
wsrep-node-incoming-address=127.0.0.1:$(port_of "$k" 1)
wsrep-sst-receive-address=127.0.0.1:$(port_of "$k" 4)
wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:$(port_of "$k" 2);ist.recv_addr=127.0.0.1:$(port_of "$k" 3);gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;pc.wait_prim_timeout=PT10S
wsrep-sst-method=rsync
wsrep-mode=REQUIRED_PRIMARY_KEY,STRICT_REPLICATION
wsrep-slave-threads=2
# Triggers and the procedure are created by the tracker account, which has no SUPER.
log-bin-trust-function-creators=1
CNF
}

wsrep_status() {  # node, variable
  admin "$1" -N -B -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | awk '{print $2}'
}

node_synced() {
  [ "$(wsrep_status "$1" wsrep_ready)" = "ON" ] &&
    [ "$(wsrep_status "$1" wsrep_local_state_comment)" = "Synced" ]
}

start_node() {  # node, "bootstrap" or ""
  local k="$1" nd child
  nd="$(node_dir "$k")"
  node_pid "$k" >/dev/null && return 0
  mkdir -p "$nd/tmp"
  if [ ! -d "$nd/data/mysql" ]; then
    mkdir -p "$nd/data"
    chown -R "$runas" "$nd"
    if ! mariadb-install-db --no-defaults --datadir="$nd/data" --tmpdir="$nd/tmp" --user="$runas" \
        --auth-root-authentication-method=socket --auth-root-socket-user="$osuser" \
        --skip-test-db >"$nd/install.log" 2>&1 9>&-; then
      echo "galera.sh: mariadb-install-db failed for node $k, see $nd/install.log" >&2
      exit 1
    fi
  fi
  chown -R "$runas" "$nd"
  local extra=()
  if [ "$2" = "bootstrap" ]; then
    extra+=(--wsrep-new-cluster)
    # A private cluster: the bootstrapping node is the one that counts.
    [ -f "$nd/data/grastate.dat" ] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$nd/data/grastate.dat"
  fi
  setsid mariadbd --defaults-file="$nd/my.cnf" "${extra[@]}" </dev/null >/dev/null 2>&1 9>&- &
  child=$!
  for _ in $(seq 1 1200); do
    if node_synced "$k"; then return 0; fi
    if ! kill -0 "$child" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "galera.sh: node $k did not come up synced; last lines of $nd/mysqld.err:" >&2
  tail -n 30 "$nd/mysqld.err" >&2 || true
  exit 1
}

dsn_text() {
  local hosts="" j
  for j in $(seq 1 "$(nodes)"); do hosts="${hosts:+$hosts,}127.0.0.1:$(port_of "$j" 1)"; done
  printf 'Driver={MariaDB Unicode};Server=%s;Database=rivu;User=tracker;Password=%s;' \
    "$hosts" "$(cat "$dir/password")"
}

do_start() {
  local n="${1:-3}" demo="${2:-0}" k running=0
  ensure_packages
  [ -n "$provider" ] || { echo "galera.sh: no Galera provider library found" >&2; exit 1; }
  if [ ! -s "$dir/ports" ]; then pick_ports "$n"; fi
  n="$(nodes)"
  chmod 755 "$dir"
  for k in $(seq 1 "$n"); do mkdir -p "$(node_dir "$k")"; write_config "$k"; node_pid "$k" >/dev/null && running=1; done
  if [ "$running" -eq 0 ]; then start_node 1 bootstrap; fi
  for k in $(seq 1 "$n"); do start_node "$k" ""; done

  umask 077
  [ -s "$dir/password" ] || head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/password"
  local pw
  pw="$(cat "$dir/password")"
  admin 1 <<SQL
CREATE DATABASE IF NOT EXISTS \`rivu\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'tracker'@'localhost' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'tracker'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'tracker'@'localhost' IDENTIFIED BY '$pw';
ALTER USER 'tracker'@'127.0.0.1' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON \`rivu%\`.* TO 'tracker'@'localhost';
GRANT ALL PRIVILEGES ON \`rivu%\`.* TO 'tracker'@'127.0.0.1';
SQL
  printf '[client]\nuser=tracker\npassword=%s\nsocket=%s\n' "$pw" "$(sock_of 1)" >"$dir/client.cnf"
  mariadb --defaults-file="$dir/client.cnf" rivu <"$root/sql/schema.sql"
  [ "$demo" -eq 1 ] && mariadb --defaults-file="$dir/client.cnf" rivu <"$root/sql/demo.sql"
  dsn_text >"$dir/dsn"
  chmod 600 "$dir/dsn" "$dir/client.cnf" "$dir/password"
  cat "$dir/dsn"; echo
}

stop_node() {
  local pid
  pid="$(node_pid "$1")" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 600); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "galera.sh: node $1 (pid $pid) did not stop within 60 s" >&2
  return 1
}

do_stop() {
  [ -s "$dir/ports" ] || return 0
  local k st=0
  # The last node to leave is the one that may bootstrap the cluster again.
  for k in $(seq "$(nodes)" -1 1); do stop_node "$k" || st=1; done
  return $st
}

do_status() {
  [ -s "$dir/ports" ] || { echo "no cluster set up in $dir"; return 1; }
  local k pid
  for k in $(seq 1 "$(nodes)"); do
    if pid="$(node_pid "$k")"; then
      echo "node$k pid $pid port $(port_of "$k" 1): $(wsrep_status "$k" wsrep_local_state_comment)," \
        "ready $(wsrep_status "$k" wsrep_ready), $(wsrep_status "$k" wsrep_cluster_status)," \
        "cluster size $(wsrep_status "$k" wsrep_cluster_size)"
    else
      echo "node$k port $(port_of "$k" 1): stopped"
    fi
  done
  [ -s "$dir/dsn" ] && { cat "$dir/dsn"; echo; }
}

exec 9>"$dir/galera.lock"
flock 9

case "$cmd" in
  start)
    n=3 demo=0
    for a in "$@"; do
      case "$a" in
        --demo) demo=1 ;;
        [1-9]|[1-9][0-9]) n="$a" ;;
        *) usage ;;
      esac
    done
    do_start "$n" "$demo" ;;
  stop) do_stop ;;
  status) do_status ;;
  dsn) [ -s "$dir/dsn" ] || { echo "galera.sh: no cluster set up in $dir" >&2; exit 1; }; cat "$dir/dsn"; echo ;;
  kill)
    [ $# -eq 1 ] || usage
    pid="$(node_pid "$1")" && kill -KILL "$pid" ;;
  start-node)
    [ $# -eq 1 ] || usage
    start_node "$1" "" ;;
  *) usage ;;
esac
