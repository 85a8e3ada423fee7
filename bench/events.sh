#!/usr/bin/env bash
# Events per second from an agent's report to the alert rules' queued action: corvan on a fresh SQLite
# database, and on PostgreSQL when CORVAN_TEST_PG_URL names a server (scripts/with-db-servers.sh sets it),
# with one active rule that matches every event and queues one mail action (no mail server, so the rows
# stay queued); every agent reports once (its host is created), then wrk posts the agents' reports for
# the duration, each carrying one failure event. The collector's bound on events of one service a minute
# is raised past what the run posts, so that every event posted is one to store. After the stop it
# counts the stored events and the queued actions and prints both per second of the run, with the
# machine's load. Asserts nothing.
#
# Usage: bench/events.sh [build folder, default build/bench]   (DURATION=10s CONNECTIONS=64 THREADS=2)
set -euo pipefail
bench=events
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
build=${1:-build/bench}
agents=${AGENTS:-1000}
services=${SERVICES:-20}
bench_init "$build/corvan"
. "$here/collector/home.sh"
mkdir -p "$dir/reports"
"$build/agent-reports" "$dir/reports" "$agents" "$services" 1
credentials=$(printf 'vigil:vigil' | base64)

rule_sql="INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (900100, 0, 0, 'every event', 1, 1);
  INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (900101, 900100, 1, 0, 0);
  INSERT INTO actionrowtarget VALUES (900101, 'ops@example.org');"
counts_sql="SELECT (SELECT COUNT(*) FROM event), (SELECT COUNT(*) FROM actionqueue)"

# measure NAME HOME URL QUERY-COMMAND...: one run on a fresh database; the command prints the counts.
measure() {
  local name=$1 home=$2 url=$3
  shift 3
  local port
  port=$(free_port)
  make_home "$home" "$port" "$url"
  sed -i 's|<login-config>|<servlet><servlet-name>CollectorServlet</servlet-name><init-param><param-name>eventsPerMinute</param-name><param-value>1000000</param-value></init-param></servlet>\n <login-config>|' \
    "$dir/$home/collector/WEB-INF/web.xml"
  "$@" "$rule_sql" >/dev/null
  "$build/corvan" -r "$dir/$home" -i >"$dir/$home/output" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  seq 0 $((agents - 1)) | xargs -P 16 -I{} curl -s -o /dev/null -u vigil:vigil -H "Content-Type: text/xml" \
    --data-binary "@$dir/reports/report-{}.xml" "http://127.0.0.1:$port/collector/"
  sleep 4 # the first reports' writes and events
  local before after start end out posted
  before=$("$@" "$counts_sql")
  start=$(date +%s.%N)
  out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" -s "$here/collector/post-reports.lua" \
    "http://127.0.0.1:$port/collector/" -- "$dir/reports" "$agents" "$credentials")
  grep "Socket errors\|Non-2xx" <<<"$out" >&2 || true
  kill -TERM "$pid"
  wait "$pid" || true
  end=$(date +%s.%N)
  after=$("$@" "$counts_sql")
  posted=$(awk '$2 == "requests" && $3 == "in" { print $1 }' <<<"$out")
  printf 'events %s: %s reports with an event posted in %s (wrk -t %s -c %s), %s agents x %s services, load %s\n' \
    "$name" "$posted" "$duration" "$threads" "$connections" "$agents" "$services" "$(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v n="$name" -v b="$before" -v a="$after" -v p="$posted" -v start="$start" -v end="$end" 'BEGIN {
    split(b, x, " "); split(a, y, " "); e = y[1] - x[1]; q = y[2] - x[2]; t = end - start
    printf "events %s: %d events stored (%d posted), %d actions queued, in %.1f s from the first post to the end of the stop: %.0f events/s, %.0f queued actions/s\n", n, e, p, q, t, e / t, q / t }'
}

sqlite_query() { sqlite3 -separator ' ' "$dir/sqlite/db/corvan.db" "$1"; }
measure SQLite sqlite "" sqlite_query

if [ -n "${CORVAN_TEST_PG_URL:-}" ] && command -v psql >/dev/null; then
  pg_url="${CORVAN_TEST_PG_URL%/*}/corvan_events_$$"
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_events_$$" -c "CREATE DATABASE corvan_events_$$" >/dev/null
  pg_query() { psql -qAt -F ' ' "$pg_url" -c "$1"; }
  measure PostgreSQL pg "$pg_url" pg_query
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_events_$$" >/dev/null || true
fi
