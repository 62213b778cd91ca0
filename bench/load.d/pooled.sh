#!/usr/bin/env bash
# Two builds of the site side by side behind the recommended PgBouncers
# (deploy/pgbouncer: one process per two cores on one port), alternating run
# by run: the day and article pages at -c64 (and -c16), with their rate,
# p50, p99, errors, and the CPU the site, the PgBouncers and the server spend
# per page; beside them pgbench on kept connections straight to the server
# (the statements alone). Medians over the rounds.
#
#   bench/load.d/pooled.sh [--rounds N] [--seconds S] [--conns "64 16"] [--profile DIR] LABEL=BINARY ...
#
# --profile DIR: perf samples of the site over each wrk run (which slows it:
# the figures of such a run are not for comparing), reports written to DIR.
#
# Makes a throwaway cluster on localhost:5433 (bench/load's 200 days x 100
# articles, its seed's index) with the PgBouncers on 5432 and the site on
# 8080; run it where those ports are free:
#   unshare -n -- sh -c 'ip link set lo up && bench/load.d/pooled.sh before=/tmp/old/web after=build/cmd/web/web'
set -euo pipefail

rounds=3 seconds=10 conns_list="64 16" profile=""
builds=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --conns) conns_list=$2; shift 2 ;;
    --profile) profile=$2; shift 2 ;;
    *=*) builds+=("$1"); shift ;;
    *) echo "pooled.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "${#builds[@]}" -gt 0 ] || { echo "pooled.sh: name at least one LABEL=BINARY" >&2; exit 2; }
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/load.d
bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
work=$(mktemp -d /tmp/mirovel-pooled.XXXXXX)
chmod 755 "$work"
cluster=$work/pg
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  "$top/scripts/pg-cluster" remove "$cluster" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
sql() { as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -p 5433 -U postgres -d talmeraweb "$@"; }
port_up() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() { local _; for _ in $(seq 200); do port_up "$1" && return 0; sleep 0.05; done; echo "pooled.sh: nothing on port $1" >&2; exit 1; }

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
"$top/bench/load.d/network.sh"
"$top/scripts/pg-cluster" create "$cluster" - <<<"$password"
as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -U postgres -d talmeraweb <"$here/seed.sql"
# POOLED_INDEX=plain: the plain index on created_at in place of the seed's
# partial one, to see what the day statement costs without it.
if [ "${POOLED_INDEX:-}" = plain ]; then
  as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -U postgres -d talmeraweb \
    -c "drop index articles_listed; create index on articles (created_at); analyze articles"
fi
as_owner "$bindir/pg_ctl" -D "$cluster/data" -m fast -w stop >/dev/null
as_owner "$bindir/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -o "-p 5433" -w start >/dev/null

# POOLED_PROCS and POOLED_SESSIONS (shared among them) try other shapes of
# the PgBouncers.
procs=${POOLED_PROCS:-$((($(nproc) + 1) / 2))}
sessions=${POOLED_SESSIONS:-80}
mkdir -p "$work/bouncer"
secret=$(sql -tA -c "select rolpassword from pg_authid where rolname = 'talmera'")
(umask 077; printf '"talmera" "%s"\n' "$secret" >"$work/bouncer/userlist.txt")
"$here/pgbouncer-ini.sh" "$work/bouncer/userlist.txt" 5432 5433 "$(((sessions + procs - 1) / procs))" \
  >"$work/bouncer/many.ini"
[ "$(id -u)" -eq 0 ] && chown -R postgres: "$work/bouncer"
bouncer_cmd=(pgbouncer)
[ "$(id -u)" -eq 0 ] && bouncer_cmd+=(-u postgres)
bouncer_pids=()
for ((b = 1; b <= procs; b++)); do
  "${bouncer_cmd[@]}" "$work/bouncer/many.ini" 2>>"$work/bouncer/$b.log" &
  bouncer_pids+=($!) pids+=($!)
done
wait_port 5432

day=$(date -u -d '10 days ago' +%F) next_day=$(date -u -d '9 days ago' +%F)
article_id=10050
slug=$(sql -tA -c "select slug from articles where id = $article_id")
declare -A path=([day]=/dan/$day [article]=/$article_id/$slug)
declare -A script=([day]=$here/day.sql [article]=$here/article.sql)
declare -A sargs=([day]="-D day=$day -D next=$next_day" [article]="-D id=$article_id -D slug=$slug")

hz=$(getconf CLK_TCK)
ticks() {  # user + system clock ticks of the processes
  local p t total=0
  for p in "$@"; do
    t=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }') || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
server_ticks() {
  local pm
  pm=$(head -n 1 "$cluster/data/postmaster.pid")
  # shellcheck disable=SC2046 # the children's ids are words on purpose
  for p in "$pm" $(pgrep -P "$pm" || true); do sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null || true; done |
    awk 'NR == 1 { t += $12 + $13 + $14 + $15; next } { t += $12 + $13 } END { print t + 0 }'
}
# Nanoseconds the processes' threads have waited for a core (run queue):
# the second field of each thread's schedstat.
waits() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null || true; done | awk '{ t += $2 } END { printf "%.0f\n", t }'
}
server_pids() {
  local pm
  pm=$(head -n 1 "$cluster/data/postmaster.pid")
  echo "$pm"
  pgrep -P "$pm" || true
}
wait_per_page() { awk -v t="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.3f", t / 1e6 / n; else print "-" }'; }
per_page() { awk -v t="$1" -v hz="$hz" -v n="$2" 'BEGIN { if (n > 0) printf "%.3f", t / hz * 1000 / n; else print "-" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk '{ v = $1; if (v ~ /us$/) print substr(v, 1, length(v) - 2) / 1000; else if (v ~ /ms$/) print substr(v, 1, length(v) - 2) + 0; else if (v ~ /s$/) print substr(v, 1, length(v) - 1) * 1000; else print v }'; }

declare -A got=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 1; r <= rounds; r++)); do
  for n in day article; do
    for c in $conns_list; do
      # shellcheck disable=SC2086 # the arguments are words on purpose
      out=$(env PGPASSWORD="$password" PGSSLMODE=disable "$bindir/pgbench" -n -M extended -c "$c" -j "$(nproc)" \
        -T "$seconds" -h 127.0.0.1 -p 5433 -U talmera -f "${script[$n]}" ${sargs[$n]} talmeraweb 2>&1) || true
      got[$n.$c.kept]+=" $(awk '/^tps = / { printf "%.0f", $3 }' <<<"$out")"
      # Every other round in the reverse order: neither build always runs
      # first after pgbench.
      order=("${builds[@]}")
      if ((r % 2 == 0)); then
        order=()
        for ((i = ${#builds[@]} - 1; i >= 0; i--)); do order+=("${builds[i]}"); done
      fi
      for b in "${order[@]}"; do
        label=${b%%=*} bin=${b#*=}
        (cd "$top" && exec env PGPASSWORD="$password" "$bin" >/dev/null 2>>"$work/site.err") &
        site=$! pids+=($!)
        wait_port 8080
        curl -s -o /dev/null "http://127.0.0.1:8080${path[$n]}"
        s0=$(ticks "$site") b0=$(ticks "${bouncer_pids[@]}") p0=$(server_ticks)
        # shellcheck disable=SC2046 # the ids are words on purpose
        ws0=$(waits "$site") wb0=$(waits "${bouncer_pids[@]}") wp0=$(waits $(server_pids))
        if [ -n "$profile" ]; then
          mkdir -p "$profile"
          perf record -q -e cpu-clock -F 1999 -g -p "$site" -o "$work/perf.data" -- sleep "$seconds" \
            >/dev/null 2>&1 &
          perf_pid=$!
        fi
        out=$(wrk -t4 -c"$c" -d"${seconds}s" --latency "http://127.0.0.1:8080${path[$n]}" 2>&1)
        if [ -n "$profile" ]; then
          wait "$perf_pid" || true
          perf report -i "$work/perf.data" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.3 \
            >"$profile/$n.$c.$label.self.txt" 2>/dev/null || true
          perf report -i "$work/perf.data" --stdio --children --sort symbol -g none --percent-limit 0.5 \
            >"$profile/$n.$c.$label.children.txt" 2>/dev/null || true
        fi
        s1=$(ticks "$site") b1=$(ticks "${bouncer_pids[@]}") p1=$(server_ticks)
        # shellcheck disable=SC2046 # the ids are words on purpose
        ws1=$(waits "$site") wb1=$(waits "${bouncer_pids[@]}") wp1=$(waits $(server_pids))
        kill "$site"; wait "$site" 2>/dev/null || true
        total=$(awk '/requests in/ { print $1 }' <<<"$out")
        rate=$(awk '/Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
        p50=$(awk '$1 == "50%" { print $2 }' <<<"$out" | ms) p99=$(awk '$1 == "99%" { print $2 }' <<<"$out" | ms)
        errs=$(awk '/Socket errors:/ { gsub(",", ""); s = $4 + $6 + $8 + $10 } /Non-2xx/ { s += $5 } END { print s + 0 }' <<<"$out")
        k=$n.$c.$label
        got[$k.rate]+=" $rate" got[$k.p50]+=" $p50" got[$k.p99]+=" $p99" got[$k.errs]+=" $errs"
        got[$k.site]+=" $(per_page $((s1 - s0)) "$total")" got[$k.bouncer]+=" $(per_page $((b1 - b0)) "$total")"
        got[$k.server]+=" $(per_page $((p1 - p0)) "$total")"
        got[$k.wsite]+=" $(wait_per_page $((ws1 - ws0)) "$total")" got[$k.wbouncer]+=" $(wait_per_page $((wb1 - wb0)) "$total")"
        got[$k.wserver]+=" $(wait_per_page $((wp1 - wp0)) "$total")"
        echo "round $r $n -c$c $label: $rate req/s p50 $p50 p99 $p99 errors $errs" >&2
      done
    done
  done
done
echo "Behind $procs PgBouncers (deploy/pgbouncer, $sessions server sessions), index ${POOLED_INDEX:-partial}, wrk -t4 ${seconds} s per run, $rounds rounds alternating, medians."
echo "Load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg). CPU: ms per page; wait: ms per page its threads waited for a core (schedstat)."
echo
echo "| page | conns | build | req/s | p50 ms | p99 ms | p99/p50 | errors | kept tps | ours/kept | site CPU | PgBouncer CPU | server CPU | site wait | PgBouncer wait | server wait | req/s rounds |"
echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
for n in day article; do
  for c in $conns_list; do
    # shellcheck disable=SC2086 # the lists are words on purpose
    kept=$(median ${got[$n.$c.kept]})
    for b in "${builds[@]}"; do
      k=$n.$c.${b%%=*}
      # shellcheck disable=SC2086
      rate=$(median ${got[$k.rate]}) p50=$(median ${got[$k.p50]}) p99=$(median ${got[$k.p99]})
      # shellcheck disable=SC2086
      errs=$(printf '%s\n' ${got[$k.errs]} | awk '{ s += $1 } END { print s + 0 }')
      # shellcheck disable=SC2086
      echo "| $n | $c | ${b%%=*} | $rate | $p50 | $p99 | $(awk -v a="$p99" -v b="$p50" 'BEGIN { printf "%.2f", a / b }') | $errs | $kept | $(awk -v a="$rate" -v b="$kept" 'BEGIN { printf "%.2f", a / b }') | $(median ${got[$k.site]}) | $(median ${got[$k.bouncer]}) | $(median ${got[$k.server]}) | $(median ${got[$k.wsite]}) | $(median ${got[$k.wbouncer]}) | $(median ${got[$k.wserver]}) |${got[$k.rate]} |"
    done
  done
done
