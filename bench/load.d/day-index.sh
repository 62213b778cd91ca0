#!/usr/bin/env bash
# The day statement's cost on the server with and without the recommended
# partial index (deploy/db/schema.sql): pgbench running bench/load.d/day.sql
# on kept connections, alternating the two indexes, and the server's CPU per
# statement (postmaster, its processes and the reaped sessions) from /proc.
# Prints EXPLAIN of both and a table of medians.
#
#   bench/load.d/day-index.sh [--rounds N] [--seconds S] [--conns C]
#
# Makes a throwaway cluster on localhost:5432 with bench/load's 200 days x
# 100 articles; run it where that port is free:
#   unshare -n -- sh -c 'ip link set lo up && bench/load.d/day-index.sh'
set -euo pipefail

rounds=3 seconds=10 conns=16
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    *) echo "day-index.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/load.d
bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
work=$(mktemp -d /tmp/mirovel-index.XXXXXX)
chmod 755 "$work"
cluster=$work/pg
trap '"$top/scripts/pg-cluster" remove "$cluster" >/dev/null 2>&1; rm -rf "$work"' EXIT
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
sql() { as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -U postgres -d talmeraweb "$@"; }
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
"$top/bench/load.d/network.sh"
"$top/scripts/pg-cluster" create "$cluster" - <<<"$password"
sql <"$here/seed.sql"
day=$(date -u -d '10 days ago' +%F) next=$(date -u -d '9 days ago' +%F)
statement="select id,title, content, slug, original_url, source_id, created_at from articles where created_at >= '$day' and created_at < '$next' and LENGTH(content) > 10 order by id desc"

plain() { sql -c "drop index if exists articles_listed; create index if not exists articles_created_at_idx on articles (created_at); analyze articles"; }
partial() { sql -c "drop index if exists articles_created_at_idx; create index if not exists articles_listed on articles (created_at) where LENGTH(content) > 10; analyze articles"; }
ticks() {
  local pm
  pm=$(head -n 1 "$cluster/data/postmaster.pid")
  # shellcheck disable=SC2046 # the children's ids are words on purpose
  for p in "$pm" $(pgrep -P "$pm" || true); do sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null || true; done |
    awk 'NR == 1 { t += $12 + $13 + $14 + $15; next } { t += $12 + $13 } END { print t + 0 }'
}
hz=$(getconf CLK_TCK)
declare -A tps=() cpu=()
for kind in plain partial; do
  "$kind"
  echo "## EXPLAIN ANALYZE with the $kind index"
  sql -c "explain (analyze, costs off, timing off) $statement"
done
for ((r = 1; r <= rounds; r++)); do
  for kind in plain partial; do
    "$kind"
    before=$(ticks)
    out=$(env PGPASSWORD="$password" PGSSLMODE=disable "$bindir/pgbench" -n -M extended -c "$conns" -j "$conns" -T "$seconds" \
      -h localhost -U talmera -f "$here/day.sql" -D "day=$day" -D "next=$next" talmeraweb 2>&1)
    after=$(ticks)
    t=$(awk '/^tps = / { printf "%.0f", $3 }' <<<"$out")
    tps[$kind]+=" $t"
    cpu[$kind]+=" $(awk -v d="$((after - before))" -v hz="$hz" -v t="$t" -v s="$seconds" 'BEGIN { printf "%.3f", d / hz * 1000 / (t * s) }')"
    echo "round $r, $kind index: $t tps, server CPU ms per statement ${cpu[$kind]##* }" >&2
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo
echo "Day statement, pgbench -n -M extended -c$conns kept, ${seconds} s x $rounds rounds alternating; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| index | tps (median) | server CPU ms / statement (median) | rounds (tps) | rounds (CPU ms) |"
echo "|---|---:|---:|---|---|"
for kind in plain partial; do
  # shellcheck disable=SC2086 # the lists are words on purpose
  echo "| $kind | $(median ${tps[$kind]}) | $(median ${cpu[$kind]}) |${tps[$kind]} |${cpu[$kind]} |"
done
