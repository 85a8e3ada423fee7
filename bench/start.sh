#!/usr/bin/env bash
# The start of a large installation beside its database's own client reading the same rows: a corvan home
# on SQLite, and on PostgreSQL when CORVAN_TEST_PG_URL names a server (scripts/with-db-servers.sh sets
# it), gets START_HOSTS agents of START_SERVICES services each (the report generator's reports, each
# posted once, so each agent's host, services and statistics are stored), is stopped, and started again.
# Printed for each database: how long the posting and the stop took, then the start (from the program's
# launch to its listening port) beside sqlite3 or psql running the start's reads (the hosts, their
# services with their statistics, the running timeframe of every aggregation level, the event counts)
# with their rows thrown away, and the ratio; the resident memory after the start, per statistic and per
# host; and the lines the log shows during the start. Asserts nothing.
#
# Usage: bench/start.sh [build folder, default build/bench]
#        (START_HOSTS=2000 START_SERVICES=50; START_HOSTS=10000 is the fleet of the README's limits)
set -euo pipefail
bench=start
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
hosts=${START_HOSTS:-2000}
services=${START_SERVICES:-50}
bench_init "$build/corvan"
command -v sqlite3 >/dev/null || { echo "$bench: sqlite3 is missing" >&2; exit 1; }
for tool in "$build/corvan-pwhash" "$build/agent-reports"; do
  [ -x "$tool" ] || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
. "$here/collector/home.sh"
mkdir -p "$dir/reports"
"$build/agent-reports" "$dir/reports" "$hosts" "$services"

ms() { date +%s%3N; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
seconds() { awk -v t="$1" 'BEGIN { printf "%.1f s", t / 1000 }'; }

# until_listening PID PORT: waits (at most an hour) until the port takes a connection; fails when the
# process ended before.
until_listening() {
  local pid=$1 port=$2
  for _ in $(seq 1 72000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$bench: corvan ended before it listened on $port" >&2; return 1; }
    sleep 0.05
  done
  echo "$bench: nothing listens on port $port after an hour" >&2
  return 1
}

# The reads of a start: the stored hosts, their services with their statistics, the rows of every
# level's running timeframe with their host, and the event counts. $1 is the time of the start.
reads_sql() {
  local now=$1 level table width start
  echo "SELECT * FROM host;"
  echo "SELECT service.id, service.created_at, service.updated_at, service.nameid, service.hostid, service.type,
    service.status, service.monitoringstate, service.monitoringmode, service.onreboot, service.statusmodified,
    service.everytype, service.everycyclenumber, service.everycyclecounter, service.everycron, statistics.id,
    statistics.type, statistics.datatype, statistics.descriptor FROM service LEFT OUTER JOIN statistics ON
    service.id=statistics.serviceid;"
  # levels 1 to 9: multiples of the width; 10 to 13 begin at a midnight at most four weeks back, so
  # the rows since four weeks before now are at least those the start reads
  level=0
  for table in 1m:60 2m:120 15m:900 30m:1800 1h:3600 2h:7200 4h:14400 12h:43200 1d:86400 3d:2419200 7d:2419200 \
    14d:2419200 4w:2419200; do
    width=${table#*:}
    table=statistics_aggregate_${table%:*}
    level=$((level + 1))
    if ((level <= 9)); then start=$((now - now % width)); else start=$((now - now % 86400 - width)); fi
    echo "SELECT s.hostid, sta.statisticsid, collectedsec, value_avg, count FROM service s, statistics st, $table sta
      WHERE s.id = st.serviceid AND st.id = sta.statisticsid AND collectedsec >= $start;"
  done
  echo "SELECT collectedsec - collectedsec % 60 AS timeframe, hostid, state, COUNT(*) AS count FROM event
    WHERE collectedsec > $((now - 86400)) GROUP BY timeframe, hostid, state ORDER BY timeframe, hostid;"
}

# measure NAME HOME URL CLIENT...: the home made and filled, stopped, started again; the client (a
# command that reads SQL on its standard input) runs the start's reads.
measure() {
  local name=$1 folder=$2 home=$dir/$2 url=$3
  shift 3
  local port pid t0 t1 started read_ms rss stats svcs
  port=$(free_port)
  make_home "$folder" "$port" "$url"
  echo "UPDATE corvan SET welcome=0;" | "$@" >/dev/null
  "$build/corvan" -r "$home" -i >"$home/output" 2>&1 &
  pid=$!
  pids+=("$pid")
  until_listening "$pid" "$port"
  t0=$(ms)
  python3 "$here/collector/post-all.py" "$dir/reports" "$hosts" "$port" "$bench"
  for _ in $(seq 1 3600); do
    [ "$(echo "SELECT COUNT(*) FROM host;" | "$@")" = "$hosts" ] && break
    sleep 1
  done
  t1=$(ms)
  echo "$name: $hosts agents of $services services posted and their hosts stored in $(seconds $((t1 - t0)))"
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$name: stopped in $(seconds $(($(ms) - t1)))"
  read -r hosts_n svcs stats <<<"$(echo "SELECT (SELECT COUNT(*) FROM host), (SELECT COUNT(*) FROM service),
    (SELECT COUNT(*) FROM statistics);" | "$@" | tr '|' ' ')"
  echo "$name: stored $hosts_n hosts, $svcs services, $stats statistics"

  # the client reads the database as the start will find it: the stop above wrote the running
  # timeframes back
  t0=$(ms)
  reads_sql "$(date +%s)" | "$@" >/dev/null
  read_ms=$(($(ms) - t0))

  sync
  local logged
  logged=$(cat "$home/logs/error.log" 2>/dev/null | wc -l)
  t0=$(ms)
  # line-buffered, so that what it printed survives the kill below
  stdbuf -oL -eL "$build/corvan" -r "$home" -i >"$home/output.start" 2>&1 &
  pid=$!
  pids+=("$pid")
  until_listening "$pid" "$port"
  started=$(($(ms) - t0))
  sleep 1
  rss=$(rss_kb "$pid")
  # the home is thrown away: no need to wait for the stop's write-back
  kill -KILL "$pid"
  wait "$pid" || true
  printf '%-12s %14s %16s %7s %14s %12s %12s\n' "" "start" "client reads" "ratio" "resident" "per stat." "per host"
  awk -v n="$name" -v s="$started" -v r="$read_ms" -v m="$rss" -v st="$stats" -v h="$hosts_n" 'BEGIN {
    printf "%-12s %12.1f s %14.1f s %7.2f %11d MB %10.0f B %9.0f KB\n", n, s / 1000, r / 1000, (r > 0 ? s / r : 0),
      m / 1024, (st > 0 ? m * 1024 / st : 0), (h > 0 ? m / h : 0) }'
  echo "$name: the log during the start:"
  { tail -n +$((logged + 1)) "$home/logs/error.log" 2>/dev/null; cat "$home/output.start"; } | head -40 | sed 's/^/    /'
}

printf '%s agents of %s services each (%s bytes a report), %s cores\n' "$hosts" "$services" \
  "$(wc -c <"$dir/reports/report-0.xml")" "$(nproc)"
sqlite_client() { sqlite3 "$dir/sqlite/db/corvan.db"; }
measure SQLite sqlite "" sqlite_client

if [ -n "${CORVAN_TEST_PG_URL:-}" ] && command -v psql >/dev/null; then
  pg_url="${CORVAN_TEST_PG_URL%/*}/corvan_start_$$"
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_start_$$" -c "CREATE DATABASE corvan_start_$$" >/dev/null
  pg_client() { psql -qAt -v ON_ERROR_STOP=1 "$pg_url"; }
  measure PostgreSQL pg "$pg_url" pg_client
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_start_$$" >/dev/null || true
fi
