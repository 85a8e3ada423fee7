#!/usr/bin/env bash
# The reports of the interface over a large database, beside the database's own client running the
# same statements: corvan on SQLite, and on PostgreSQL and MariaDB when CORVAN_TEST_PG_URL and
# CORVAN_TEST_MYSQL_URL name servers (scripts/with-db-servers.sh sets both). Each database gets, made by
# its own SQL before the server starts: 10,000 hosts, 1,000,000 events of the first 1,000 hosts spread
# over the last twelve months (one in ten a heartbeat failure or recovery, 100 a host), and one service
# with 20 charted statistics on each of the first 100 hosts with a day of hourly averages. An
# administrator logs in through the form.
#
# Printed, each the median of RUNS requests with one client (curl's total time on loopback):
# - the first page of /reports/events/list (its page and its count) beside the same two statements run
#   by sqlite3 or psql (process start included), with the ratio; MariaDB's figure beside them;
# - /reports/events/summary; /reports/uptime/list?range=8 (every host, twelve months of events);
# - /reports/analytics/get?range=3 for the 100 charted hosts, the server's resident memory before and
#   after, and psql copying the same rows to nowhere;
# - the whole /map, and the same at a rate (wrk, 4 clients) beside nginx serving its bytes from a file,
#   with the CPU microseconds per request of both.
# Floors (the verdict "over the floor" where a figure misses): events list within 1.3x + 2 ms of the
# client and under 100 ms, summary under 50 ms, uptime under 1 s, analytics within 1.5x of psql, map
# under 30 ms. Asserts nothing.
#
# Usage: bench/reports.sh [build folder, default build/bench]   (RUNS=7 EVENTS=1000000 HOSTS=10000)
set -euo pipefail
bench=reports
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
runs=${RUNS:-7}
events=${EVENTS:-1000000}
hosts=${HOSTS:-10000}
bench_init "$build/corvan"
command -v sqlite3 >/dev/null || { echo "$bench: sqlite3 is missing" >&2; exit 1; }
. "$here/collector/home.sh"
die() { echo "$bench: $*" >&2; exit 1; }
. "$source_dir/scripts/db-url.sh"

now=$(date +%s)
hour=$((now / 3600 * 3600))
year=$((now - 365 * 86400))

# series DIALECT N: a FROM item giving the column i from 1 to N; cat DIALECT A B: text A and B joined.
series() {
  case $1 in
    sqlite) echo "(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $2) SELECT i FROM s) g" ;;
    postgresql) echo "generate_series(1, $2) AS g(i)" ;;
    mysql) echo "(SELECT seq AS i FROM seq_1_to_$2) g" ;;
  esac
}
cat_() { if [ "$1" = mysql ]; then echo "CONCAT($2, $3)"; else echo "$2 || $3"; fi; }

# seed_sql DIALECT: the rows of the run.
seed_sql() {
  local d=$1
  cat <<SQL
UPDATE corvan SET welcome=0;
INSERT INTO name (id, name) SELECT 2000000 + i, $(cat_ "$d" "'bench-host-'" i) FROM $(series "$d" "$hosts");
INSERT INTO name (id, name) VALUES (2999999, 'charted');
INSERT INTO name (id, name) VALUES (2999998, 'worker');
INSERT INTO host (id, nameid, vigilid, status, created_at, updated_at, statusmodified, servicemodified, poll, platformname,
  platformmachine, platformcpu, platformmemory, platformswap)
  SELECT 3000000 + i, 2000000 + i, $(cat_ "$d" "'bench-'" i), 0, $year, $now, $now, $now, 60, 'Linux', 'amd64', 4, 8000000, 0
  FROM $(series "$d" "$hosts");
INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, state, action,
  message, active, hasnotice)
  SELECT 10000000 + i, 3000001 + (i / 10) % 1000, 0, $year + i * 31, 0, 2999999, 5, 1048576, (i / 10000) % 2, 1,
  'heartbeat', 1, 0 FROM $(series "$d" "$events") WHERE i % 10 = 0;
INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, event, state, action,
  message, active, hasnotice)
  SELECT 10000000 + i, 3000001 + i % 1000, 0, $year + i * 31, 0, 2999998, 3, 512, i % 2, 1,
  'process is not running', 1, 0 FROM $(series "$d" "$events") WHERE i % 10 <> 0;
INSERT INTO service (id, created_at, updated_at, nameid, hostid, type, monitoringstate, monitoringmode, onreboot, statusmodified)
  SELECT 4000000 + i, $year, $now, 2999999, 3000000 + i, 5, 1, 0, 0, $now FROM $(series "$d" 100);
INSERT INTO statistics (id, serviceid, type, datatype, descriptor)
  SELECT 5000000 + i, 4000001 + (i - 1) / 20, (i - 1) % 20, 6, '' FROM $(series "$d" 2000);
INSERT INTO statistics_aggregate_1h (statisticsid, collectedsec, value_avg, count)
  SELECT 5000001 + (i - 1) % 2000, $hour - 3600 * (1 + (i - 1) / 2000), (i % 97) * 1.5, 1 FROM $(series "$d" 48000);
SQL
}
analytics_sql="SELECT statistics.serviceid, data.statisticsid, data.collectedsec, data.value_avg FROM service, statistics,
  statistics_aggregate_1h data WHERE service.hostid BETWEEN 3000001 AND 3000100 AND service.id=statistics.serviceid AND
  statistics.id=data.statisticsid AND data.value_avg>=0 AND data.collectedsec>=$((now - 86400)) AND data.collectedsec<=$now
  ORDER BY statistics.serviceid, data.statisticsid, data.collectedsec"
page_sql="SELECT event.id, event.hostid, (SELECT name.name FROM host, name WHERE event.hostid=host.id AND
  host.nameid=name.id) AS hostname, event.collectedsec, (SELECT name.name FROM name WHERE event.service_nameid=name.id)
  AS servicename, event.service_nameid, event.state, event.message, event.hasnotice FROM event WHERE 1=1 ORDER BY
  event.collectedsec desc, event.collectedusec desc, event.id desc LIMIT 15 OFFSET 0"
count_sql="SELECT COUNT(*) FROM event WHERE 1=1"

# median_ms COMMAND...: the median wall time of RUNS runs of the command, in milliseconds.
median_ms() {
  local i t=()
  for i in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    t+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{ v[n++] = $1 } END { printf "%.1f", v[int(n / 2)] / 1000 }'
}
get() { curl -s -f -o /dev/null -H "$cookie" "$base$1"; }
# median_request PATH: the median of RUNS requests of PATH by curl's own total time (connection included,
# not the start of the curl process, which on a busy machine can take longer than the request).
median_request() {
  local i t
  for i in $(seq 1 "$runs"); do
    t=$(curl -s -f -o /dev/null -w '%{time_total}' -H "$cookie" "$base$1") && echo "$t" ||
      echo "$bench: $1 failed" >&2
  done | sort -n | awk '{ v[n++] = $1 } END { printf "%.1f", v[int(n / 2)] * 1000 }'
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$server/status"; }
verdict() { awk -v ok="$1" 'BEGIN { print ok ? "" : "over the floor" }'; }
line() { printf '%-46s %10s %10s %8s %s\n' "$@"; }

# run_dialect LABEL DIALECT URL CLIENT...: seeds, starts corvan, measures, stops it. CLIENT runs SQL given on stdin.
run_dialect() {
  local label=$1 d=$2 url=$3
  shift 3
  local port home
  port=$(free_port)
  make_home "$d" "$port" "$url"
  home=$dir/$d
  local analyze="ANALYZE;"
  [ "$d" = mysql ] && analyze="ANALYZE TABLE event, host, name, service, statistics, statistics_aggregate_1h;"
  # A running server's tables have had autovacuum's visit after bulk writes: the visibility map lets a
  # count read an index alone. Both sides run on that state.
  [ "$d" = postgresql ] && analyze="VACUUM ANALYZE;"
  { seed_sql "$d"; echo "$analyze"; } | "$@" >/dev/null
  "$build/corvan" -r "$home" -i >"$home/output" 2>&1 &
  server=$!
  pids=("$server" "${pids[@]}") # first: lib.sh's rate takes it for the server's CPU time
  wait_port "$port"
  base=http://127.0.0.1:$port
  local jar=$dir/$d.cookies
  curl -s -o /dev/null -c "$jar" -b "$jar" "$base/map"
  curl -s -o /dev/null -c "$jar" -b "$jar" --data "v_username=admin&v_password=marigolds" "$base/v_security_check"
  cookie="Cookie: vsessionid=$(awk '$6 == "vsessionid" { print $7 }' "$jar" | tail -1)"
  get /map || die "$label: the administrator cannot read /map"
  local list client summary uptime map
  list=$(median_request /reports/events/list)
  # The count as corvan runs it: on PostgreSQL in one process (its transaction's setting).
  local count=$count_sql
  [ "$d" = postgresql ] && count="BEGIN; SET LOCAL max_parallel_workers_per_gather=0; $count_sql; COMMIT"
  client=$(median_ms bash -c "printf '%s;\n%s;\n' \"\$1\" \"\$2\" | $(printf '%q ' "$@")" sql "$page_sql" "$count")
  line "$label: events list, first page and count" "$list ms" "$client ms" \
    "$(awk -v a="$list" -v b="$client" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "$(verdict "$(awk -v a="$list" -v b="$client" 'BEGIN { print (a <= 1.3 * b + 2 && a < 100) }')")"
  summary=$(median_request /reports/events/summary)
  line "$label: events summary" "$summary ms" "" "" "$(verdict "$(awk -v a="$summary" 'BEGIN { print a < 50 }')")"
  uptime=$(median_request "/reports/uptime/list?range=8")
  line "$label: uptime, range 8, $hosts hosts" "$uptime ms" "" "" "$(verdict "$(awk -v a="$uptime" 'BEGIN { print a < 1000 }')")"
  local ids="" i before after analytics copy
  for i in $(seq 3000001 3000100); do ids+="&hostid=$i"; done
  before=$(rss_kb)
  analytics=$(median_request "/reports/analytics/get?range=3$ids")
  after=$(rss_kb)
  if [ "$d" = postgresql ]; then
    copy=$(median_ms bash -c "psql -X -q -d \"\$1\" -c \"\\copy (\$2) TO '/dev/null'\"" copy "$pg_target" "$(tr '\n' ' ' <<<"$analytics_sql")")
    line "$label: analytics, range 3, 100 hosts x 20" "$analytics ms" "$copy ms" \
      "$(awk -v a="$analytics" -v b="$copy" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$(verdict "$(awk -v a="$analytics" -v b="$copy" 'BEGIN { print a <= 1.5 * b }')")"
  else
    line "$label: analytics, range 3, 100 hosts x 20" "$analytics ms" "" "" ""
  fi
  line "$label: resident memory before, after analytics" "$before kB" "$after kB" "" ""
  map=$(median_request /map)
  line "$label: the whole map, $hosts hosts" "$map ms" "" "" "$(verdict "$(awk -v a="$map" 'BEGIN { print a < 30 }')")"
  # The same map at a rate beside nginx serving its bytes from a file: the CPU per request holds on a busy machine.
  curl -s -f -H "$cookie" -o "$dir/nginx/www/map-$d.json" "$base/map"
  header "corvan req/s" "nginx req/s"
  connections=4 row "$label: the whole map, 4 clients" "$base/map" "http://127.0.0.1:$nport/map-$d.json" -H "$cookie"
  kill -TERM "$server"
  wait "$server" || true
}

printf 'reports: %s events, %s hosts, median of %s, %s cores, load %s\n' "$events" "$hosts" "$runs" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$dir/nginx/www"
chmod 755 "$dir/nginx/www"
nport=$(free_port)
nginx_ports=$nport
start_nginx "  server {
    listen 127.0.0.1:$nport;
    root $dir/nginx/www;
    location / { default_type text/plain; }
  }"
wait_port "$nport"
line "" "corvan" "client" "ratio" ""
run_dialect SQLite sqlite "" sqlite3 "$dir/sqlite/db/corvan.db"

if [ -n "${CORVAN_TEST_PG_URL:-}" ] && command -v psql >/dev/null; then
  pg_split_password "$CORVAN_TEST_PG_URL"
  database=corvan_reports_bench_$$
  psql -X -q -d "$pg_target" -c "DROP DATABASE IF EXISTS $database" -c "CREATE DATABASE $database"
  url=${CORVAN_TEST_PG_URL%%\?*}
  url=${url%/*}/$database
  [[ $CORVAN_TEST_PG_URL == *\?* ]] && url+="?${CORVAN_TEST_PG_URL#*\?}"
  server_target=$pg_target
  pg_split_password "$url"
  trap 'psql -X -q -d "$server_target" -c "DROP DATABASE IF EXISTS '"$database"' WITH (FORCE)" >/dev/null 2>&1 || true; bench_cleanup' EXIT
  run_dialect PostgreSQL postgresql "$url" psql -X -q -v ON_ERROR_STOP=1 -d "$pg_target" -f -
fi

if [ -n "${CORVAN_TEST_MYSQL_URL:-}" ] && client=$(mysql_client 2>/dev/null); then
  my_url="${CORVAN_TEST_MYSQL_URL%/*}/corvan_reports_bench_$$"
  mysql_options "$my_url" "$dir/client.cnf"
  my=("$client" --defaults-extra-file="$dir/client.cnf" --batch --skip-column-names)
  "${my[@]}" -e "DROP DATABASE IF EXISTS \`$mysql_database\`;"
  run_dialect MariaDB mysql "$my_url" "${my[@]}" "$mysql_database"
  "${my[@]}" -e "DROP DATABASE IF EXISTS \`$mysql_database\`;" || true
fi
