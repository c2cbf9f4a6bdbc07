#!/usr/bin/env bash
# The ctest fixture "database": a private MariaDB instance with the schema only (no demo rows)
# in DIR, shared by every test program; tests make their own databases in it.
# Usage: scripts/testdb.sh start|stop DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
case "$1" in
  start)
    "$here/db.sh" start "$2" >/dev/null
    dir="$(cd "$2" && pwd)"
    # Databases left behind by test programs that were killed before cleaning up.
    leftovers="$(mariadb --defaults-file="$dir/client.cnf" -N -B \
      -e "SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'rivu\\_t\\_%'")"
    for db in $leftovers; do
      mariadb --defaults-file="$dir/client.cnf" -e "DROP DATABASE IF EXISTS \`$db\`"
    done
    echo "test database ready in $dir"
    ;;
  stop) "$here/db.sh" stop "$2" ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
