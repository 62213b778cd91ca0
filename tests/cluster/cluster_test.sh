#!/usr/bin/env bash
# The deployment under load and faults: deploy/sim with two site hosts, a
# primary and a replica behind the edge.
#
#   tests/cluster/cluster_test.sh SITE_BINARY
#
# Checks that a page through the edge is the page one host (and the site
# itself) serves, HTTP/1.0 without Host too; that the control plane refuses
# a site host; that killing a site process under load, and the primary
# under load, costs the client no failed request (and Patroni promotes the
# replica); that an article inserted on the primary shows through every host;
# then, with tests/cluster/observe.py watching every way in (a writer
# inserting every 0.2 s, readers polling each), that a dead, frozen or
# database-less site host costs readers at most one short delay, that no
# partition (a replica cut off from the primary, the primary cut off from
# etcd, replay held back by a long read) lets pages fall behind by more than
# a few seconds, that a locked table gives readers the site's own 503 and
# leaves no session behind, and that an acknowledged article survives the
# primary's loss; and that the feed and the sitemaps come through the edge,
# valid, naming only addresses that answer (tests/cluster/feed_test.sh).
# Bounds are generous (CI machines are slow and shared); bench/cluster
# measures the figures. Exit 77 (skipped) when not root.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: cluster_test.sh SITE_BINARY" >&2; exit 2; }
bin=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
sim=$top/deploy/sim/sim
if [ "$(id -u)" -ne 0 ]; then
  echo "cluster test skipped: it needs root (network namespaces)"
  exit 77
fi
for t in wrk curl ip; do
  command -v "$t" >/dev/null 2>&1 || { echo "cluster test: $t is missing (scripts/setup test)" >&2; exit 1; }
done

SIM_STATE=$(mktemp -d /tmp/mirovel-cluster-test.XXXXXX)
rmdir "$SIM_STATE"
export SIM_STATE
failures=0
trap '"$sim" down >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM

say() { echo "cluster: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
s() { "$sim" "$@"; }

s up --hosts 2 --members 2 --days 10 --bin "$bin"
edge=$(s addr edge)
host1=$(s addr site1)
host2=$(s addr site2)

# wrk's summary: fails when any reply was not 2xx/3xx, or any socket error
# (connect, read, write, timeout: a reply slower than 10 s counts as one;
# a generous limit, since CI machines are slow and other tests run beside).
check_load() {
  local what=$1 out=$2
  cat "$out"
  if grep -q 'Non-2xx' "$out"; then fail "$what: failed replies at the client: $(grep 'Non-2xx' "$out")"; fi
  if grep -q 'Socket errors' "$out"; then fail "$what: $(grep 'Socket errors' "$out")"; fi
  if ! grep -q 'requests in' "$out"; then fail "$what: wrk gave no summary"; fi
  local n
  n=$(awk '/requests in/ { print $1 }' "$out")
  [ "${n:-0}" -ge 100 ] || fail "$what: only ${n:-0} requests completed"
  return 0
}

# ---------------------------------------------------------------- same page
say "a page through the edge is the page of each host and of the site itself"
article=$(s exec client curl -fsS "https://$edge/" | grep -o 'href="/[0-9]*/[^"]*"' | head -n 1 | sed 's/href="//; s/"$//' || true)
[ -n "$article" ] || fail "no article link on the home page"
day=$(date -u -d '3 days ago' +%F)
for path in / "/dan/$day" "$article" /nema/ovoga; do
  ref=$(s exec site1 curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080$path")
  s exec site1 curl -sS "http://127.0.0.1:8080$path" >"$SIM_STATE/ref.html"
  # The edge answers a failure with its own page (deploy/edge/errors).
  want=$SIM_STATE/ref.html
  [ "$ref" = 200 ] || want=$top/deploy/edge/errors/$ref.html
  for url in "https://$edge$path" "http://$host1$path" "http://$host2$path"; do
    code=$(s exec client curl -sS -o "$SIM_STATE/got.html" -w '%{http_code}' "$url")
    [ "$code" = "$ref" ] || fail "$url: status $code, the site's own is $ref"
    expect=$SIM_STATE/ref.html
    [ "$url" = "https://$edge$path" ] && expect=$want
    cmp -s "$expect" "$SIM_STATE/got.html" || fail "$url: not the site's own page"
  done
  # Compressed at the edge, the same page once unpacked.
  s exec client curl -sS --compressed -o "$SIM_STATE/got.html" "https://$edge$path"
  cmp -s "$want" "$SIM_STATE/got.html" || fail "$path compressed through the edge: not the site's page"
done
[ "$(wc -c <"$SIM_STATE/ref.html")" -gt 0 ] || fail "empty reference page"

# ---------------------------------------------------------------- feed and sitemaps
# shellcheck source=/dev/null # tests/cluster/feed_test.sh, checked on its own
. "$top/tests/cluster/feed_test.sh"
feed_section

# HTTP/1.0 without Host: through a host's nginx as the site answers it.
http10() { s exec "$1" curl -sS -o "$SIM_STATE/$3" -w '%{http_code}' --max-time 5 --http1.0 -H 'Host:' "$2"; }
# (Twice at most: a page's age texts change at the turn of a minute.)
for _ in 1 2; do
  direct=$(http10 site1 http://127.0.0.1:8080/ direct.html)
  through=$(http10 client "http://$host1/" through.html)
  cmp -s "$SIM_STATE/direct.html" "$SIM_STATE/through.html" && break
done
if [ "$direct" != 200 ] || [ "$through" != "$direct" ] || ! cmp -s "$SIM_STATE/direct.html" "$SIM_STATE/through.html"; then
  fail "HTTP/1.0 without Host: $through through the host's nginx, $direct from the site itself"
fi

# ---------------------------------------------------------------- control plane
say "the control plane refuses a site host"
db1=$(s addr db1)
dcs=$(s addr dcs)
code=$(s exec site1 curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X PATCH -d '{"ttl": 99}' "http://$db1:8008/config" || true)
[ "$code" = 401 ] || fail "PATCH /config from a site host: $code, not 401"
code=$(s exec site1 curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST -d '{}' "http://$db1:8008/restart" || true)
[ "$code" = 401 ] || fail "POST /restart from a site host: $code, not 401"
code=$(s exec site1 curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$db1:8008/read-only" || true)
[ "$code" = 200 ] || fail "GET /read-only (HAProxy's check) from a site host: $code, not 200"
# etcd: with the CA's certificate (so TLS itself is not the obstacle) but no
# client certificate of its own, through both its APIs.
ca=$SIM_STATE/pki/ca.crt
for req in "GET https://$dcs:2379/v2/keys/service/mirovel/leader" "PUT https://$dcs:2379/v2/keys/service/mirovel/leader?value=site1" \
  "POST https://$dcs:2379/v3/kv/range" "POST https://$dcs:2379/v3/kv/put" "GET http://$dcs:2379/v2/keys/"; do
  if s exec site1 curl -fsS -o /dev/null --max-time 5 --cacert "$ca" -X "${req%% *}" -d '{"key": "L3NlcnZpY2U="}' "${req#* }" 2>/dev/null; then
    fail "etcd answered a site host: $req"
  fi
done
s exec site1 sh -c "ETCDCTL_API=3 etcdctl --endpoints https://$dcs:2379 --cacert $ca --dial-timeout 3s put /service/mirovel/leader site1" >/dev/null 2>&1 &&
  fail "etcdctl put from a site host succeeded"
# The sim's passwords (its state file, root only).
secret() { sed -n "s/.*$1='\([^']*\)'.*/\1/p" "$SIM_STATE/env"; }
superuser_password=$(secret superuser_password)
replication_password=$(secret replication_password)
site_password=$(secret site_password)
restapi_password=$(secret restapi_password)
if [ -z "$superuser_password" ] || [ -z "$site_password" ] || [ -z "$restapi_password" ]; then fail "no passwords in the sim's state"; fi
for login in "postgres postgres $superuser_password" "replicator replication $replication_password"; do
  read -r user db pw <<<"$login"
  if PGPASSWORD=$pw PGCONNECT_TIMEOUT=5 s exec site1 /usr/lib/postgresql/15/bin/psql -X -h "$db1" -U "$user" -d "$db" -c 'select 1' >/dev/null 2>&1; then
    fail "a $user login from a site host was let in"
  fi
done
for sql in "insert into articles values (1, 'x', 'x', 'x', 'x', 1, now())" "create temporary table t (x int)" "create table t (x int)"; do
  if PGPASSWORD=$site_password s exec site1 /usr/lib/postgresql/15/bin/psql -X -h "$db1" -U talmera -d talmeraweb -c "$sql" >/dev/null 2>&1; then
    fail "the site's role may: $sql"
  fi
done
# No secret on a command line of any process of the simulation, nor in a
# file anyone may read.
while read -r n; do
  for p in $(ip netns pids "$n"); do
    if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -e "$site_password" -e "$superuser_password" -e "$replication_password" -e "$restapi_password"; then
      fail "a password on the command line of $(cat "/proc/$p/comm")"
    fi
  done
done <"$SIM_STATE/namespaces"
leaked=$(find "$SIM_STATE" -type f -perm -o+r -exec grep -lF -e "$site_password" -e "$superuser_password" -e "$replication_password" -e "$restapi_password" {} + 2>/dev/null || true)
[ -z "$leaked" ] || fail "passwords in files anyone may read: $leaked"

# ---------------------------------------------------------------- site process killed
say "a site process killed under load, then started again"
s exec client wrk -t2 -c32 -d10s --timeout 10s "https://$edge/" >"$SIM_STATE/wrk-site.txt" 2>&1 &
load=$!
sleep 3
s kill-site site1
sleep 2
s start-site site1
wait "$load" || fail "wrk failed"
check_load "site process killed" "$SIM_STATE/wrk-site.txt"
code=$(s exec client curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "http://$host1/" || true)
[ "$code" = 200 ] || fail "the restarted site on site1 does not serve (status $code)"

# ---------------------------------------------------------------- primary killed
old=$(s primary)
say "the primary ($old) killed under load"
s exec client wrk -t2 -c32 -d20s --timeout 10s "https://$edge/" >"$SIM_STATE/wrk-primary.txt" 2>&1 &
load=$!
sleep 3
s kill-primary >/dev/null
new=""
for _ in $(seq 1 300); do
  new=$(s primary 2>/dev/null || true)
  [ -n "$new" ] && [ "$new" != "$old" ] && break
  sleep 0.2
done
wait "$load" || fail "wrk failed"
check_load "primary killed" "$SIM_STATE/wrk-primary.txt"
if [ -n "$new" ] && [ "$new" != "$old" ]; then say "$new promoted"; else fail "no replica was promoted"; fi
# The old primary back, as a replica: the sections below need two members.
s start-host "$old"
# until CONDITION... for at most $1 seconds (the sim's own calls take up
# to 2 s each while a member is unreachable: count time, not tries).
until_within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}
is_replica() { [ "$(s replicas)" = "$1" ]; }
is_primary() { [ "$(s primary 2>/dev/null || true)" = "$1" ]; }
is_sync() { s exec client curl -fs -o /dev/null --max-time 1 "http://$(s addr "$1"):8008/sync"; }
until_within 60 is_replica "$old" || fail "$old did not rejoin as a replica"

# ---------------------------------------------------------------- a new article
say "an article inserted on the primary shows through every host"
id=990001
slug=novi-clanak-$id
watchers=()
for url in "https://$edge/$id/$slug" "http://$host1/$id/$slug" "http://$host2/$id/$slug"; do
  # Observers first, then the insert: each polls until the page is there.
  # shellcheck disable=SC2016 # expanded by that shell
  s exec client timeout 60 sh -c 'until curl -fs -o /dev/null "$1"; do sleep 0.05; done' poll "$url" &
  watchers+=($!)
done
sleep 0.5
s psql -c "insert into articles values ($id, 'Novi članak', '<p>Tek stiglo.</p>', '$slug', 'https://example.com/$id', 1, now())"
for i in "${!watchers[@]}"; do
  wait "${watchers[$i]}" || fail "the new article never appeared (observer $i)"
done
s exec client curl -fsS -o "$SIM_STATE/home.html" "https://$edge/" || fail "no home page through the edge"
grep -q 'Novi članak' "$SIM_STATE/home.html" || fail "the new article is not on the home page through the edge"

# ---------------------------------------------------------------- faults, observed
# observe NAME SECONDS: the observer in the background, a light load through
# the edge beside it (wrk, two connections: one host carries it alone);
# observed NAME: waits for both and prints the observer's summary.
next_id=800000
observe() {
  next_id=$((next_id + 10000))
  "$top/tests/cluster/observe.py" "$2" "$SIM_STATE/obs-$1" "$next_id" >"$SIM_STATE/obs-$1.txt" 2>&1 &
  echo $! >"$SIM_STATE/obs-$1.pid"
  s exec client wrk -t1 -c2 -d"$(($2 - 2))s" --timeout 20s "https://$edge/" >"$SIM_STATE/wrk-$1.txt" 2>&1 &
  echo $! >"$SIM_STATE/wrk-$1.pid"
  sleep 4
}
observed() {
  wait "$(cat "$SIM_STATE/obs-$1.pid")" || fail "$1: the observer failed"
  wait "$(cat "$SIM_STATE/wrk-$1.pid")" || fail "$1: wrk failed"
  cat "$SIM_STATE/obs-$1.txt"
}
# field NAME WAY KEY: a figure of the observer's summary line for WAY.
field() { awk -v w="$2" -v k="$3" '$1 == w { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$SIM_STATE/obs-$1.txt"; }
# at_most A B: A <= B, as decimals.
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a + 0 <= b + 0) }'; }
# The edge's readers: no failed reply, none slower than LIMIT seconds.
edge_ok() {
  local name=$1 limit=$2 slowest failed
  slowest=$(field "$name" edge slowest)
  failed=$(field "$name" edge failed)
  [ "$failed" = 0 ] || fail "$name: $failed failed replies through the edge"
  at_most "$slowest" "$limit" || fail "$name: a reply through the edge took ${slowest}s (bound ${limit}s)"
}
# Every way in: no page further behind than LIMIT seconds.
fresh_ok() {
  local name=$1 limit=$2 way stale
  for way in edge site1 site2; do
    stale=$(field "$name" "$way" stale)
    at_most "$stale" "$limit" || fail "$name: a page through $way lacked an article committed ${stale}s before (bound ${limit}s)"
  done
}
# No acknowledged write lost: every article the writer saw committed is on
# the primary.
writes_kept() {
  local name=$1 acked have first last
  acked=$(awk '$3 != "failed"' "$SIM_STATE/obs-$name.writes" | wc -l)
  first=$(head -n 1 "$SIM_STATE/obs-$name.writes" | cut -d' ' -f1)
  last=$((first + 9999))
  have=$(s psql -At -c "select count(*) from articles where id between $first and $last")
  [ "$have" = "$acked" ] || fail "$name: $acked articles acknowledged, $have on the primary"
}

say "no fault, observed (the reference for the tails below)"
observe none 12
observed none
check_load "no fault, observed" "$SIM_STATE/wrk-none.txt"
base=$(field none edge slowest)
# A fault may cost a reader one short delay: the bound is the no-fault tail
# plus 2 s (the edge's HAProxy takes a host out within about 1.4 s).
bound=$(awk -v b="$base" 'BEGIN { print b + 2 }')

say "a site host gone for 20 s, under load"
observe host 30
s kill-host site2
sleep 20
s start-host site2
observed host
check_load "site host gone" "$SIM_STATE/wrk-host.txt"
edge_ok host "$bound"

say "a site host frozen (SIGSTOP) for 10 s"
observe frozen 20
s freeze-host site2
sleep 10
s thaw-host site2
observed frozen
check_load "site host frozen" "$SIM_STATE/wrk-frozen.txt"
edge_ok frozen "$bound"

say "a site host's HAProxy killed for 10 s"
observe haproxy 20
s kill-haproxy site1
sleep 10
s start-haproxy site1
observed haproxy
check_load "HAProxy killed" "$SIM_STATE/wrk-haproxy.txt"
edge_ok haproxy "$bound"

# Staleness: the bound is generous for CI; bench/cluster measures it.
stale_bound=5
primary=$(s primary)
replica=$(s replicas | head -n 1)

say "the replica ($replica) cut off from the primary ($primary) for 12 s"
observe cut-replica 25
s cut "$replica" "$primary"
sleep 12
s mend "$replica"
observed cut-replica
edge_ok cut-replica 10
fresh_ok cut-replica "$stale_bound"
writes_kept cut-replica

say "replay on the replica held back by a long read there"
observe long-read 16
s exec "$replica" runuser -u postgres -- "/usr/lib/postgresql/15/bin/psql" -X -h "$SIM_STATE/$replica" -d talmeraweb \
  -c "begin isolation level repeatable read; select count(*) from articles; select pg_sleep(10); commit" \
  >"$SIM_STATE/long-read.txt" 2>&1 &
long=$!
sleep 1
s psql -c "begin; lock table articles in access exclusive mode; commit"
wait "$long" && fail "the long read on the replica was not cancelled for replay"
observed long-read
fresh_ok long-read "$stale_bound"

say "the primary ($primary) cut off from etcd for 20 s"
observe cut-etcd 35
s cut "$primary" dcs
sleep 20
s mend "$primary"
observed cut-etcd
edge_ok cut-etcd 10
fresh_ok cut-etcd "$stale_bound"
# Whoever is primary now holds every article the writer saw committed.
wait_primary() { until_within 30 eval 's primary >/dev/null 2>&1'; }
wait_primary || fail "no primary after the etcd partition"
writes_kept cut-etcd

say "a table locked for 16 s: readers get the site's 503, no session is left"
observe lock 24
s psql -c "begin; lock table articles in access exclusive mode; select pg_sleep(16); commit" >/dev/null &
locker=$!
wait "$locker" || fail "the locking transaction failed"
sleep 2
left=$(s psql -At -c "select count(*) from pg_stat_activity where usename = 'talmera' and wait_event_type = 'Lock'")
[ "$left" = 0 ] || fail "$left of the site's sessions still wait for the lock after it was released"
observed lock
slowest=$(field lock edge slowest)
at_most "$slowest" 16 || fail "locked table: a reply through the edge took ${slowest}s, past the site's own 15 s"
awk '$3 ~ /10\.77\.0\.3\// && $4 != 200 && $4 != 503 { bad++ } END { exit bad > 0 }' "$SIM_STATE/obs-lock.replies" ||
  fail "locked table: replies through the edge other than 200 and the site's 503"

# An article acknowledged, then replication cut and the primary isolated:
# Patroni promotes the synchronous replica, which has it. (bench/cluster
# runs 10 trials; two here.)
for trial in 1 2; do
  wait_primary || { fail "no primary before trial $trial"; break; }
  primary=$(s primary)
  # The other member, the last trial's old primary: listed as a replica
  # again once it runs as one (its rewind and restart may take a moment
  # after Patroni's role, and while it restarts it is listed as nothing).
  replica=$(s members | tr -s " " "\n" | grep -vx "$primary" | head -n 1)
  [ -n "$replica" ] || { fail "no member but the primary $primary before trial $trial"; break; }
  until_within 60 is_replica "$replica" || { fail "trial $trial: $replica not a replica again"; break; }
  say "trial $trial: an article on $primary, then $primary cut off from everyone"
  # The replica synchronous in Patroni's own record (etcd's sync key): only
  # then may it be promoted.
  until_within 30 is_sync "$replica" || fail "trial $trial: $replica never became the synchronous replica"
  id=$((995000 + trial))
  s psql -c "insert into articles values ($id, 'Sinhrono $trial', '<p>x</p>', 'sinhrono-$trial', 'https://example.com/s', 1, now())"
  s cut "$primary" "$replica"
  s cut "$primary" dcs site1 site2 client edge
  until_within 40 is_primary "$replica" || fail "trial $trial: $replica was not promoted"
  have=$(s psql -At -c "select count(*) from articles where id = $id" || echo 0)
  [ "$have" = 1 ] || fail "trial $trial: the acknowledged article is not on the new primary"
  s mend "$primary"
  until_within 60 is_replica "$primary" || fail "trial $trial: $primary did not rejoin as a replica"
done

if [ "$failures" -gt 0 ]; then
  echo "cluster: $failures check(s) failed; logs: keep them with SIM_KEEP=1"
  exit 1
fi
say "all checks passed"
