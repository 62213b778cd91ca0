#!/usr/bin/env bash
# The public edge as readers, browsers and crawlers meet it: deploy/sim with
# two site hosts and one database member, everything from the client host.
#
#   tests/cluster/edge_test.sh SITE_BINARY AXE_JS
#
# Checks TLS (1.2 and 1.3 only, no weak cipher: openssl s_client and
# testssl), HTTP/2, port 80's redirect and certificate renewal's way past
# it, resumption, OCSP stapling, the headers of every kind of reply, compression, robots.txt
# and the favicon, the error pages for a missing page, a database failure,
# sites down and sites frozen (status kept, no site text, Retry-After and
# Allow kept), the pages in Chromium over h2, a renewal's reload under load
# (no failed request) and the micro-cache switched on by a reload. Exit 77
# (skipped) when not root.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: edge_test.sh SITE_BINARY AXE_JS" >&2; exit 2; }
bin=$1
axe=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
sim=$top/deploy/sim/sim
if [ "$(id -u)" -ne 0 ]; then
  echo "edge test skipped: it needs root (network namespaces)"
  exit 77
fi
for t in wrk h2load curl ip openssl testssl brotli chromium python3; do
  command -v "$t" >/dev/null 2>&1 || { echo "edge test: $t is missing (scripts/setup test)" >&2; exit 1; }
done
[ -f "$axe" ] || { echo "edge test: $axe is missing (scripts/setup test)" >&2; exit 1; }

SIM_STATE=$(mktemp -d /tmp/mirovel-edge-test.XXXXXX)
rmdir "$SIM_STATE"
export SIM_STATE
failures=0
trap '"$sim" down >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM

say() { echo "edge: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
s() { "$sim" "$@"; }

s up --hosts 2 --members 1 --days 5 --bin "$bin"
edge=$(s addr edge)
base=https://$edge
tls=$SIM_STATE/tls
conf=$SIM_STATE/edge/conf
out=$SIM_STATE/out
mkdir -p "$out"
prefix=$(sed -n 's/^prefix=//p' "$SIM_STATE/env") # of the namespaces' names

# A header of a reply (curl -D file), value only, the last one of its name.
header() { awk -v h="$2" -F': ' 'tolower($1) == tolower(h) { sub(/\r$/, ""); v = substr($0, length($1) + 3) } END { print v }' "$1"; }
# How many headers of that name.
headers_named() { awk -v h="$2" -F': ' 'tolower($1) == tolower(h) { n++ } END { print n + 0 }' "$1"; }
# GET URL [curl options]: the status; headers in $out/h, body in $out/b.
get() {
  local url=$1
  shift
  s exec client curl -sS --max-time 30 -D "$out/h" -o "$out/b" -w '%{http_code}' "$@" "$url" || echo 000
}
# Pids of the site processes on the site hosts.
site_pids() {
  local h p
  for h in $(s hosts); do
    for p in $(ip netns pids "$prefix-$h"); do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = web ] && echo "$p"; done
  done
  return 0
}

# ---------------------------------------------------------------- TLS
say "TLS 1.2 and 1.3 only, forward-secret AEAD ciphers only"
# handshake OPTIONS...: succeeds when a session was made (and the chain checks).
handshake() {
  s exec client openssl s_client -connect "$edge:443" -CAfile "$tls/ca.crt" -verify_return_error "$@" </dev/null 2>&1 |
    grep -q '^New, TLSv'
}
# protocol/cipher|expected (1 offered, 0 refused)
cases=(
  "-tls1 -cipher DEFAULT:@SECLEVEL=0|0"
  "-tls1_1 -cipher DEFAULT:@SECLEVEL=0|0"
  "-tls1_2|1"
  "-tls1_3|1"
  "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256|1"
  "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305|1"
  "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256|1"
  "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256|1"
  "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0|0"
  "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384|0"
  "-tls1_2 -cipher AES128-GCM-SHA256|0"
  "-tls1_2 -cipher AES128-SHA:@SECLEVEL=0|0"
  "-tls1_2 -cipher NULL:@SECLEVEL=0|0"
  "-tls1_2 -cipher aNULL:@SECLEVEL=0|0"
)
for c in "${cases[@]}"; do
  opts=${c%|*}
  want=${c##*|}
  # shellcheck disable=SC2086 # a list of options
  if handshake $opts; then got=1; else got=0; fi
  [ "$got" = "$want" ] || fail "s_client $opts: offered=$got, expected $want"
done
# testssl's own probes (its sockets reach what this openssl cannot offer:
# SSLv2/3, RC4, 3DES, export).
s exec client testssl --quiet --color 0 --warnings off --protocols --std --jsonfile "$out/testssl.json" \
  "$edge:443" >"$out/testssl.txt" 2>&1 || true
python3 - "$out/testssl.json" <<'PY' || fail "testssl: $(cat "$out/testssl.verdict" 2>/dev/null)"
import json, sys
want = {"SSLv2": "not offered", "SSLv3": "not offered", "TLS1": "not offered", "TLS1_1": "not offered",
        "TLS1_2": "offered", "TLS1_3": "offered", "cipherlist_NULL": "not offered",
        "cipherlist_aNULL": "not offered", "cipherlist_EXPORT": "not offered", "cipherlist_LOW": "not offered",
        "cipherlist_3DES_IDEA": "not offered", "cipherlist_AVERAGE": "not offered",
        "cipherlist_STRONG": "offered"}
try:
    got = {e["id"]: e["finding"] for e in json.load(open(sys.argv[1]))}
except (OSError, ValueError) as e:
    sys.exit("no report: %s" % e)
bad = ["%s: %r" % (k, got.get(k)) for k, v in want.items() if not (got.get(k) or "").startswith(v)]
if bad:
    open(sys.argv[1].replace(".json", ".verdict"), "w").write("; ".join(bad))
    sys.exit(1)
PY

say "HTTP/2, and resumption of TLS 1.2 and 1.3 sessions"
[ "$(s exec client curl -sS -o /dev/null -w '%{http_version}' "$base/")" = 2 ] || fail "no HTTP/2 through the edge"
for p in tls1_2 tls1_3; do
  # A request, so that the TLS 1.3 session ticket (sent after the handshake) arrives.
  printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$edge" |
    s exec client openssl s_client -connect "$edge:443" "-$p" -CAfile "$tls/ca.crt" -sess_out "$out/sess-$p" -ign_eof \
      >"$out/first-$p.txt" 2>&1 || true
  printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$edge" |
    s exec client openssl s_client -connect "$edge:443" "-$p" -CAfile "$tls/ca.crt" -sess_in "$out/sess-$p" -ign_eof \
      >"$out/again-$p.txt" 2>&1 || true
  grep -q '^Reused, ' "$out/again-$p.txt" || fail "$p: the session was not resumed"
done
# OCSP stapling: the simulation's CA has a responder (on the dcs host);
# nginx asks it after the first handshake, then staples its answer.
stapled=0
for _ in $(seq 1 20); do
  s exec client openssl s_client -connect "$edge:443" -status -CAfile "$tls/ca.crt" </dev/null >"$out/ocsp.txt" 2>&1 || true
  if grep -q 'OCSP Response Status: successful' "$out/ocsp.txt"; then stapled=1; break; fi
  sleep 0.5
done
[ "$stapled" = 1 ] || fail "no OCSP answer stapled: $(grep -i ocsp "$SIM_STATE/edge/nginx/nginx-error.log" | tail -n 1)"
grep -q 'Cert Status: good' "$out/ocsp.txt" || fail "the stapled OCSP answer does not say good"

# ---------------------------------------------------------------- port 80
say "port 80: a permanent redirect to https, but for certificate renewal's challenges"
for path in / "/dan/2024-01-07?x=1&y=2" /nema/ovoga; do
  code=$(get "http://$edge$path")
  [ "$code" = 301 ] || fail "http://$edge$path: status $code, not 301"
  [ "$(header "$out/h" Location)" = "$base$path" ] || fail "http://$edge$path: redirects to '$(header "$out/h" Location)'"
  [ "$(header "$out/h" Cache-Control)" = "public, max-age=3600" ] || fail "http://$edge$path: Cache-Control '$(header "$out/h" Cache-Control)'"
done
token=t0k3n-$RANDOM
echo "$token.key" >"$SIM_STATE/edge/acme/.well-known/acme-challenge/$token"
[ "$(get "http://$edge/.well-known/acme-challenge/$token")" = 200 ] || fail "the ACME challenge is not served on port 80"
[ "$(cat "$out/b")" = "$token.key" ] || fail "the ACME challenge's content: '$(cat "$out/b")'"
[ "$(get "http://$edge/.well-known/acme-challenge/none")" = 404 ] || fail "a missing ACME challenge is not a 404"

# ---------------------------------------------------------------- headers
say "headers of every kind of reply"
csp="default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data: https:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
day=$(date -u -d '2 days ago' +%F)
article=$(s exec client curl -fsS "$base/" | grep -o 'href="/[0-9]*/[^"]*"' | head -n 1 | sed 's/href="//; s/"$//' || true)
[ -n "$article" ] || fail "no article link on the home page"
# path|status|Cache-Control
replies=(
  "/|200|public, max-age=10"
  "/dan/$day|200|public, max-age=10"
  "$article|200|public, max-age=10"
  "/nema/ovoga|404|public, max-age=10"
  "/robots.txt|200|public, max-age=3600"
  "/favicon.ico|200|public, max-age=86400"
)
for r in "${replies[@]}"; do
  IFS='|' read -r path status cc <<<"$r"
  code=$(get "$base$path")
  [ "$code" = "$status" ] || fail "$path: status $code, expected $status"
  [ "$(header "$out/h" Cache-Control)" = "$cc" ] || fail "$path: Cache-Control '$(header "$out/h" Cache-Control)', expected '$cc'"
  for h in "Strict-Transport-Security|max-age=31536000; includeSubDomains" "Content-Security-Policy|$csp" \
    "X-Content-Type-Options|nosniff" "Referrer-Policy|strict-origin-when-cross-origin"; do
    [ "$(header "$out/h" "${h%%|*}")" = "${h#*|}" ] || fail "$path: ${h%%|*} '$(header "$out/h" "${h%%|*}")'"
    [ "$(headers_named "$out/h" "${h%%|*}")" = 1 ] || fail "$path: ${h%%|*} sent $(headers_named "$out/h" "${h%%|*}") times"
  done
  case $(header "$out/h" Permissions-Policy) in *"camera=()"*"geolocation=()"*"microphone=()"*) ;;
    *) fail "$path: Permissions-Policy '$(header "$out/h" Permissions-Policy)'" ;; esac
done
get "$base/robots.txt" >/dev/null
grep -qx "Sitemap: https://$edge/sitemap.xml" "$out/b" || fail "robots.txt names no sitemap at https://$edge/"
grep -qx "User-agent: \*" "$out/b" || fail "robots.txt has no User-agent line"
get "$base/favicon.ico" >/dev/null
cmp -s "$out/b" "$top/deploy/edge/static/favicon.ico" || fail "/favicon.ico is not deploy/edge/static/favicon.ico"
[ "$(header "$out/h" Content-Type)" = image/x-icon ] || fail "/favicon.ico: Content-Type '$(header "$out/h" Content-Type)'"
# The site's own replies stay as they were: none of the edge's headers.
s exec site1 curl -sS -D "$out/h" -o "$out/b" http://127.0.0.1:8080/ >/dev/null
for h in Cache-Control Content-Security-Policy Strict-Transport-Security Vary; do
  [ "$(headers_named "$out/h" "$h")" = 0 ] || fail "the site itself sends $h"
done

say "compression: brotli or gzip as asked, Vary: Accept-Encoding, the page unchanged"
s exec site1 curl -sS -o "$out/ref.html" "http://127.0.0.1:8080/dan/$day"
# Accept-Encoding|Content-Encoding|unpack
encodings=("br, gzip|br|brotli -dc" "gzip|gzip|gzip -dc" "identity||cat")
for e in "${encodings[@]}"; do
  IFS='|' read -r accept enc unpack <<<"$e"
  get "$base/dan/$day" -H "Accept-Encoding: $accept" >/dev/null
  [ "$(header "$out/h" Content-Encoding)" = "$enc" ] || fail "Accept-Encoding $accept: Content-Encoding '$(header "$out/h" Content-Encoding)'"
  [ "$(header "$out/h" Vary)" = Accept-Encoding ] || fail "Accept-Encoding $accept: Vary '$(header "$out/h" Vary)'"
  [ "$(headers_named "$out/h" Vary)" = 1 ] || fail "Accept-Encoding $accept: Vary sent $(headers_named "$out/h" Vary) times"
  # shellcheck disable=SC2086 # a command and its options
  $unpack <"$out/b" | cmp -s - "$out/ref.html" || fail "Accept-Encoding $accept: not the site's page once unpacked"
done

# ---------------------------------------------------------------- error pages
say "error pages: the edge's own, the status kept, nothing of the site's text"
"$top/deploy/edge/errors/build" --check ||
  fail "deploy/edge/errors/*.html do not follow web/tpl/layout.html's style"
# error_page STATUS PATH WHAT: the edge's page for STATUS at PATH.
error_page() {
  local status=$1 path=$2 what=$3 code
  code=$(get "$base$path")
  [ "$code" = "$status" ] || { fail "$what: status $code, expected $status"; return 0; }
  cmp -s "$out/b" "$top/deploy/edge/errors/$status.html" || fail "$what: not the edge's $status page"
  case $(header "$out/h" Content-Type) in text/html*) ;; *) fail "$what: Content-Type '$(header "$out/h" Content-Type)'" ;; esac
  [ "$(header "$out/h" Content-Security-Policy)" = "$csp" ] || fail "$what: no Content-Security-Policy"
  if [ "$status" = 404 ]; then want="public, max-age=10"; else want=no-store; fi
  [ "$(header "$out/h" Cache-Control)" = "$want" ] || fail "$what: Cache-Control '$(header "$out/h" Cache-Control)'"
  return 0
}
for f in "$top"/deploy/edge/errors/*.html; do
  for want in '<html lang="bs">' '<meta name="viewport" content="width=device-width, initial-scale=1">' \
    '<title>' '<a href="/">' '<style>'; do
    grep -qF "$want" "$f" || fail "$(basename "$f") lacks $want"
  done
done
error_page 404 /nema/ovoga "a missing page"
s exec site1 curl -sS -o "$out/site404" http://127.0.0.1:8080/nema/ovoga
grep -q '<html' "$out/site404" && fail "the site's own 404 changed: it is HTML now"

# A database failure: the site answers 500 with the database's text.
s psql -c 'alter table articles rename to articles_away'
error_page 500 / "a database failure"
grep -q 'articles' "$out/b" && fail "the database's text reached the reader"
s exec site1 curl -sS -o "$out/site500" http://127.0.0.1:8080/
grep -q 'articles' "$out/site500" || fail "the site's own 500 no longer says what failed (not the one to test against?)"
s exec client /usr/bin/python3 -B "$top/tests/browser/edge_pages.py" --base "$base" --spki "$(cat "$tls/edge-ecdsa.spki")" \
  --axe "$axe" --out "$out/browser-500" 500:/ || fail "the 500 page in the browser"
s psql -c 'alter table articles_away rename to articles'

# Every site process down: the hosts' nginx answer 502.
for h in $(s hosts); do s kill-site "$h"; done
sleep 0.5
error_page 502 / "every site down"
s exec client /usr/bin/python3 -B "$top/tests/browser/edge_pages.py" --base "$base" --spki "$(cat "$tls/edge-ecdsa.spki")" \
  --axe "$axe" --out "$out/browser-502" 502:/ || fail "the 502 page in the browser"
for h in $(s hosts); do s start-site "$h"; done

# Every site process frozen: the edge times out, 504.
for h in $(s hosts); do s restart-site "$h" >/dev/null; done
pids=$(site_pids)
[ -n "$pids" ] || fail "no site process to freeze"
# shellcheck disable=SC2086 # a list of pids
kill -STOP $pids
error_page 504 "/dan/$day" "every site frozen"
# shellcheck disable=SC2086
kill -CONT $pids

# What the site says about trying again (Retry-After on its 503) and the
# methods it takes (Allow) reach the reader with the edge's page. The
# site's 503 comes after the edge's read timeout, so an nginx on the edge
# host stands in for it, behind the edge's own errors.conf and headers.conf.
fx=$SIM_STATE/edge/fixture
mkdir -p "$fx"
cat >"$fx/nginx.conf" <<EOF
pid $fx/nginx.pid;
error_log $fx/error.log warn;
events {}
http {
    access_log off;
    include $conf/cache-control.conf;
    server {
        listen 127.0.0.1:8601;
        location = /busy { add_header Retry-After 120 always; return 503 "server busy: the site's text"; }
        location = /gone { add_header Allow "GET, HEAD" always; return 404 "not found: the site's text"; }
    }
    server {
        listen 127.0.0.1:8600;
        include $conf/errors.conf;
        location / { include $conf/headers.conf; proxy_pass http://127.0.0.1:8601; }
    }
}
EOF
s exec edge nginx -p "$fx" -c "$fx/nginx.conf"
sleep 0.3
# path|status|header|value
kept=("/busy|503|Retry-After|120" "/gone|404|Allow|GET, HEAD")
for k in "${kept[@]}"; do
  IFS='|' read -r path status name value <<<"$k"
  code=$(s exec edge curl -sS -D "$out/h" -o "$out/b" -w '%{http_code}' "http://127.0.0.1:8600$path" || true)
  [ "$code" = "$status" ] || fail "$path behind the edge's error pages: status $code"
  [ "$(header "$out/h" "$name")" = "$value" ] || fail "$path: $name '$(header "$out/h" "$name")', the site sent '$value'"
  cmp -s "$out/b" "$top/deploy/edge/errors/$status.html" || fail "$path: not the edge's $status page"
done
kill "$(cat "$fx/nginx.pid")" 2>/dev/null || true

# ---------------------------------------------------------------- browser
say "the pages in Chromium over HTTPS and HTTP/2"
s exec client /usr/bin/python3 -B "$top/tests/browser/edge_pages.py" --base "$base" --spki "$(cat "$tls/edge-ecdsa.spki")" \
  --axe "$axe" --out "$out/browser" 200:/ "200:/dan/$day" "200:$article" 404:/nema/ovoga ||
  fail "the pages in the browser"

# ---------------------------------------------------------------- reloads
say "a certificate renewal's reload under load, then the micro-cache switched on by a reload"
serial=$(openssl x509 -in "$tls/edge-ecdsa.crt" -noout -serial)
# nginx's old workers finish every request they took. No request on a new
# connection may be lost (in a listening socket that closes, say). On a
# kept connection, a request that races the old worker closing it while
# idle (HTTP/1.1), or that follows its GOAWAY (HTTP/2), gets no reply and
# was never worked on: browsers send it again; wrk and h2load count it as
# failed. So on those only an error reply or a timeout counts.
s exec client wrk -t1 -c8 -d8s --timeout 10s -H "Connection: close" "$base/dan/$day" >"$out/wrk-new.txt" 2>&1 &
new=$!
s exec client wrk -t1 -c16 -d8s --timeout 5s "$base/dan/$day" >"$out/wrk-kept.txt" 2>&1 &
kept_load=$!
s exec client h2load -c16 -m1 -t1 -T 5 -D 8 "$base/dan/$day" >"$out/h2-kept.txt" 2>&1 &
h2=$!
sleep 2
s renew-cert
sleep 2
s renew-cert
wait "$new" || fail "wrk failed"
wait "$kept_load" || fail "wrk failed"
wait "$h2" || fail "h2load failed"
cat "$out/wrk-new.txt" "$out/wrk-kept.txt" "$out/h2-kept.txt"
for f in wrk-new wrk-kept; do
  [ "$(awk '/requests in/ { print $1 }' "$out/$f.txt")" -ge 100 ] 2>/dev/null || fail "reload under load ($f): too few requests"
  grep -q 'Non-2xx' "$out/$f.txt" && fail "reload under load ($f): $(grep 'Non-2xx' "$out/$f.txt")"
done
grep -q 'Socket errors' "$out/wrk-new.txt" && fail "reload under load, new connections: $(grep 'Socket errors' "$out/wrk-new.txt")"
grep -Eq 'Socket errors: connect [1-9]|timeout [1-9]' "$out/wrk-kept.txt" &&
  fail "reload under load, kept connections: $(grep 'Socket errors' "$out/wrk-kept.txt")"
grep -q '^status codes: [1-9][0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' "$out/h2-kept.txt" ||
  fail "reload under HTTP/2 load: $(grep '^status codes' "$out/h2-kept.txt")"
grep -q ' 0 timeout' "$out/h2-kept.txt" || fail "reload under HTTP/2 load: $(grep '^requests:' "$out/h2-kept.txt")"
[ "$(openssl x509 -in "$tls/edge-ecdsa.crt" -noout -serial)" != "$serial" ] || fail "renew-cert made no new certificate"
now=$(s exec client openssl s_client -connect "$edge:443" -CAfile "$tls/ca.crt" </dev/null 2>/dev/null | openssl x509 -noout -serial)
[ "$now" = "$(openssl x509 -in "$tls/edge-ecdsa.crt" -noout -serial)" ] || fail "after the reload the edge serves the old certificate"

cp "$top/deploy/edge/microcache.conf" "$conf/microcache.conf"
s exec edge nginx -p "$SIM_STATE/edge/nginx" -c "$SIM_STATE/edge/nginx.conf" -s reload
sleep 1
get "$base/dan/$day" >/dev/null
get "$base/dan/$day" >/dev/null
[ "$(header "$out/h" X-Cache)" = HIT ] || fail "the micro-cache is not on after the reload (X-Cache '$(header "$out/h" X-Cache)')"
for _ in 1 2; do error_page 404 /nema/ovoga "a missing page, micro-cached"; done

if [ "$failures" -gt 0 ]; then
  echo "edge: $failures check(s) failed; logs: keep them with SIM_KEEP=1"
  exit 1
fi
say "all checks passed"
