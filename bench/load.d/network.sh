#!/usr/bin/env bash
# Run by the load benchmarks before they start their servers. Applies the
# deployment's network settings (deploy/sysctl: above all its ephemeral port
# range) where the benchmark runs in a network namespace of its own, whose
# settings are its own: a page opens a database connection, and with the
# kernel's default range of 28,000 ports its connects spend a tenth of the
# site's CPU searching for a free local port among the last minute's
# TIME_WAIT ones. In the machine's own namespace nothing is changed, and a
# line says so.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# A namespace of its own (unshare -n) has the loopback interface only.
if [ "$(ip -o link show 2>/dev/null | grep -vc ': lo:')" = 0 ]; then
  sysctl -q -p "$top/deploy/sysctl/90-mirovel.conf"
else
  echo "note: the machine's own network settings (deploy/sysctl applies only in a private namespace)" >&2
fi
