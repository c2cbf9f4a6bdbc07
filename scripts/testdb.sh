#!/usr/bin/env bash
# The ctest fixture "database": a private MariaDB instance with the schema only (no demo rows)
# in DIR, shared by every test program; tests make their own databases in it.
# With --galera the instance is a private three-node Galera cluster (scripts/galera.sh) instead.
# Usage: scripts/testdb.sh start|stop DIR [--galera]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
usage() { echo "usage: $0 start|stop DIR [--galera]" >&2; exit 2; }
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
server="$here/db.sh"
if [ $# -eq 3 ]; then
  [ "$3" = "--galera" ] || usage
  server="$here/galera.sh"
fi
case "$1" in
  start)
    "$server" start "$2" >/dev/null
    dir="$(cd "$2" && pwd)"
    # Databases left behind by test programs that were killed before cleaning up.
    leftovers="$(mariadb --defaults-file="$dir/client.cnf" -N -B \
      -e "SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'rivu\\_t\\_%'")"
    for db in $leftovers; do
      if ! mariadb --defaults-file="$dir/client.cnf" -e "DROP DATABASE IF EXISTS \`$db\`" 2>/dev/null; then
        # A program killed in the middle of a schema change can leave files the server does
        # not know (a trigger file being renamed, say), and then the drop cannot empty the
        # folder. Such a leftover is no one's any more: clear its files and drop it again.
        for data in "$dir"/data "$dir"/node*/data; do
          find "$data/$db" -mindepth 1 -maxdepth 1 -type f -delete 2>/dev/null || true
        done
        mariadb --defaults-file="$dir/client.cnf" -e "DROP DATABASE IF EXISTS \`$db\`" ||
          echo "testdb.sh: could not drop the leftover database $db; the tests do not use it" >&2
      fi
    done
    echo "test database ready in $dir"
    ;;
  stop) "$server" stop "$2" ;;
  *) usage ;;
esac
