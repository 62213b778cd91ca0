#!/usr/bin/env bash
# Writes PgBouncer's auth_file from the server: one line per role, the role's
# stored SCRAM secret (pg_authid.rolpassword, "SCRAM-SHA-256$4096:..."), never
# its password. With it PgBouncer checks the site's scram-sha-256 login and
# then logs in to the server with the keys that login proved, so no password
# is kept in clear anywhere.
#
#   deploy/pgbouncer/userlist.sh [FILE [ROLE...]]
#
# FILE defaults to /etc/pgbouncer/userlist.txt, ROLE to talmera. Run it as a
# user who may read pg_authid, with psql's environment pointing at the server
# itself (not at PgBouncer), e.g. on the database machine:
#
#   sudo -u postgres PGPORT=5433 deploy/pgbouncer/userlist.sh
#
# then reload PgBouncer (systemctl reload 'pgbouncer@*'). Run it again after
# every ALTER ROLE ... PASSWORD. The file is written with mode 0600, in place
# of the old one at once; it must belong to the user PgBouncer runs as.
set -euo pipefail

file=${1:-/etc/pgbouncer/userlist.txt}
[ $# -gt 0 ] && shift
roles=("$@")
[ ${#roles[@]} -gt 0 ] || roles=(talmera)

die() { echo "userlist.sh: $*" >&2; exit 1; }
command -v psql >/dev/null 2>&1 || die "psql is missing (Debian: postgresql-client)"

umask 077
tmp=$(mktemp "$(dirname "$file")/.userlist.XXXXXX") || die "cannot write in $(dirname "$file")"
trap 'rm -f "$tmp"' EXIT
for role in "${roles[@]}"; do
  secret=$(psql -X -q -tA -v ON_ERROR_STOP=1 -v role="$role" <<'SQL'
select rolpassword from pg_authid where rolname = :'role'
SQL
  ) || die "cannot read the secret of role $role (run as the server's superuser, pointed at the server)"
  [ -n "$secret" ] || die "role $role does not exist or has no password"
  [[ $secret == SCRAM-SHA-256\$* ]] ||
    die "role $role has no SCRAM secret; set password_encryption = scram-sha-256 and set its password again"
  # A SCRAM secret holds no double quote; a role name may, and the file
  # writes it doubled.
  printf '"%s" "%s"\n' "${role//\"/\"\"}" "$secret" >>"$tmp"
done
mv "$tmp" "$file"
trap - EXIT
