#!/usr/bin/env bash
# Runs a command against a private PostgreSQL cluster, made for it in a
# temporary folder, listening on a free loopback port, and removed after it:
#   scripts/pg_private_cluster.sh <command> [args...]
# The command finds the cluster the way libpq clients do: PGHOST, PGPORT,
# PGUSER, PGPASSWORD (password authentication) and PGDATABASE. It may
# restart the server with "$FLOWLOOM_PG_RESTART" (a shell command).
# As root, the cluster belongs to the `postgres` user (initdb refuses root).
# Commits are flushed to the disk only with FLOWLOOM_PG_FSYNC=on (tests
# need no durability across power losses; benchmarks may).
set -euo pipefail

bindir="$(pg_config --bindir 2>/dev/null || true)"
if [[ ! -x "$bindir/initdb" ]]; then
  for candidate in /usr/lib/postgresql/*/bin; do [[ -x "$candidate/initdb" ]] && bindir="$candidate"; done
fi
[[ -x "$bindir/initdb" ]] || { echo "pg_private_cluster: no PostgreSQL server (run scripts/setup.sh)" >&2; exit 1; }

dir="$(mktemp -d /tmp/flowloom-pg-XXXXXX)"
as_owner=()
if [[ $(id -u) -eq 0 ]]; then
  chown postgres: "$dir"
  as_owner=(runuser -u postgres --)
fi
pg_ctl=("${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w)
cleanup() {
  "${pg_ctl[@]}" stop -m immediate >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" >"$dir/password"
chmod 600 "$dir/password"
[[ $(id -u) -eq 0 ]] && chown postgres: "$dir/password"
"${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U flowloom --auth=scram-sha-256 --pwfile="$dir/password" \
  -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
rm -f "$dir/password"

started=""
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 20000))
  options="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$dir'"
  options+=" -c fsync=${FLOWLOOM_PG_FSYNC:-off}"
  options+=" -c max_connections=200"
  if "${pg_ctl[@]}" -o "$options" start >/dev/null 2>&1; then started=1; break; fi
done
[[ -n "$started" ]] || { cat "$dir/server.log" >&2; echo "pg_private_cluster: the server did not start" >&2; exit 1; }

export PGHOST=127.0.0.1 PGPORT="$port" PGUSER=flowloom PGPASSWORD="$password" PGDATABASE=postgres
printf -v FLOWLOOM_PG_RESTART '%q ' "${pg_ctl[@]}" restart -m fast
export FLOWLOOM_PG_RESTART
set +e
"$@"
status=$?
exit $status
