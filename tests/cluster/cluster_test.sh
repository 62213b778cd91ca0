#!/usr/bin/env bash
# The deployment under load and faults: deploy/sim with two site hosts, a
# primary and a replica behind the edge.
#
#   tests/cluster/cluster_test.sh SITE_BINARY
#
# Checks that a page through the edge is the page one host (and the site
# itself) serves; that killing a site process under load, and the primary
# under load, costs the client no failed request (and Patroni promotes the
# replica); that an article inserted on the primary shows through every host;
# and that the feed and the sitemaps come through the edge, valid, naming
# only addresses that answer (tests/cluster/feed_test.sh).
# Time limits are generous: it asserts outcomes, not speed. Exit 77 (skipped)
# when not root.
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

if [ "$failures" -gt 0 ]; then
  echo "cluster: $failures check(s) failed; logs: keep them with SIM_KEEP=1"
  exit 1
fi
say "all checks passed"
