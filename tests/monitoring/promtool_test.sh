#!/usr/bin/env bash
# The monitoring's files as Prometheus, Alertmanager and the blackbox
# exporter read them: each configuration checked by its own tool, the rules'
# unit tests (rules_test.yml, annotations_test.yml) run by promtool, and the
# same files as deploy/sim runs them (every duration shortened) checked once
# more.
#
#   tests/monitoring/promtool_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
mon=$top/deploy/monitoring
here=$top/tests/monitoring
for t in promtool amtool prometheus-blackbox-exporter; do
  command -v "$t" >/dev/null 2>&1 || { echo "promtool_test: $t is missing (scripts/setup test)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
check() {
  local what=$1
  shift
  if ! "$@" >"$work/out" 2>&1; then
    echo "FAIL $what:" >&2
    sed 's/^/    /' "$work/out" >&2
    failed=1
  fi
}

# shellcheck source=/dev/null # checked on its own
. "$top/deploy/sim/monitoring.sh"

# A configuration directory as on the monitoring host: the shipped files,
# the targets listed, the webhook filled in.
mkdir -p "$work/prod/targets"
cp "$mon/prometheus.yml" "$mon/rules.yml" "$mon/blackbox.yml" "$work/prod/"
sed 's|@WEBHOOK@|http://127.0.0.1:9199/alerts|' "$mon/alertmanager.yml" >"$work/prod/alertmanager.yml"
grep -q '@[A-Z_]*@' "$work/prod/alertmanager.yml" && { echo "FAIL alertmanager.yml: placeholders left" >&2; failed=1; }
cp "$mon"/targets/*.yml "$work/prod/targets/"

check "promtool check config" promtool check config "$work/prod/prometheus.yml"
check "promtool check rules" promtool check rules "$mon/rules.yml"
check "amtool check-config" amtool check-config "$work/prod/alertmanager.yml"
check "blackbox --config.check" prometheus-blackbox-exporter --config.check --config.file="$mon/blackbox.yml"

# The unit tests: rules_test.yml on the rules without their annotations,
# annotations_test.yml on the rules as shipped.
mkdir -p "$work/unit" "$work/full"
awk '/^ *annotations:/ { ind = match($0, /[^ ]/); skip = 1; next }
     skip { if (match($0, /[^ ]/) > ind) next; skip = 0 }
     { print }' "$mon/rules.yml" >"$work/unit/rules.yml"
grep -q 'annotations:' "$work/unit/rules.yml" && { echo "FAIL: annotations left in the unit tests' rules" >&2; failed=1; }
cp "$here/rules_test.yml" "$work/unit/"
cp "$mon/rules.yml" "$here/annotations_test.yml" "$work/full/"
check "promtool test rules rules_test.yml" promtool test rules "$work/unit/rules_test.yml"
check "promtool test rules annotations_test.yml" promtool test rules "$work/full/annotations_test.yml"

# As the simulation runs them: every duration fifteen times shorter.
mkdir -p "$work/sim"
cp -r "$work/prod/." "$work/sim/"
mon_shorten "$work/sim/prometheus.yml" "$work/sim/rules.yml" "$work/sim/alertmanager.yml"
check "promtool check config (sim)" promtool check config "$work/sim/prometheus.yml"
check "amtool check-config (sim)" amtool check-config "$work/sim/alertmanager.yml"
grep -q 'scrape_interval: 1s$' "$work/sim/prometheus.yml" || { echo "FAIL: the sim's scrape interval is not 1s" >&2; failed=1; }
grep -q 'for: 4s$' "$work/sim/rules.yml" || { echo "FAIL: the sim's 1m 'for' is not 4s" >&2; failed=1; }

[ "$failed" -eq 0 ] || { echo "promtool_test: failed (see above)" >&2; exit 1; }
echo "promtool_test: configs valid; every alert's unit tests pass, as shipped and shortened for the sim"
