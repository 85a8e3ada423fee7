#!/usr/bin/env bash
# The upgrade tool's schema step against the databases' own command-line clients: a database at schema
# version 25 with 1,000,000 events, a data.sh that copies nothing and a 26.xml that adds an index and a
# column to table event. hyperfine times `upgrade/upgrade -p OLD` and, on the same database restored
# before every run, sqlite3 (SQLite) and psql (PostgreSQL, when CORVAN_TEST_PG_URL names a server, as
# scripts/with-db-servers.sh sets it) running the same statements in one transaction. Prints each mean
# and the ratio tool / client. Asserts nothing.
#
# Usage: bench/upgrade.sh [build folder, default build/bench]   (EVENTS=1000000 RUNS=10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/bench}
events=${EVENTS:-1000000}
runs=${RUNS:-10}
die() {
  echo "upgrade-bench: $*" >&2
  exit 1
}
# shellcheck source=../scripts/db-url.sh
. "$here/../scripts/db-url.sh"
for tool in hyperfine sqlite3 python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh bench installs it)"
done
[ -x "$build/upgrade" ] || die "$build/upgrade is missing (make bench builds it)"
dir=$(mktemp -d /tmp/corvan-upgrade-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT

echo "upgrade-bench: $events events, $runs runs; load:$(uptime | sed 's/.*load average//')"

# The new release: the tool, a script that copies nothing, one patch.
mkdir -p "$dir/new/upgrade/script" "$dir/new/upgrade/schema" "$dir/old/conf" "$dir/old/logs"
install -m 755 "$build/upgrade" "$dir/new/upgrade/upgrade"
printf '#!/bin/sh\nexit 0\n' >"$dir/new/upgrade/script/data.sh"
chmod 755 "$dir/new/upgrade/script/data.sh"
statements=(
  "CREATE INDEX event_created ON event (created)"
  "ALTER TABLE event ADD COLUMN origin VARCHAR(32) NOT NULL DEFAULT ''"
)
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<patch>'
  for type in sqlite postgresql; do
    echo " <statements type=\"$type\">"
    for s in "${statements[@]}"; do echo "  <statement>$s</statement>"; done
    echo ' </statements>'
  done
  echo '</patch>'
} >"$dir/new/upgrade/schema/26.xml"
{
  echo "SELECT schemaversion FROM corvan;"
  echo "BEGIN;"
  for s in "${statements[@]}"; do echo "$s;"; done
  echo "UPDATE corvan SET schemaversion=26;"
  echo "COMMIT;"
} >"$dir/steps.sql"

old_home() { # URL
  printf '<Server><Service><Engine defaultHost="localhost"><Realm url="%s"/><Host name="localhost" appBase="."/></Engine></Service></Server>\n' \
    "$1" >"$dir/old/conf/server.xml"
}

# hyperfine NAME CLIENT-COMMAND PREPARE: both commands, then their means and the ratio.
compare() {
  local name=$1 client=$2 prepare=$3
  hyperfine --style basic --runs "$runs" --export-json "$dir/$name.json" --prepare "$prepare" \
    -n "upgrade ($name)" "'$dir/new/upgrade/upgrade' -p '$dir/old' >/dev/null" \
    -n "$client" "$4"
  python3 - "$dir/$name.json" "$name" "$client" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
tool, client = r[0]["mean"], r[1]["mean"]
print(f"upgrade-bench {sys.argv[2]}: upgrade {tool:.3f} s, {sys.argv[3]} {client:.3f} s, ratio {tool / client:.2f}")
PY
}

# SQLite: the template made once, copied back before every run; in WAL mode, as the tool's driver runs.
sqlite3 "$dir/template.db" <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE corvan (schemaversion INTEGER NOT NULL);
INSERT INTO corvan VALUES (25);
CREATE TABLE event (id BIGINT NOT NULL PRIMARY KEY, hostid BIGINT NOT NULL, created BIGINT NOT NULL, message VARCHAR(255));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $events)
  INSERT INTO event SELECT i, i % 1000, 1700000000 + i * 7 % 86400000, 'event ' || i FROM n;
SQL
old_home "sqlite://$dir/work.db"
compare sqlite sqlite3 "rm -f '$dir/work.db-wal' '$dir/work.db-shm'; cp '$dir/template.db' '$dir/work.db'" "sqlite3 -bail '$dir/work.db' <'$dir/steps.sql' >/dev/null"

# PostgreSQL: a database of its own, put back to 25 before every run.
if [ -n "${CORVAN_TEST_PG_URL:-}" ]; then
  command -v psql >/dev/null || die "psql is missing"
  pg_split_password "$CORVAN_TEST_PG_URL"
  server=$pg_target
  database=corvan_upgrade_bench_$$
  psql -X -q -d "$server" -c "DROP DATABASE IF EXISTS $database" -c "CREATE DATABASE $database"
  target=${server%%\?*}
  target=${target%/*}/$database
  [[ $server == *\?* ]] && target+="?${server#*\?}"
  trap 'psql -X -q -d "$server" -c "DROP DATABASE IF EXISTS $database WITH (FORCE)" || true; rm -rf "$dir"' EXIT
  psql -X -q -v ON_ERROR_STOP=1 -d "$target" <<SQL
CREATE TABLE corvan (schemaversion INTEGER NOT NULL);
INSERT INTO corvan VALUES (25);
CREATE TABLE event (id BIGINT NOT NULL PRIMARY KEY, hostid BIGINT NOT NULL, created BIGINT NOT NULL, message VARCHAR(255));
INSERT INTO event SELECT i, i % 1000, 1700000000 + i * 7 % 86400000, 'event ' || i FROM generate_series(1, $events) i;
VACUUM ANALYZE event;
SQL
  # The realm's URL carries the password; the clients get it from the environment (PGPASSWORD).
  url=${CORVAN_TEST_PG_URL%%\?*}
  url=${url%/*}/$database
  [[ $CORVAN_TEST_PG_URL == *\?* ]] && url+="?${CORVAN_TEST_PG_URL#*\?}"
  old_home "$url"
  reset="psql -X -q -v ON_ERROR_STOP=1 -d '$target' -c 'DROP INDEX IF EXISTS event_created' \
-c 'ALTER TABLE event DROP COLUMN IF EXISTS origin' -c 'UPDATE corvan SET schemaversion=25'"
  compare postgresql psql "$reset" "psql -X -q -v ON_ERROR_STOP=1 -d '$target' -f '$dir/steps.sql' >/dev/null"
else
  echo "upgrade-bench: no PostgreSQL server (CORVAN_TEST_PG_URL), psql skipped"
fi
