#!/usr/bin/env bash
# Prints deploy/pgbouncer/pgbouncer.ini as the benchmarks run it: the server
# it pools, its user list, its port and its pool size filled in, every other
# line as operators get it.
#
#   bench/load.d/pgbouncer-ini.sh AUTH_FILE LISTEN_PORT SERVER_PORT POOL_SIZE
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 AUTH_FILE LISTEN_PORT SERVER_PORT POOL_SIZE" >&2; exit 2; }
ini=$(cd "$(dirname "$0")/../.." && pwd)/deploy/pgbouncer/pgbouncer.ini
[ -r "$ini" ] || { echo "$0: $ini is missing" >&2; exit 1; }
sed -e "s|@AUTH_FILE@|$1|" -e "s|^listen_port = .*|listen_port = $2|" -e "s|@SERVER_PORT@|$3|" \
  -e "s|@POOL_SIZE@|$4|" "$ini"
