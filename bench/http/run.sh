#!/usr/bin/env bash
# Not-found replies per second of our HTTP layer against nginx, side by side,
# and the resident memory of idle kept-alive connections.
#
#   bench/http/run.sh SERVER_BINARY [THREADS]
#
# SERVER_BINARY is http_bench_server (built with -DWEB_BENCH=ON). THREADS
# (default 2) is our server's thread count and nginx's worker count. Runs in
# a private network namespace (needs root), so fixed ports collide with
# nothing. Needs wrk, nginx (nginx-light) and python3.
set -euo pipefail

if [ -z "${HTTP_BENCH_NS:-}" ]; then
  # shellcheck disable=SC2016  # $0 and $@ are expanded by the inner shell
  exec unshare -n -- env HTTP_BENCH_NS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

server=$(readlink -f "$1")
threads=${2:-2}
duration=${DURATION:-10s}
idle=${IDLE_CONNECTIONS:-5000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
ours_port=18080
nginx_port=18081
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# nginx answering every request with a 404 of the same text, no logging.
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 10000; }
http {
  access_log off;
  log_not_found off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type text/plain;
    location / {
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
"$server" "$ours_port" "$threads" &
ours_pid=$!
pids+=("$ours_pid")
wait_port "$nginx_port"
wait_port "$ours_port"

# CPU time (user + system, clock ticks) of processes and all their threads.
ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
  echo "$t"
}
hz=$(getconf CLK_TCK)

# Prints "rate p50 p99 cpu" for one wrk run: requests/s, latencies in ms, and
# the server's CPU time per request in microseconds (a figure that a busy
# machine disturbs less than the rate).
measure() {
  local port=$1 conns=$2 out before after
  shift 2
  before=$(ticks "$@")
  out=$(wrk -t2 -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port/nothing/here")
  after=$(ticks "$@")
  awk -v cpu=$((after - before)) -v hz="$hz" '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000;
      return v;
    }
    /Requests\/sec:/ { rate = $2 }
    /^ *[0-9]+ requests in/ { total = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f %.1f\n", rate, p50, p99, cpu / hz * 1e6 / total }' <<<"$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The two servers take turns, in alternating order, so that a busy moment of
# the machine does not favour one of them; the summary is the median round.
rounds=${ROUNDS:-3}
echo "not-found replies, wrk -t2 keep-alive, $duration per run, $rounds rounds," \
  "$threads server threads / nginx workers"
printf "%-6s %-7s %-6s %12s %9s %9s %10s\n" conns server round "requests/s" "p50 ms" "p99 ms" "cpu us/req"
summary=""
declare -A rates=()
for conns in 64 256; do
  : > "$work/ours.$conns"
  : > "$work/nginx.$conns"
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order="ours nginx"; else order="nginx ours"; fi
    for who in $order; do
      if [ "$who" = ours ]; then
        read -r rate p50 p99 cpu < <(measure "$ours_port" "$conns" "$ours_pid") ||
          { echo "bench/http: the measurement of our server failed" >&2; exit 1; }
      else
        # shellcheck disable=SC2046
        read -r rate p50 p99 cpu < <(measure "$nginx_port" "$conns" $(pgrep -P "$nginx_pid")) ||
          { echo "bench/http: the measurement of nginx failed" >&2; exit 1; }
      fi
      printf "%-6s %-7s %-6s %12s %9s %9s %10s\n" "$conns" "$who" "$round" "$rate" "$p50" "$p99" "$cpu"
      echo "$rate $p50 $p99 $cpu" >> "$work/$who.$conns"
    done
  done
  for who in ours nginx; do
    rate=$(cut -d' ' -f1 "$work/$who.$conns" | median)
    p50=$(cut -d' ' -f2 "$work/$who.$conns" | median)
    p99=$(cut -d' ' -f3 "$work/$who.$conns" | median)
    cpu=$(cut -d' ' -f4 "$work/$who.$conns" | median)
    summary+=$(printf "%-6s %-7s %12.0f %9.3f %9.3f %10.1f" "$conns" "$who" "$rate" "$p50" "$p99" "$cpu")$'\n'
    rates[$who]=$rate
  done
  summary+=$(awk -v a="${rates[ours]}" -v b="${rates[nginx]}" -v c="$conns" \
    'BEGIN { printf "-c%s ratio ours/nginx (median requests/s): %.2f", c, a / b }')$'\n'
done
echo
echo "medians:"
printf "%-6s %-7s %12s %9s %9s %10s\n" conns server "requests/s" "p50 ms" "p99 ms" "cpu us/req"
printf "%s" "$summary"

# Resident memory of idle kept-alive connections, each on a fresh server:
# after a not-found reply, and after a 32 KiB page.
kill "$ours_pid"
wait "$ours_pid" 2>/dev/null || true
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
for path in /nothing/here /; do
  "$server" "$ours_port" "$threads" &
  ours_pid=$!
  pids+=("$ours_pid")
  wait_port "$ours_port"
  before=$(rss "$ours_pid")
  rm -f "$work/idle.out"
  exec 4> >(python3 "$here/idle_conns.py" "$ours_port" "$idle" "$path" > "$work/idle.out")
  for _ in $(seq 600); do
    grep -q ready "$work/idle.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q ready "$work/idle.out" || { echo "idle connections did not come up" >&2; exit 1; }
  sleep 1
  after=$(rss "$ours_pid")
  exec 4>&-
  awk -v b="$before" -v a="$after" -v n="$idle" -v p="$path" 'BEGIN {
    printf "%d idle kept-alive connections after GET %s: RSS %d KiB -> %d KiB, %.2f KiB per connection\n",
      n, p, b, a, (a - b) / n }'
  kill "$ours_pid"
  wait "$ours_pid" 2>/dev/null || true
done
