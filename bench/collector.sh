#!/usr/bin/env bash
# Agent reports per second of corvan's collector beside nginx answering `return 200` to the same requests:
# wrk posts 1,000 distinct agents' reports (60 services each, from the test tree's report generator) to a
# corvan with a fresh SQLite database, and to one on PostgreSQL when CORVAN_TEST_PG_URL names a server
# (scripts/with-db-servers.sh sets it). Prints reports/s, p99 latency and the server's CPU seconds per
# 1,000 reports, first while the agents are new (their hosts are created) and then once every agent is
# known; then stops the server and counts the hosts and services that reached the database.
# Asserts nothing.
#
# Usage: bench/collector.sh [build folder, default build/bench]   (DURATION=10s CONNECTIONS=64 THREADS=2)
set -euo pipefail
bench=collector
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
agents=${AGENTS:-1000}
services=${SERVICES:-60}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" "$build/agent-reports"; do
  [ -x "$tool" ] || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
mkdir -p "$dir/reports"
"$build/agent-reports" "$dir/reports" "$agents" "$services"
credentials=$(printf 'vigil:vigil' | base64)
. "$here/collector/home.sh"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# wrk_row LABEL PID PORT: one wrk run of the reports against the corvan with the pid, as a row with the
# server's CPU seconds per 1,000 reports.
wrk_row() {
  local label=$1 pid=$2 port=$3 before out requests ticks
  before=$(cpu_ticks "$pid")
  out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" -s "$here/collector/post-reports.lua" \
    "http://127.0.0.1:$port/collector/" -- "$dir/reports" "$agents" "$credentials")
  ticks=$(($(cpu_ticks "$pid") - before))
  grep "Socket errors\|Non-2xx" <<<"$out" >&2 || true
  requests=$(awk '$2 == "requests" && $3 == "in" { print $1 }' <<<"$out")
  awk -v label="$label" -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    '/^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 }
     END { printf "%-34s %12s %9s %14.2f\n", label, r, p, (n > 0 ? ticks / hz / n * 1000 : 0) }' <<<"$out"
}

# measure NAME HOME PORT COUNT-FUNCTION: a corvan on a fresh database: a run while the agents are new, every
# agent's report posted once more (so that every agent has a host), a run of known agents, the stop, and
# the rows that reached the database.
measure() {
  local name=$1 home=$dir/$2 port=$3 query=$4
  "$build/corvan" -r "$home" -i >"$home/output" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  wrk_row "corvan, $name, new agents" "$pid" "$port"
  seq 0 $((agents - 1)) | xargs -P 16 -I{} curl -s -o /dev/null -u vigil:vigil -H "Content-Type: text/xml" \
    --data-binary "@$dir/reports/report-{}.xml" "http://127.0.0.1:$port/collector/"
  wrk_row "corvan, $name, known agents" "$pid" "$port"
  kill -TERM "$pid"
  wait "$pid" || true
  echo "    stored after the stop: $($query)"
}

sqlite_counts() {
  sqlite3 "$dir/sqlite/db/corvan.db" "SELECT (SELECT COUNT(*) FROM host WHERE vigilid LIKE 'bench-agent-%') || ' of $agents hosts, ' ||
    (SELECT COUNT(*) FROM service WHERE hostid IN (SELECT id FROM host WHERE vigilid LIKE 'bench-agent-%')) || ' of $((agents * (services + 1))) services'"
}
pg_counts() {
  psql -At "$pg_url" -c "SELECT (SELECT COUNT(*) FROM host WHERE vigilid LIKE 'bench-agent-%') || ' of $agents hosts, ' ||
    (SELECT COUNT(*) FROM service WHERE hostid IN (SELECT id FROM host WHERE vigilid LIKE 'bench-agent-%')) || ' of $((agents * (services + 1))) services'"
}

nport=$(free_port)
start_nginx "  server {
    listen 127.0.0.1:$nport;
    client_max_body_size 64m;
    location / { return 200; }
  }"
wait_port "$nport"

printf 'wrk -t %s -c %s -d %s, %s agents with %s services each (%s bytes a report), %s cores\n' "$threads" "$connections" \
  "$duration" "$agents" "$services" "$(wc -c <"$dir/reports/report-0.xml")" "$(nproc)"
printf '%-34s %12s %9s %14s\n' "" "reports/s" "p99" "CPU s/1000"
out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" -s "$here/collector/post-reports.lua" \
  "http://127.0.0.1:$nport/collector/" -- "$dir/reports" "$agents" "$credentials")
awk '/^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 } END { printf "%-34s %12s %9s %14s\n", "nginx return 200", r, p, "-" }' <<<"$out"

sport=$(free_port)
make_home sqlite "$sport" ""
measure SQLite sqlite "$sport" sqlite_counts

if [ -n "${CORVAN_TEST_PG_URL:-}" ] && command -v psql >/dev/null; then
  pg_url="${CORVAN_TEST_PG_URL%/*}/corvan_bench_$$"
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_bench_$$" -c "CREATE DATABASE corvan_bench_$$" >/dev/null
  pport=$(free_port)
  make_home pg "$pport" "$pg_url"
  measure PostgreSQL pg "$pport" pg_counts
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_bench_$$" >/dev/null || true
fi
