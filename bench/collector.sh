#!/usr/bin/env bash
# Agent reports per second of corvan's collector beside nginx answering `return 200` to the same requests:
# wrk posts the distinct agents' reports (60 services each, from the test tree's report generator) to a
# corvan with a fresh SQLite database, to one on PostgreSQL when CORVAN_TEST_PG_URL names a server and to
# one on MariaDB when CORVAN_TEST_MYSQL_URL does (scripts/with-db-servers.sh sets both). Each database is
# measured REPEATS times (3), each time on a fresh database: reports/s, p99 latency and the server's CPU
# seconds per 1,000 reports, first while the agents are new (their hosts are created) and then once every
# agent is known; then the server's resident memory per host, the stop, and the hosts and services that
# reached the database. The summary gives the median of the repetitions and their spread (the largest
# distance of one repetition from the median, in percent of it), so that a figure that swings shows it.
# Asserts nothing.
#
# Usage: bench/collector.sh [build folder, default build/bench]
#        (DURATION=10s CONNECTIONS=128 THREADS=4 AGENTS=1000 SERVICES=60 REPEATS=3)
set -euo pipefail
bench=collector
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
agents=${AGENTS:-1000}
services=${SERVICES:-60}
repeats=${REPEATS:-3}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" "$build/agent-reports"; do
  [ -x "$tool" ] || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
mkdir -p "$dir/reports" "$dir/results"
"$build/agent-reports" "$dir/reports" "$agents" "$services"
credentials=$(printf 'vigil:vigil' | base64)
. "$here/collector/home.sh"
die() {
  echo "$bench: $*" >&2
  exit 1
}
. "$here/../scripts/db-url.sh"

rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# wrk_run PID PORT: one wrk run of the reports against the corvan with the pid, as the words reports/s,
# p99 and the server's CPU seconds per 1,000 reports.
wrk_run() {
  local pid=$1 port=$2 before out ticks
  before=$(cpu_ticks "$pid")
  out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" -s "$here/collector/post-reports.lua" \
    "http://127.0.0.1:$port/collector/" -- "$dir/reports" "$agents" "$credentials")
  ticks=$(($(cpu_ticks "$pid") - before))
  grep "Socket errors\|Non-2xx" <<<"$out" >&2 || true
  awk -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" \
    '/^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 } $2 == "requests" && $3 == "in" { n = $1 }
     END { printf "%s %s %.2f\n", (r == "" ? 0 : r), (p == "" ? "-" : p), (n > 0 ? ticks / hz / n * 1000 : 0) }' <<<"$out"
}

row() { printf '%-40s %12s %9s %11s %s\n' "$@"; }

# wait_stored COUNT-FUNCTION: until every agent's host and services are in the database (at most 120 s),
# so that the known agents' run measures reports alone and not the new agents' writes still under way.
wait_stored() {
  local query=$1 all i
  all="$agents of $agents hosts, $((agents * (services + 1))) of $((agents * (services + 1))) services"
  for i in $(seq 1 240); do
    [ "$($query)" = "$all" ] && return
    sleep 0.5
  done
  echo "    the new agents' rows were not all stored after 120 s: $($query)"
}

# measure NAME HOME PORT COUNT-FUNCTION REPETITION: a corvan on a fresh database: a run while the agents
# are new, every agent's report posted once more (so that every agent has a host) and stored, a run of
# known agents, the resident memory, the stop, and the rows that reached the database. The runs' words go to
# $dir/results/NAME.new and NAME.known.
measure() {
  local name=$1 home=$dir/$2 port=$3 query=$4 n=$5 r p c start resident
  "$build/corvan" -r "$home" -i >"$home/output" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  start=$(rss_kb "$pid")
  read -r r p c <<<"$(wrk_run "$pid" "$port")"
  echo "$r $p $c" >>"$dir/results/$name.new"
  row "corvan, $name, new agents #$n" "$r" "$p" "$c" "(load $(cut -d' ' -f1 /proc/loadavg))"
  seq 0 $((agents - 1)) | xargs -P 16 -I{} curl -s -o /dev/null -u vigil:vigil -H "Content-Type: text/xml" \
    --data-binary "@$dir/reports/report-{}.xml" "http://127.0.0.1:$port/collector/"
  wait_stored "$query"
  read -r r p c <<<"$(wrk_run "$pid" "$port")"
  echo "$r $p $c" >>"$dir/results/$name.known"
  row "corvan, $name, known agents #$n" "$r" "$p" "$c" "(load $(cut -d' ' -f1 /proc/loadavg))"
  resident=$(rss_kb "$pid")
  awk -v s="$start" -v e="$resident" -v a="$agents" \
    'BEGIN { printf "    resident memory: %d MB (%d MB at start), %.1f KB a host\n", e / 1024, s / 1024, (e - s) / a }'
  kill -TERM "$pid"
  wait "$pid" || true
  echo "    stored after the stop: $($query)"
  echo "    duplicate-identity messages: $(cat "$home/output" "$home"/logs/*.log 2>/dev/null | grep -c "duplicate VigilID" || true)"
}

# summary NAME: the median and spread of the runs of the database, one line a phase.
summary() {
  local name=$1 phase
  for phase in new known; do
    [ -s "$dir/results/$name.$phase" ] || continue
    sort -g "$dir/results/$name.$phase" | awk -v label="corvan, $name, $phase agents" '
      { r[NR] = $1; p[NR] = $2; c[NR] = $3 }
      END {
        m = int((NR + 1) / 2); median = r[m]; spread = 0
        for (i = 1; i <= NR; i++) { d = r[i] - median; if (d < 0) d = -d; if (median > 0 && d / median > spread) spread = d / median }
        n = asort(c, cs)
        printf "%-40s %12s %9s %11s  +-%d%% (%s .. %s)\n", label, median, p[m], cs[int((n + 1) / 2)], spread * 100 + 0.5, r[1], r[NR]
      }'
  done
}

counts_sql="SELECT (SELECT COUNT(*) FROM host WHERE vigilid LIKE 'bench-agent-%'), (SELECT COUNT(*) FROM service WHERE hostid IN (SELECT id FROM host WHERE vigilid LIKE 'bench-agent-%'))"
say_counts() { awk -v a="$agents" -v s="$((agents * (services + 1)))" '{ printf "%d of %d hosts, %d of %d services\n", $1, a, $2, s }'; }
sqlite_counts() { sqlite3 -separator ' ' "$dir/sqlite/db/corvan.db" "$counts_sql" | say_counts; }
pg_counts() { psql -At -F ' ' "$pg_url" -c "$counts_sql" | say_counts; }
my_counts() { "${my[@]}" "$mysql_database" -e "$counts_sql" | say_counts; }

nport=$(free_port)
start_nginx "  server {
    listen 127.0.0.1:$nport;
    client_max_body_size 64m;
    location / { return 200; }
  }"
wait_port "$nport"

printf 'wrk -t %s -c %s -d %s, %s agents with %s services each (%s bytes a report), %s cores, %s repetitions\n' \
  "$threads" "$connections" "$duration" "$agents" "$services" "$(wc -c <"$dir/reports/report-0.xml")" "$(nproc)" "$repeats"
echo "load: $(uptime)"
row "" "reports/s" "p99" "CPU s/1000" ""
out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" -s "$here/collector/post-reports.lua" \
  "http://127.0.0.1:$nport/collector/" -- "$dir/reports" "$agents" "$credentials")
awk '/^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 } END { printf "%-40s %12s %9s %11s\n", "nginx return 200", r, p, "-" }' <<<"$out"

names=()
for n in $(seq 1 "$repeats"); do
  rm -rf "$dir/sqlite"
  sport=$(free_port)
  make_home sqlite "$sport" ""
  measure SQLite sqlite "$sport" sqlite_counts "$n"
done
names+=(SQLite)

if [ -n "${CORVAN_TEST_PG_URL:-}" ] && command -v psql >/dev/null; then
  for n in $(seq 1 "$repeats"); do
    pg_url="${CORVAN_TEST_PG_URL%/*}/corvan_bench_$$"
    psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_bench_$$" -c "CREATE DATABASE corvan_bench_$$" >/dev/null
    rm -rf "$dir/pg"
    pport=$(free_port)
    make_home pg "$pport" "$pg_url"
    measure PostgreSQL pg "$pport" pg_counts "$n"
    psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_bench_$$" >/dev/null || true
  done
  names+=(PostgreSQL)
fi

if [ -n "${CORVAN_TEST_MYSQL_URL:-}" ] && client=$(mysql_client 2>/dev/null); then
  my_url="${CORVAN_TEST_MYSQL_URL%/*}/corvan_bench_$$"
  mysql_options "$my_url" "$dir/client.cnf"
  my=("$client" --defaults-extra-file="$dir/client.cnf" --batch --skip-column-names)
  for n in $(seq 1 "$repeats"); do
    "${my[@]}" -e "DROP DATABASE IF EXISTS \`$mysql_database\`;"
    rm -rf "$dir/my"
    mport=$(free_port)
    make_home my "$mport" "$my_url"
    measure MariaDB my "$mport" my_counts "$n"
    "${my[@]}" -e "DROP DATABASE IF EXISTS \`$mysql_database\`;" || true
  done
  names+=(MariaDB)
fi

echo
echo "median of $repeats (load: $(uptime | sed 's/.*load/load/'))"
row "" "reports/s" "p99" "CPU s/1000" " spread (lowest .. highest)"
for name in "${names[@]}"; do
  summary "$name"
done
