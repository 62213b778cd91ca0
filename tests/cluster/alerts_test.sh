#!/usr/bin/env bash
# The deployment's alerts, live: deploy/sim --monitoring (two site hosts, a
# primary and a replica, Prometheus and Alertmanager on the host mon, every
# duration of the rules fifteen times shorter) under load through the edge,
# with Alertmanager posting to a webhook that records what it is told.
#
#   tests/cluster/alerts_test.sh SITE_BINARY
#
# Checks that the site's counters and HAProxy's exporter answer the
# monitoring host only; that a healthy run under load fires nothing; that a killed site
# process fires MirovelSiteDown and that it resolves after the restart; that
# a replica cut off from the primary by the network (while articles are
# written) fires MirovelReplicaLagging, resolved once the network is back;
# that the primary killed fires MirovelFailover; that every site host gone
# fires MirovelEdgeProbeFailing, resolved once they are back; and that the
# operators' page shows the site's figures in a browser. Prints each
# alert's time to fire and to resolve (from the fault, at the webhook).
# Exit 77 (skipped) when not root.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: alerts_test.sh SITE_BINARY" >&2; exit 2; }
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
sim=$top/deploy/sim/sim
if [ "$(id -u)" -ne 0 ]; then
  echo "alerts test skipped: it needs root (network namespaces)"
  exit 77
fi
for t in wrk curl ip prometheus prometheus-alertmanager; do
  command -v "$t" >/dev/null 2>&1 || { echo "alerts test: $t is missing (scripts/setup test)" >&2; exit 1; }
done
py=/usr/bin/python3

SIM_STATE=$(mktemp -d /tmp/mirovel-alerts-test.XXXXXX)
rmdir "$SIM_STATE"
export SIM_STATE
failures=0
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$sim" down >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "alerts: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
s() { "$sim" "$@"; }
now() { date +%s.%N; }

s up --monitoring --hosts 2 --members 2 --days 3 --bin "$bin"
mon=$(s addr mon)
edge=$(s addr edge)
prom=http://$mon:9090
hooks=$SIM_STATE/webhook.jsonl
results=$SIM_STATE/times.txt
: >"$results"

# Alertmanager's webhook on the monitoring host.
s exec mon "$py" "$here/webhook_receiver.py" 127.0.0.1 9199 "$hooks" &
pids+=($!)

# A site binary without the counters' listener (127.0.0.1:8099) cannot be
# scraped: its hosts then leave the "site" job, and the site is watched
# through its front alone.
counters=()
if ! s exec site1 curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8099/metrics 2>/dev/null; then
  counters=(--no-site-counters)
  say "this site binary serves no counters on 127.0.0.1:8099: the site job is left out, MirovelSiteDown comes from the front probe"
  echo "[]" >"$SIM_STATE/mon/conf/targets/site.yml"
fi

# The site's counters and HAProxy's exporter answer the monitoring host only.
code_from() { s exec "$1" curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "$2" || true; }
host1=$(s addr site1)
for url in "http://$host1:9180/metrics" "http://$host1:9180/healthz" "http://$host1:8405/metrics"; do
  [ "$(code_from client "$url")" = 403 ] || fail "$url answers the client host (status $(code_from client "$url")), not only the monitoring host"
done
[ "$(code_from mon "http://$host1:8405/metrics")" = 200 ] || fail "HAProxy's exporter does not answer the monitoring host"

# Every target scraped and answering before anything is judged: a target
# not yet scraped has no "up" at all, and a rule that reads its series
# sees nothing there (MirovelNoPrimary's "no primary" until Patroni's
# first scrape). Just after its start Prometheus has loaded no target yet,
# so the count to reach is the one the target files list.
query() { s exec client curl -fsS --max-time 5 "$prom/api/v1/query" --data-urlencode "query=$1"; }
value() { query "$1" | "$py" -c 'import json,sys; print(json.load(sys.stdin)["data"]["result"][0]["value"][1])'; }
# (targets/alertmanager.yml lists where alerts go, not a target.)
listed=$(find "$SIM_STATE/mon/conf/targets" -name '*.yml' ! -name alertmanager.yml -exec cat {} + | grep -o '"[^"]*"' | wc -l)
targets() {
  s exec client curl -fsS --max-time 5 "$prom/api/v1/targets?state=active" |
    "$py" -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["activeTargets"]))'
}
all_up() {
  local _
  for _ in $(seq 1 "$1"); do
    if [ "$(targets)" = "$listed" ] && [ "$(value 'count(up == 0) or vector(0)')" = 0 ] &&
      [ "$(value 'count(up == 1) or vector(0)')" = "$listed" ]; then
      return 0
    fi
    sleep 1
  done
  return 1
}
# Seconds since the UNIX epoch of the oldest last evaluation of a rule group.
evaluated() {
  s exec client curl -fsS --max-time 5 "$prom/api/v1/rules" | "$py" -c '
import datetime, json, sys
groups = json.load(sys.stdin)["data"]["groups"]
times = [datetime.datetime.fromisoformat(g["lastEvaluation"][:26].rstrip("Z") + "+00:00").timestamp() for g in groups]
print(min(times) if times else 0)'
}
all_up 60 || fail "targets not all scraped and up after 60 s ($listed listed, $(targets) loaded): $(query 'up == 0' | head -c 600)"
# And the rules evaluated on what they scraped: no alert left pending from
# before the first scrapes.
scraped=$(now)
settled=0
for _ in $(seq 1 60); do
  if "$py" -c "import sys; sys.exit(not $(evaluated) > $scraped)" &&
    [ "$(value 'count(ALERTS) or vector(0)')" = 0 ]; then
    settled=1
    break
  fi
  sleep 1
done
[ "$settled" = 1 ] || fail "alerts still pending or firing 60 s after every target was up: $(query 'ALERTS' | head -c 600)"

# Articles arrive all the time, as from the feed: a row on the primary
# every half second (the replicas' lag is measured against these writes).
writer() {
  local i=970000
  while :; do
    i=$((i + 1))
    s psql -c "insert into articles values ($i, 'Vijest $i', '<p>Tekst.</p>', 'vijest-$i', 'https://example.com/$i', 1, now())" >/dev/null 2>&1 || true
    sleep 0.5
  done
}
writer &
pids+=($!)

# Load through the edge for the whole test, light enough to leave the
# monitoring its cores.
s exec client wrk -t1 -c8 -d600s --timeout 10s "https://$edge/" >"$SIM_STATE/wrk.txt" 2>&1 &
pids+=($!)

# wait_alert firing|resolved NAME SINCE TIMEOUT [LABEL=VALUE...]: seconds
# from SINCE to Alertmanager's post, recorded; fails after TIMEOUT.
wait_alert() {
  local status=$1 name=$2 since=$3 timeout=$4 t
  shift 4
  if t=$("$py" "$here/alerts.py" wait "$hooks" "$since" "$timeout" "$status" "$name" "$@"); then
    say "$name $* $status after ${t} s"
    echo "$name $status $t" >>"$results"
  else
    fail "$name $* not $status within ${timeout} s; posted: $("$py" "$here/alerts.py" names "$hooks" "$since" | sort -u | tr '\n' ';')"
  fi
}

# ---------------------------------------------------------------- healthy
say "a healthy minute under load fires nothing"
since=$(now)
sleep 75
fired=$("$py" "$here/alerts.py" names "$hooks" "$since" | sort -u)
[ -z "$fired" ] || fail "alerts in the healthy run: $(echo "$fired" | tr '\n' ';')"
ever=$(query 'count by (alertname, host, alertstate) (max_over_time(ALERTS[70s]))' |
  "$py" -c 'import json,sys; print(" ".join(str(r["metric"]) for r in json.load(sys.stdin)["data"]["result"]))')
[ -z "$ever" ] || fail "alerts pending or firing in Prometheus during the healthy run: $ever; slowest Patroni scrape $(value 'max(max_over_time(scrape_duration_seconds{job="patroni"}[70s]))') s, fewest up $(value 'min(min_over_time(up[70s]))')"

# ---------------------------------------------------------------- operators' page
say "the operators' page in a browser"
s exec client "$py" -B "$here/console_test.py" --url "http://$mon:9090/consoles/mirovel.html" --out "$SIM_STATE" "${counters[@]}" ||
  fail "the operators' page"

# ---------------------------------------------------------------- site process killed
say "a site process killed, then started again"
since=$(now)
s kill-site site1
wait_alert firing MirovelSiteDown "$since" 60 host=site1
since=$(now)
s start-site site1
wait_alert resolved MirovelSiteDown "$since" 60 host=site1

# ---------------------------------------------------------------- replica cut off
primary=$(s primary)
replica=$(s replicas | head -n 1)
say "the replica $replica cut off from the primary $primary by the network"
since=$(now)
s exec "$replica" ip route add blackhole "$(s addr "$primary")/32"
s exec "$primary" ip route add blackhole "$(s addr "$replica")/32"
wait_alert firing MirovelReplicaLagging "$since" 90 host="$replica"
since=$(now)
s exec "$replica" ip route del blackhole "$(s addr "$primary")/32"
s exec "$primary" ip route del blackhole "$(s addr "$replica")/32"
wait_alert resolved MirovelReplicaLagging "$since" 120 host="$replica"

# ---------------------------------------------------------------- primary killed
old=$(s primary)
say "the primary ($old) killed"
since=$(now)
s kill-primary >/dev/null
wait_alert firing MirovelFailover "$since" 90
s start-host "$old"

# ---------------------------------------------------------------- every site host gone
say "every site host gone: the edge's probe fails from outside"
since=$(now)
s kill-host site1
s kill-host site2
wait_alert firing MirovelEdgeProbeFailing "$since" 60
since=$(now)
s start-host site1
s start-host site2
wait_alert resolved MirovelEdgeProbeFailing "$since" 90
# The hosts started again have their exporters back.
all_up 30 || fail "targets still down after the hosts came back: $(query 'up == 0' | head -c 600)"

say "times (seconds from the fault, or from its repair, to Alertmanager's post):"
sed 's/^/  /' "$results"
if [ "$failures" -gt 0 ]; then
  echo "alerts: $failures check(s) failed; logs: keep them with SIM_KEEP=1"
  exit 1
fi
say "all checks passed"
