#!/usr/bin/env bash
# The site's resident memory for large replies, and whether it is given back.
#
#   bench/load.d/memory.sh [--row]
#
# Builds the release binary (build-load/, as bench/load does) unless SITE_BIN
# names one, makes a throwaway PostgreSQL cluster on localhost:5432 with
# scripts/pg-cluster, stores one day of 20000 articles with bodies of about
# 2 KB and, on another day, one article of 50 MB between two small ones,
# starts the site on 127.0.0.1:8080 (working folder: the source tree, so the
# shipped templates) and measures the resident set (VmRSS, and VmHWM for
# peaks, reset through /proc/PID/clear_refs):
#
#   baseline   after start and one small page of each kind
#   day        4 rounds of 4 concurrent requests of the day page, each on a
#              new connection: the peak over all rounds, and RSS 10 s after
#              the last; targets: peak <= baseline + 4 x 2 x (result + page),
#              where result is the bytes of the day's seven columns as the
#              server sends them and page the bytes of the day page, and the
#              later RSS within 64 MiB of the baseline
#   article    one request of the 50 MB article on a fresh process (nothing
#              freed earlier to reuse): peak above the RSS before it; target
#              at most 3 x the content's size
#
# With --pressure, also (about 4 minutes more):
#
#   big pages  wrk -c64 for 10 s on the day page, on this build and on the
#              same source built with -DWEB_MEMORY_RETURN=OFF (no trims;
#              build-load-noreturn/, or NORETURN_BIN), each on
#              a fresh process, 3 rounds alternating which goes first: the
#              medians of the rates and of RSS 10 s after the run; targets:
#              this build at least 0.9 x the other's rate, RSS 10 s after
#              within 64 MiB of the baseline
#   flood      400 connections that ask for the day page and never read
#              (flood.py), held 20 s, while wrk -c16 asks for an article page
#              of that day for 15 s: peak RSS, the statuses the 400 got, the
#              article page's p99 and errors, RSS 10 s after the flood; targets:
#              peak <= baseline + budget + 10 % (the budget: a quarter of
#              MemAvailable, 64 MiB to 16 GiB, as the site computes it at
#              start; read here just before the site starts), p99 < 1 s,
#              no errors, RSS 10 s after within 64 MiB of the baseline
#
# Prints a short report; with --row only the rows for bench/load's table
# (fields separated by "|"). SITE_ENV adds environment variables for the site
# (e.g. SITE_ENV=MALLOC_ARENA_MAX=2, for comparisons). BENCH_LOAD_KEEP=1
# keeps the working folder.
#
# Needs free ports 5432 and 8080 on the loopback address; when they are taken
# (by bench/load's own cluster, say) and it runs as root, it moves itself into
# a private network namespace, as this would:
#   unshare -n -- sh -c 'ip link set lo up && bench/load.d/memory.sh'
set -euo pipefail

row_only=0
pressure=0
for arg in "$@"; do
  case $arg in
    --row) row_only=1 ;;
    --pressure) pressure=1 ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "memory.sh: unknown option $arg (try --help)" >&2; exit 2 ;;
  esac
done

port_taken() {
  local a
  for a in 127.0.0.1 ::1; do
    if (exec 3<>"/dev/tcp/$a/$1") 2>/dev/null; then return 0; fi
  done
  return 1
}
if port_taken 5432 || port_taken 8080; then
  if [ "$(id -u)" -ne 0 ] || [ -n "${MEMORY_SH_ISOLATED:-}" ]; then
    echo "memory.sh: port 5432 or 8080 is in use; free them or run inside a private network namespace" >&2
    exit 1
  fi
  # shellcheck disable=SC2016  # $0 and $@ are expanded by the inner shell
  exec env MEMORY_SH_ISOLATED=1 unshare -n -- sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

top=$(cd "$(dirname "$0")/../.." && pwd)
bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
site_port=8080
day=2024-01-07
big_day=2024-01-10
big_id=100000
day_articles=20000
rounds=4
concurrent=4

die() { echo "memory.sh: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

for t in curl cmake ninja python3 wrk "$bindir/psql"; do
  command -v "$t" >/dev/null 2>&1 || die "$t is missing; run ./scripts/setup first"
done

site_bin=${SITE_BIN:-}
if [ -z "$site_bin" ]; then
  note "building the release binary in build-load/"
  cmake -S "$top" -B "$top/build-load" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEB_TESTS=OFF >/dev/null
  cmake --build "$top/build-load" --target web >/dev/null
  site_bin=$top/build-load/cmd/web/web
fi
[ -x "$site_bin" ] || die "no site binary at $site_bin"
noreturn_bin=${NORETURN_BIN:-}
if [ "$pressure" -eq 1 ] && [ -z "$noreturn_bin" ]; then
  note "building the comparison binary (no memory given back) in build-load-noreturn/"
  cmake -S "$top" -B "$top/build-load-noreturn" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEB_TESTS=OFF \
    -DWEB_MEMORY_RETURN=OFF >/dev/null
  cmake --build "$top/build-load-noreturn" --target web >/dev/null
  noreturn_bin=$top/build-load-noreturn/cmd/web/web
fi

work=$(mktemp -d /tmp/mirovel-mem.XXXXXX)
chmod 755 "$work"
cluster=$work/pg
site_pid=""
cleanup() {
  set +e
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null
  "$top/scripts/pg-cluster" remove "$cluster" >/dev/null 2>&1
  if [ -n "${BENCH_LOAD_KEEP:-}" ]; then echo "memory.sh: logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
superuser_psql() {
  as_owner "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$cluster" -p 5432 -U postgres -d talmeraweb "$@"
}

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
note "creating the cluster, $day_articles articles on $day and a 50 MB article on $big_day"
"$top/bench/load.d/network.sh"
"$top/scripts/pg-cluster" create "$cluster" - <<<"$password" >/dev/null
superuser_psql <<SQL
set timezone = 'UTC';
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select n, 'Vijest broj ' || n || ': "' || left(md5(n::text), 10) || '" & reakcije',
       (select string_agg('<p>Izvještaj ' || left(md5(n::text || p::text), 10) ||
                          ' donosi detalje o događaju, izjave svjedoka i ' ||
                          '<a href="https://example.com/tema/' || p || '">pozadinu</a>. ' ||
                          repeat('Reporteri navode da je situacija pod kontrolom, a nadležni ' ||
                                 'najavljuju nove informacije tokom dana. ', 3) || '</p>', E'\n')
          from generate_series(1, 6) p),
       'vijest-' || n || '-' || left(md5(n::text), 8), 'https://example.com/vijesti/' || n, 1 + n % 5,
       timestamptz '$day 00:00:01+00' + (n - 1) * interval '4 seconds'
  from generate_series(1, $day_articles) n;
insert into articles values
  ($big_id - 1, 'Starija', repeat('<p>kratko</p>', 4), 'starija', 'https://example.com/s', 1, '$big_day 08:00+00'),
  ($big_id, 'Velika', repeat('<p>' || repeat('dugačak tekst ', 4) || E'</p>\n', 771000), 'velika',
   'https://example.com/v', 2, '$big_day 09:00+00'),
  ($big_id + 1, 'Novija', repeat('<p>kratko</p>', 4), 'novija', 'https://example.com/n', 3, '$big_day 10:00+00');
analyze articles;
SQL
# What the day listing's result holds: the seven columns' text, as sent.
result_bytes=$(superuser_psql -tA <<SQL
set timezone = 'UTC';
select sum(octet_length(id::text) + octet_length(title) + octet_length(content) + octet_length(slug) +
           octet_length(original_url) + octet_length(source_id::text) + octet_length(created_at::text))
  from articles where created_at >= '$day' and created_at < date '$day' + 1 and length(content) > 10;
SQL
)
content_bytes=$(echo "select octet_length(content) from articles where id = $big_id" | superuser_psql -tA)

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
wait_port() {
  local i
  for i in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  die "nothing listens on port $1"
}
fetch() { curl -s -o "${2:-/dev/null}" -w '%{http_code}\n' "http://127.0.0.1:$site_port$1"; }

start_site() {
  local bin=${1:-$site_bin}
  # shellcheck disable=SC2086
  (cd "$top" && exec env PGPASSWORD="$password" ${SITE_ENV:-} "$bin" >>"$work/site.out" 2>>"$work/site.err") &
  site_pid=$!
  wait_port "$site_port"
}
stop_site() {
  kill "$site_pid" 2>/dev/null || true
  wait "$site_pid" 2>/dev/null || true
}
start_site

# Baseline: every page rendered once, small.
errors=0
for p in / /dan/2024-01-08 "/$((big_id - 1))/starija" /nope; do fetch "$p" >/dev/null; done
sleep 1
base=$(rss "$site_pid")
reset_peak "$site_pid"

note "day page: $rounds rounds of $concurrent concurrent requests"
for ((r = 0; r < rounds; r++)); do
  fetches=()
  for ((i = 0; i < concurrent; i++)); do
    fetch "/dan/$day" >"$work/status.$r.$i" &
    fetches+=($!)
  done
  wait "${fetches[@]}"
  for ((i = 0; i < concurrent; i++)); do [ "$(cat "$work/status.$r.$i")" = 200 ] || errors=$((errors + 1)); done
done
day_peak=$(hwm "$site_pid")
sleep 10
day_after=$(rss "$site_pid")

note "the 50 MB article, on a fresh process"
stop_site
start_site
for p in / "/$((big_id - 1))/starija" /nope; do fetch "$p" >/dev/null; done
sleep 1
before_article=$(rss "$site_pid")
reset_peak "$site_pid"
[ "$(fetch "/$big_id/velika")" = 200 ] || errors=$((errors + 1))
article_peak=$(hwm "$site_pid")
sleep 10
article_after=$(rss "$site_pid")

fetch "/dan/$day" "$work/day.html" >"$work/status"
[ "$(cat "$work/status")" = 200 ] || die "the day page answered $(cat "$work/status")"
page_bytes=$(stat -c %s "$work/day.html")

mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
day_limit=$((8 * (result_bytes + page_bytes) / 1024))  # KiB
article_limit=$((3 * content_bytes / 1024))
day_peak_up=$((day_peak - base))
day_after_up=$((day_after - base))
article_up=$((article_peak - before_article))
met="met"
[ "$day_peak_up" -le "$day_limit" ] || met="not met"
[ "$day_after_up" -le $((64 * 1024)) ] || met="not met"
[ "$article_up" -le "$article_limit" ] || met="not met"
[ "$errors" -eq 0 ] || met="not met"

# Big pages side by side, then the flood of readers that never read.
pressure_rows=()
if [ "$pressure" -eq 1 ]; then
  stop_site
  big_url="http://127.0.0.1:$site_port/dan/$day"
  # An ordinary article page: one of the big day's articles (the 50 MB
  # article's neighbours make slow pages of their own).
  small_path="/1/vijest-1-$(printf 1 | md5sum | cut -c1-8)"
  # One wrk run of 10 s at -c64 on a fresh process. Sets rate, errs and up
  # (RSS 10 s after, KiB above the baseline).
  big_run() {
    start_site "$1"
    for p in / /dan/2024-01-08 "$small_path" /nope; do fetch "$p" >/dev/null; done
    sleep 1
    local b out
    b=$(rss "$site_pid")
    out=$(wrk -t4 -c64 -d10s --timeout 30s "$big_url")
    # Pages per second: the complete 200 replies only (503 when no room came).
    rate=$(awk '/requests in/ { n = $1; t = $4; sub(/s,?$/, "", t) } /Non-2xx/ { n -= $NF } END { printf "%.2f", n / t }' <<<"$out")
    errs=$(awk '/Socket errors:/ { gsub(",", ""); s += $4 + $6 + $8 + $10 } /Non-2xx/ { s += $NF } END { print s + 0 }' <<<"$out")
    sleep 10
    up=$(($(rss "$site_pid") - b))
    stop_site
  }
  ours_rates=() other_rates=() ours_after=() other_after=() ours_errors=0 other_errors=0
  for r in 1 2 3; do
    for side in ours other; do
      if [ $((r % 2)) -eq 0 ]; then side=$([ "$side" = ours ] && echo other || echo ours); fi
      note "big pages, round $r: $side"
      if [ "$side" = ours ]; then big_run "$site_bin"; else big_run "$noreturn_bin"; fi
      if [ "$side" = ours ]; then
        ours_rates+=("$rate") ours_after+=("$up") ours_errors=$((ours_errors + errs))
      else
        other_rates+=("$rate") other_after+=("$up") other_errors=$((other_errors + errs))
      fi
    done
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  ours_rate=$(median "${ours_rates[@]}")
  other_rate=$(median "${other_rates[@]}")
  ratio=$(awk -v a="$ours_rate" -v b="$other_rate" 'BEGIN { printf "%.2f", a / b }')
  big_met=$(awk -v q="$ratio" -v u="$(median "${ours_after[@]}")" \
    'BEGIN { print (q >= 0.9 && u <= 65536) ? "met" : "not met" }')
  pressure_rows+=("big day pages at once: this build / no memory given back (3 rounds, medians of 200 pages/s)|64|$ours_rate|-|-|$ours_errors|$other_rate pages/s without giving back ($other_errors errors); ratio $ratio (target >= 0.9); RSS 10 s after +$(mib "$(median "${ours_after[@]}")") MiB (target +64; without giving back +$(mib "$(median "${other_after[@]}")") MiB); rounds: ${ours_rates[*]} vs ${other_rates[*]}; errors are 503s of the page budget|-|-|-|-|-|$big_met")

  note "flood: 400 readers of the day page that never read, wrk -c16 on $small_path"
  meminfo_at_start=$(cat /proc/meminfo)
  start_site
  for p in / /dan/2024-01-08 "$small_path" /nope; do fetch "$p" >/dev/null; done
  sleep 1
  flood_base=$(rss "$site_pid")
  reset_peak "$site_pid"
  python3 "$(dirname "$0")/flood.py" "$site_port" "/dan/$day" 400 20 >"$work/flood.out" &
  flood_pid=$!
  sleep 1
  small=$(wrk -t2 -c16 -d15s --timeout 10s --latency "http://127.0.0.1:$site_port$small_path")
  wait "$flood_pid"
  flood_peak=$(hwm "$site_pid")
  sleep 10
  flood_after=$(rss "$site_pid")
  stop_site
  budget_kib=$(awk '/^MemAvailable:/ { b = $2 / 4; if (b < 65536) b = 65536; if (b > 16777216) b = 16777216; printf "%d", b }' <<<"$meminfo_at_start")
  small_rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$small")
  small_p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; print v }' <<<"$small")
  small_errs=$(awk '/Socket errors:/ { gsub(",", ""); s += $4 + $6 + $8 + $10 } /Non-2xx/ { s += $NF } END { print s + 0 }' <<<"$small")
  statuses=$(tr '\n' ' ' <"$work/flood.out")
  peak_up=$((flood_peak - flood_base))
  after_up=$((flood_after - flood_base))
  flood_met=$(awk -v p="$peak_up" -v b="$budget_kib" -v l="$small_p99" -v e="$small_errs" -v a="$after_up" \
    'BEGIN { print (p <= 1.1 * b && l < 1000 && e == 0 && a <= 65536) ? "met" : "not met" }')
  pressure_rows+=("flood: 400 never-reading readers of the day page; article page at -c16 meanwhile|16|$small_rate|-|$small_p99|$small_errs|peak +$(mib "$peak_up") MiB (target <= budget $(mib "$budget_kib") MiB + 10 %); the 400 got: ${statuses% }; RSS 10 s after +$(mib "$after_up") MiB (target +64)|-|-|-|-|-|$flood_met")
fi

row="memory: day of $day_articles articles, $rounds x $concurrent; 50 MB article|$concurrent|-|-|-|$errors"
row+="|day peak +$(mib "$day_peak_up") MiB (limit +$(mib "$day_limit"): 8 x (result $(mib $((result_bytes / 1024))) + page $(mib $((page_bytes / 1024)))) MiB)"
row+="; 10 s later +$(mib "$day_after_up") MiB (limit +64); article peak +$(mib "$article_up") MiB (limit 3 x $(mib $((content_bytes / 1024))))"
row+="|-|-|-|-|-|$met"
if [ "$row_only" -eq 1 ]; then
  echo "$row"
  for r in ${pressure_rows[@]+"${pressure_rows[@]}"}; do echo "$r"; done
  exit 0
fi
cat <<REPORT
Site ${SITE_ENV:+($SITE_ENV) }$(basename "$site_bin") at $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) cores.
Day page /dan/$day: $day_articles articles, result $result_bytes bytes, page $page_bytes bytes.
Baseline RSS $base KiB.
Day page, $rounds rounds of $concurrent: peak $day_peak KiB (+$day_peak_up KiB, limit +$day_limit KiB); 10 s after the last round $day_after KiB (+$day_after_up KiB, limit +65536 KiB).
Article of $content_bytes bytes (fresh process): peak +$article_up KiB above $before_article KiB (limit $article_limit KiB); 10 s later $article_after KiB.
Errors: $errors. Target: $met.
| ${row//|/ | } |
REPORT
for r in ${pressure_rows[@]+"${pressure_rows[@]}"}; do echo "| ${r//|/ | } |"; done
