# shellcheck shell=bash
# shellcheck disable=SC2154  # top, edge, SIM_STATE: set by cluster_test.sh, which sources this
# Sourced by tests/cluster/cluster_test.sh: the feed and the sitemaps that
# the feed program writes on each site host, fetched through the edge.
# They must parse (feedparser, without a bozo error), validate against the
# sitemap schemas (tests/feed/schemas) and name only addresses that answer
# 200 through the edge. Uses cluster_test.sh's s, say and fail.

feed_section() {
  say "the feed and the sitemaps through the edge: valid, and every address in them answers"
  local f got want code url n=0 schemas=$top/tests/feed/schemas py=/usr/bin/python3
  # Debian's python3, which has python3-feedparser, before any other on PATH.
  [ -x "$py" ] || py=python3
  # The feed program's first run on each host may still be going.
  for _ in $(seq 60); do
    code=$(s exec client curl -sS -o /dev/null -w '%{http_code}' "https://$edge/sitemap.xml" || true)
    [ "$code" = 200 ] && break
    sleep 1
  done
  for f in feed.xml sitemap.xml sitemap-news.xml sitemap-days.xml; do
    got=$(s exec client curl -sS -o "$SIM_STATE/$f" -w '%{http_code} %{content_type}' "https://$edge/$f" || true)
    want="200 application/xml; charset=utf-8"
    [ "$f" = feed.xml ] && want="200 application/atom+xml; charset=utf-8"
    [ "$got" = "$want" ] || fail "/$f through the edge: $got, expected $want"
  done
  "$py" -c '
import sys, feedparser
d = feedparser.parse(sys.argv[1])
sys.exit("bozo: %r" % d.get("bozo_exception") if d.bozo else (0 if d.entries else "no entries"))' \
    "$SIM_STATE/feed.xml" || fail "the feed through the edge does not parse cleanly"
  for f in sitemap.xml:siteindex.xsd sitemap-days.xml:sitemap.xsd sitemap-news.xml:news-sitemap.xsd; do
    xmllint --noout --schema "$schemas/${f#*:}" "$SIM_STATE/${f%%:*}" 2>"$SIM_STATE/xmllint.txt" ||
      fail "/${f%%:*} does not validate: $(head -n 3 "$SIM_STATE/xmllint.txt")"
  done
  # Every address the files name: loc elements, Atom ids and links.
  "$py" -c '
import sys, xml.etree.ElementTree as ET
seen = set()
for path in sys.argv[1:]:
    for e in ET.parse(path).getroot().iter():
        name = e.tag.rsplit("}", 1)[-1]
        if name in ("loc", "id") and e.text:
            seen.add(e.text.strip())
        elif name == "link" and e.get("href"):
            seen.add(e.get("href"))
print("\n".join(sorted(seen)))' "$SIM_STATE"/feed.xml "$SIM_STATE"/sitemap*.xml >"$SIM_STATE/addresses.txt" ||
    fail "the files do not parse as XML"
  while IFS= read -r url; do
    n=$((n + 1))
    case $url in
      "https://$edge/"*) ;;
      *) fail "an address outside the edge: $url"; continue ;;
    esac
    code=$(s exec client curl -sS -o /dev/null -w '%{http_code}' "$url" || true)
    [ "$code" = 200 ] || fail "$url (named in the feed or a sitemap): status $code"
  done <"$SIM_STATE/addresses.txt"
  [ "$n" -gt 3 ] || fail "only $n addresses in the feed and the sitemaps"
  say "feed: $n addresses, each answered through the edge"
}
