# shellcheck shell=bash disable=SC2154 # the variables are deploy/sim's (its state)
# The simulation's monitoring (deploy/sim up --monitoring), sourced by
# deploy/sim: a host "mon" (10.77.0.5) with Prometheus, Alertmanager and the
# blackbox exporter, running the files of deploy/monitoring; and beside the
# engines of every other host their exporters (nginx, PgBouncer, PostgreSQL,
# node; HAProxy and Patroni serve their own). Every exporter runs as the
# user "prometheus"; the two monitoring roles have least rights (pg_monitor;
# PgBouncer's stats-only user) and their passwords sit in files only that
# user may read, never on a command line.
#
# The sim runs the rules fifteen times faster than production: every
# duration of prometheus.yml, rules.yml and alertmanager.yml is divided by
# 15 (scrapes every second, "for: 1m" waits 4 s), so that a test sees an
# alert fire and resolve in seconds.
#
# Needs deploy/sim's functions (spawn, in_ns, addr_of, fill, ...) and state.

mon_addr() { echo 10.77.0.5; }

# Divides every duration (15s, 5m, 4h) in the files by 15, in place.
mon_shorten() {
  perl -pi -e 's/(?<![\w.\$])(\d+)([smh])\b/
    my $ms = $1 * { s => 1000, m => 60000, h => 3600000 }->{$2} \/ 15;
    $ms % 1000 ? sprintf("%dms", $ms) : sprintf("%ds", $ms \/ 1000)/gex' "$@"
}

mon_password() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }

# A file of the monitoring's own, readable by the user prometheus only.
mon_secret_file() {
  local file=$1 content=$2
  (umask 077; printf '%s\n' "$content" >"$file")
  chown prometheus: "$file"
}

# The monitoring roles, on the primary once the data is loaded: the
# exporter's pg_monitor role, and PgBouncer's stats user (a role that cannot
# log in to PostgreSQL; it only holds the SCRAM secret PgBouncer checks).
mon_roles() {
  local d=$state/mon
  mkdir -p "$d"
  chmod 755 "$d"
  local monitor_pw stats_pw
  monitor_pw=$(mon_password)
  stats_pw=$(mon_password)
  SIM_MONITOR_PASSWORD=$monitor_pw SIM_STATS_PASSWORD=$stats_pw superuser_psql <<'SQL'
\getenv mpw SIM_MONITOR_PASSWORD
\getenv spw SIM_STATS_PASSWORD
CREATE ROLE mirovel_monitor LOGIN PASSWORD :'mpw' IN ROLE pg_monitor;
CREATE ROLE mirovel_stats NOLOGIN PASSWORD :'spw';
SQL
  superuser_psql -At -c "select '\"mirovel_stats\" \"' || rolpassword || '\"' from pg_authid where rolname = 'mirovel_stats'" >>"$state/userlist.txt"
  mon_secret_file "$d/postgres.pass" "$monitor_pw"
  # psql's password file format: host:port:database:user:password.
  mon_secret_file "$d/pgbouncer.pgpass" "127.0.0.1:5432:pgbouncer:mirovel_stats:$stats_pw"
}

# The exporters of one host (site host, member or the edge), again after
# start-host (kill-host took them with the rest).
mon_start_exporters() {
  local h=$1 a d=$state/mon
  a=$(addr_of "$h")
  spawn "$h" "$d/node-$h.log" runuser -u prometheus -- prometheus-node-exporter \
    --web.listen-address="$a:9100" --collector.disable-defaults \
    --collector.cpu --collector.meminfo --collector.filesystem --collector.loadavg \
    --collector.netdev --collector.stat --collector.pressure
  case $h in
    edge | site*)
      spawn "$h" "$d/nginx-$h.log" runuser -u prometheus -- prometheus-nginx-exporter \
        -nginx.scrape-uri http://127.0.0.1:9180/stub_status -web.listen-address "$a:9113" ;;
  esac
  case $h in
    site*)
      # One PgBouncer per host in the sim's monitored runs: with several
      # on one port (so_reuseport) the exporter would see one of them.
      spawn "$h" "$d/pgbouncer-$h.log" runuser -u prometheus -- env PGPASSFILE="$d/pgbouncer.pgpass" \
        /usr/bin/python3 "$deploy/monitoring/pgbouncer-exporter" --host "$a" --port 9127 \
        --pgbouncer-host 127.0.0.1 --pgbouncer-port 5432 --pgbouncer-user mirovel_stats ;;
    db*)
      spawn "$h" "$d/postgres-$h.log" runuser -u prometheus -- env \
        DATA_SOURCE_URI="$a:5432/postgres?sslmode=disable" DATA_SOURCE_USER=mirovel_monitor \
        DATA_SOURCE_PASS_FILE="$d/postgres.pass" \
        prometheus-postgres-exporter --web.listen-address="$a:9187" \
        --extend.query-path="$d/postgres-queries.yml" ;;
  esac
}

# targets/*.yml for this simulation's hosts.
mon_targets() {
  local t=$1 h m a
  mkdir -p "$t"
  target() { printf -- '- targets: ["%s"]\n  labels: {host: %s}\n' "$2" "$3" >>"$t/$1.yml"; }
  : >"$t/site.yml"; : >"$t/site_front.yml"; : >"$t/nginx.yml"; : >"$t/pgbouncer.yml"
  : >"$t/haproxy.yml"; : >"$t/postgres.yml"; : >"$t/patroni.yml"; : >"$t/node.yml"
  for h in $host_names; do
    a=$(addr_of "$h")
    target site "$a:9180" "$h"
    target site_front "http://$a/" "$h"
    target nginx "$a:9113" "$h"
    target pgbouncer "$a:9127" "$h"
    target haproxy "$a:8405" "$h"
    target node "$a:9100" "$h"
  done
  for m in $member_names; do
    a=$(addr_of "$m")
    target postgres "$a:9187" "$m"
    target patroni "$a:8008" "$m"
    target node "$a:9100" "$m"
  done
  target nginx "$(addr_of edge):9113" edge
  target node "$(addr_of edge):9100" edge
  target node "$(mon_addr):9100" mon
  printf -- '- targets: ["https://%s/"]\n  labels: {host: edge}\n' "$(addr_of edge)" >"$t/edge_probe.yml"
  printf -- '- targets: ["%s:9093"]\n' "$(mon_addr)" >"$t/alertmanager.yml"
  printf -- '- targets: ["%s:9090", "%s:9093"]\n  labels: {host: mon}\n' "$(mon_addr)" "$(mon_addr)" >"$t/monitoring.yml"
}

# Prometheus, Alertmanager, the blackbox exporter and every exporter.
# Alertmanager posts to a webhook on the monitoring host's loopback,
# 127.0.0.1:9199 (a test listens there; without one, it retries and logs).
start_monitoring() {
  local d=$state/mon h a
  a=$(mon_addr)
  mkdir -p "$d/conf" "$d/prometheus" "$d/alertmanager"
  cp "$deploy/monitoring/prometheus.yml" "$deploy/monitoring/rules.yml" "$deploy/monitoring/blackbox.yml" "$d/conf/"
  cp -r "$deploy/monitoring/consoles" "$d/conf/" 2>/dev/null || true
  fill "$deploy/monitoring/alertmanager.yml" "$d/conf/alertmanager.yml" WEBHOOK=http://127.0.0.1:9199/alerts
  cp "$deploy/monitoring/postgres-queries.yml" "$d/postgres-queries.yml"
  mon_shorten "$d/conf/prometheus.yml" "$d/conf/rules.yml" "$d/conf/alertmanager.yml"
  # A probe gets the scrape's timeout less half a second: a whole second here.
  sed -i 's/^\(  scrape_timeout:\).*/\1 1s/' "$d/conf/prometheus.yml"
  mon_targets "$d/conf/targets"
  chown -R prometheus: "$d/prometheus" "$d/alertmanager"

  for h in edge $host_names $member_names; do mon_start_exporters "$h"; done
  spawn mon "$d/node-mon.log" runuser -u prometheus -- prometheus-node-exporter \
    --web.listen-address="$a:9100" --collector.disable-defaults --collector.meminfo --collector.filesystem
  # The probe reaches the edge over HTTPS: it trusts the simulation's CA (Go
  # reads SSL_CERT_FILE), as a probe from outside trusts the public ones.
  cp "$(tls_dir)/ca.crt" "$d/conf/ca.crt"
  spawn mon "$d/blackbox.log" runuser -u prometheus -- env SSL_CERT_FILE="$d/conf/ca.crt" prometheus-blackbox-exporter \
    --config.file="$d/conf/blackbox.yml" --web.listen-address=127.0.0.1:9115
  spawn mon "$d/alertmanager.log" runuser -u prometheus -- prometheus-alertmanager \
    --config.file="$d/conf/alertmanager.yml" --storage.path="$d/alertmanager" \
    --web.listen-address="$a:9093" --cluster.listen-address=
  spawn mon "$d/prometheus.log" runuser -u prometheus -- prometheus \
    --config.file="$d/conf/prometheus.yml" --storage.tsdb.path="$d/prometheus" \
    --web.listen-address="$a:9090" \
    --web.console.templates="$d/conf/consoles" \
    --web.console.libraries=/usr/share/doc/prometheus/examples/console_libraries
  wait_for 30 "Prometheus" http_ok "http://$a:9090/-/ready" ||
    { tail -n 20 "$d/prometheus.log" >&2; die "Prometheus does not start"; }
  wait_for 30 "Alertmanager" http_ok "http://$a:9093/-/ready" ||
    { tail -n 20 "$d/alertmanager.log" >&2; die "Alertmanager does not start"; }
  note "monitoring: Prometheus http://$a:9090/, Alertmanager http://$a:9093/ (on the host mon)"
}
