# shellcheck shell=bash
# shellcheck disable=SC2154  # state, top, site_bin, site_password: set by deploy/sim, which sources this
# Sourced by deploy/sim: the feed program on each site host, run once a
# minute as deploy/feed's timer runs it, writing into the folder the host's
# nginx serves at /feed.xml, /sitemap.xml, ... (FEED in deploy/host/nginx.conf).

# The folder the host's nginx serves the files from.
feed_dir() { echo "$state/$1/feed/out"; }

# The feed program of the site binary's build (cmd/feed beside cmd/web).
feed_bin() {
  local b
  b="$(dirname "$site_bin")/../feed/feed"
  [ -x "$b" ] || return 1
  echo "$(cd "$(dirname "$b")" && pwd)/feed"
}

# Starts the once-a-minute runs on host $1. Its working folder holds the
# checkout's web/feed and web/data and, named to come last, this
# deployment's public address: the edge.
start_feed() {
  local h=$1 d=$state/$1/feed bin
  bin=$(feed_bin) || { note "no feed program beside $site_bin: $h serves no feed"; return 0; }
  mkdir -p "$d/out" "$d/work/web"
  cp -r "$top/web/feed" "$top/web/data" "$d/work/web/"
  printf '{{define "siteURL"}}https://%s{{end}}\n' "$(addr_of edge)" >"$d/work/web/data/zz-sim-site.html"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  spawn "$h" "$d/feed.log" env -C "$d/work" PGPASSWORD="$site_password" \
    sh -c 'while :; do "$1" "$2"; sleep 60; done' feed "$bin" "$d/out"
}
